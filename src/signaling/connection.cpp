#include "signaling/connection.hpp"

#include "base/error.hpp"
#include "base/escape.hpp"
#include "base/listeners.hpp"
#include "base/logging.hpp"
#include "signaling/line_cap.hpp"
#include "signaling/messages.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/frame_writer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace oskrel::signaling {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using log::Target;
using session::PeerMessage;
using session::PeerReceiver;
using session::PeerSender;
using session::Pushed;
using session::RoutingKeyId;
using session::SessionStore;
using Clock = std::chrono::steady_clock;

namespace {

/**
 * Every connection of a thread reads into this one buffer and keeps only
 * what an unfinished frame needs: an idle connection holds no read buffer.
 */
constexpr std::size_t READ_CHUNK = 64 * 1024;
/** Reads per wake-up before a busy connection lets the others on its thread run. */
constexpr int READS_PER_TURN = 4;

std::span<std::uint8_t> read_buffer() {
    thread_local std::array<std::uint8_t, READ_CHUNK> buffer;
    return buffer;
}

tcp::socket::wait_type wait_type(ws::IoResult::Wait wait) {
    return wait == ws::IoResult::Wait::write ? tcp::socket::wait_write : tcp::socket::wait_read;
}

/** A Close frame or the end of the stream: the client left, nothing to report. */
bool is_departure(const boost::system::error_code& ec) { return ec == net::error::eof; }

/**
 * What outlives the first message: the role and the key in fixed size. The
 * key's text, which may be as large as a message, is gone by the time the
 * connection registers.
 */
struct Registration {
    Role role;
    RoutingKeyId key;
    std::uint64_t connection_id = 0;

    bool is_agent() const { return role == Role::Agent; }
};

/** A Close frame the relay sends: its code and a short reason for the client's developer. */
struct CloseWith {
    std::uint16_t code;
    std::string_view reason = {};
};

// The relay's own Close codes and reasons: policy (1008) when the client
// broke a rule of the relay's, try again later (1013) when the relay itself
// has no room.
constexpr CloseWith CLOSE_NO_FIRST_MESSAGE{ws::CLOSE_POLICY_VIOLATION, "no first message in time"};
constexpr CloseWith CLOSE_MESSAGE_TOO_SLOW{ws::CLOSE_POLICY_VIOLATION, "message not finished in time"};
constexpr CloseWith CLOSE_PEER_QUEUE_FULL{ws::CLOSE_POLICY_VIOLATION, "peer queue full"};
constexpr CloseWith CLOSE_RELAY_BUSY{ws::CLOSE_TRY_AGAIN_LATER, "relay busy"};
// Going away: a client that was merely quiet reconnects, as after a restart.
constexpr CloseWith CLOSE_IDLE{ws::CLOSE_GOING_AWAY, "idle timeout"};

/** Marks "no Pong waiting" in a connection's own frames. */
constexpr std::uint16_t NO_PONG = UINT16_MAX;

}  // namespace

/**
 * One upgraded connection: the signaling exchange as a state machine driven
 * by readiness of its socket, wake-ups of its queue and one timer. Nothing
 * is allocated per message but the message itself; between messages a
 * connection holds no buffer.
 *
 * Reading: each readiness reads into the thread's buffer and handles every
 * complete frame in it. What an unfinished frame or message holds counts
 * against the queue budget and must be complete within the message time
 * limit. Writing: the relay's own texts and control frames and everything
 * the queue holds go out in one gathered write; a batch counts against the
 * queue until it is written. While a write is blocked and frames of the
 * relay's own wait behind it, the client is not read: it must read first.
 * The timer serves the first-message and message limits, the Ping
 * schedule, the send limit of a blocked write and the final drain.
 */
class Connection final : public session::QueueWaker, public std::enable_shared_from_this<Connection> {
public:
    Connection(ws::Transport transport, std::string peer, std::shared_ptr<const Services> services,
               OpenConnection open, const net::ip::address& client_ip)
        : transport_(std::move(transport)),
          timer_(transport_.socket().get_executor()),
          peer_(std::move(peer)),
          client_ip_(client_ip),
          services_(std::move(services)),
          open_(std::move(open)) {}

    ~Connection() {
        release_unfinished();
        services_->connections->remove(*this);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() {
        const bool open = services_->connections->add(*this);
        if (!admit()) return;
        auto [tx, rx] = session::create_peer_queue(services_->queue_budget);
        own_sender_.emplace(std::move(tx));
        rx_ = std::move(rx);
        rx_.set_waker(executor(), std::weak_ptr<QueueWaker>(weak_from_this()));
        if (!open) return go_away();
        last_heard_ = Clock::now();
        if (const auto limit = services_->timeouts.intake; limit.count() > 0)
            first_message_deadline_ = last_heard_ + limit;
        arm_timer();
        read_ready();
    }

    /** The process is closing: flush what is queued, send Close 1001, end. */
    void go_away() {
        if (phase_ >= Phase::ending) return;
        const bool was_relaying = phase_ == Phase::relaying;
        if (phase_ == Phase::waiting) remove_waiting_agent();
        // The partner is going away too: it gets no peer notice, only its own Close.
        if (was_relaying) cleanup(/*notify_peer=*/false);
        // What the queue holds now goes out before the Close.
        end_with(CloseWith{ws::CLOSE_GOING_AWAY}, /*final_batch=*/was_relaying);
    }

    void on_queue() override {
        if (phase_ == Phase::waiting) take_match_signal();
        else flush();
    }

    net::any_io_executor executor() { return transport_.socket().get_executor(); }

private:
    friend class ConnectionRegistry;

    enum class Phase : std::uint8_t { first_message, waiting, relaying, ending, draining, closed };

    // ---- the signaling exchange ----

    bool admit() {
        if (services_->limiter->check(client_ip_)) return true;
        log_client_line(*services_->lines, ClientLine::rate_limited, client_ip_,
                        "Rate limit exceeded for client {} via {} (max {} per {}s)", client_ip_.to_string(), peer_,
                        RATE_LIMIT_MAX, RATE_LIMIT_WINDOW.count());
        services_->metrics->relay_rate_limit_hits_total.inc();
        queue_text(error_reply(RATE_LIMITED_REASON));
        end_with(std::nullopt);
        return false;
    }

    void on_message(ws::DataMessage&& message) {
        // The message has left the reader: its bytes are the queue's to count now.
        release_unfinished();
        const bool text = message.type == ws::MessageType::Text;
        switch (phase_) {
            case Phase::first_message:
                if (text) return on_first_message(message.payload);
                log_repeated(binary_before_handshake_, log::Level::warn, "Expected Text (signaling), got Binary",
                             "Expected Text (signaling) from {}, got Binary — ignoring", peer_);
                return;
            case Phase::waiting:
                log_repeated(data_ignored_while_waiting_, log::Level::debug, "Ignoring client data frame",
                             "Ignoring client data frame during wait-for-peer from {}", peer_);
                return;
            case Phase::relaying:
                return relay(text, std::move(message.payload));
            default:
                return;
        }
    }

    void on_first_message(std::string_view text) {
        const auto handshake = classify_handshake(
            text, peer_, [this] { return services_->lines->admit(ClientLine::bad_first_message, client_ip_); });
        if (!handshake) return end_with(std::nullopt);
        reg_.emplace(Registration{handshake->role, RoutingKeyId(handshake->key), 0});
        auto& store = *services_->store;
        std::optional<PeerSender> peer;
        if (reg_->is_agent()) {
            auto agent = store.write([&](SessionStore& s) { return s.register_agent(reg_->key, std::move(*own_sender_)); });
            reg_->connection_id = agent.connection_id;
            peer = std::move(agent.app);
        } else {
            auto app = store.write([&](SessionStore& s) {
                auto result = s.connect_app(reg_->key, std::move(*own_sender_));
                if (result && result->replaced_app) {
                    // Pushes never wait, so telling the replaced App is safe under the lock.
                    send_notice(*result->replaced_app, PeerMessage::text(std::string(SESSION_REPLACED_TEXT)));
                    send_notice(*result->replaced_app, PeerMessage::text(std::string(PEER_GONE_TEXT)));
                    LOG_INFO(Target::signaling, "Kicked previous App for token {}... (session_replaced + peer_gone)",
                             ClientText{reg_->key.prefix()});
                    result->replaced_app.reset();
                }
                return result;
            });
            if (!app) {
                services_->metrics->relay_errors_total.inc();
                reg_.reset();
                queue_text(error_reply(app.error()));
                return end_with(std::nullopt);
            }
            reg_->connection_id = app->connection_id;
            peer = std::move(app->agent);
        }
        own_sender_.reset();
        services_->metrics->relay_handshakes_total.inc();
        if (peer) {
            queue_text(MATCHED_TEXT);
            send_notice(*peer, PeerMessage::text(std::string(MATCHED_TEXT)));
            LOG_INFO(Target::signaling, "{} {} matched (token {}...)", role_name(reg_->role), peer_,
                     ClientText{reg_->key.prefix()});
            start_relaying();
        } else {
            LOG_INFO(Target::signaling, "{} {} waiting for peer (token {}...)", role_name(reg_->role), peer_,
                     ClientText{reg_->key.prefix()});
            phase_ = Phase::waiting;
            // A waiting Agent is pinged too: a dead one must not stay registered and be matched.
            next_ping_ = Clock::now() + services_->forward.ping_interval;
            arm_timer();
            take_match_signal();
        }
    }

    /** A waiting Agent looks for its App's match signal; early binaries are dropped. */
    void take_match_signal() {
        for (;;) {
            while (auto item = rx_.try_receive()) {
                if (item->kind == PeerMessage::Kind::Binary) {
                    log_repeated(early_binary_dropped_, log::Level::debug, "Dropped early binary from peer",
                                 "Dropped early binary from peer (pre-match) for {}", peer_);
                } else if (is_match_signal(item->payload)) {
                    queue_text(item->payload);
                    return start_relaying();
                }
            }
            if (rx_.closed()) {
                LOG_INFO(Target::signaling, "{} {} disconnected while waiting for peer", role_name(Role::Agent), peer_);
                remove_waiting_agent();
                return end_with(close_for_missing_peer());
            }
            if (rx_.arm()) return;
        }
    }

    void remove_waiting_agent() {
        // Leave no entry behind that a later App would be matched with.
        services_->store->write([&](SessionStore& s) { s.remove_agent(reg_->key, reg_->connection_id); });
    }

    void start_relaying() {
        phase_ = Phase::relaying;
        forwarding_ = true;
        next_ping_ = Clock::now() + services_->forward.ping_interval;
        arm_timer();
        flush();
    }

    void relay(bool text, std::string&& payload) {
        if (text && classify_relay_text(payload) != RelayKind::P2pSignal) return;
        auto& store = *services_->store;
        const bool is_agent = reg_->is_agent();
        // Looked up afresh for every frame: the peer may have been replaced.
        auto target = store.read([&](const SessionStore& s) { return s.peer_sender(reg_->key, is_agent); });
        if (!target) {
            if (text) end_relaying(close_for_missing_peer());
            return;
        }
        const std::size_t size = payload.size();
        auto message = text ? PeerMessage::text(std::move(payload)) : PeerMessage::binary(std::move(payload));
        const Pushed pushed = try_send_to_peer(*target, std::move(message));
        if (!pushed) return end_relaying(close_for_refusal(pushed));
        auto& metrics = *services_->metrics;
        metrics.relay_bytes_forwarded_total.add(size);
        if (text) metrics.relay_p2p_signal_frames_total.inc();
    }

    /** The sender whose message the peer's queue refused learns why, unless the peer itself is gone. */
    std::optional<CloseWith> close_for_refusal(Pushed pushed) const {
        switch (pushed.outcome) {
            case Pushed::Outcome::queue_full: return CLOSE_PEER_QUEUE_FULL;
            case Pushed::Outcome::budget_full: return CLOSE_RELAY_BUSY;
            default: return close_for_missing_peer();
        }
    }

    /**
     * A peer that is gone ends this side without a Close, unless the relay
     * is closing: then the peer went because of the shutdown, and this side
     * is told the same (1001), whichever of the two was ended first.
     */
    std::optional<CloseWith> close_for_missing_peer() const {
        if (services_->connections->closing()) return CloseWith{ws::CLOSE_GOING_AWAY};
        return std::nullopt;
    }

    void end_relaying(std::optional<CloseWith> close) {
        cleanup();
        end_with(close);
    }

    void cleanup(bool notify_peer = true) {
        const auto role = role_name(reg_->role);
        const bool is_agent = reg_->is_agent();
        LOG_INFO(Target::signaling, "{} {} cleanup: is_agent={}, aborting fwd_task", role, peer_, is_agent);
        auto& store = *services_->store;
        const bool current =
            store.read([&](const SessionStore& s) { return s.is_current(reg_->key, is_agent, reg_->connection_id); });
        if (current && notify_peer) {
            store.read([&](const SessionStore& s) {
                if (auto target = s.peer_sender(reg_->key, is_agent))
                    send_notice(*target, PeerMessage::text(std::string(is_agent ? AGENT_GONE_TEXT : PEER_GONE_TEXT)));
            });
        } else if (!current) {
            LOG_INFO(Target::signaling, "{} {} was already replaced — skip peer notify", role, peer_);
        }
        store.write([&](SessionStore& s) {
            const bool agent_before = s.has_agent(reg_->key);
            const bool app_before = s.has_app(reg_->key);
            if (is_agent) s.remove_agent(reg_->key, reg_->connection_id);
            else s.remove_app(reg_->key, reg_->connection_id);
            LOG_INFO(Target::signaling,
                     "{} {} cleanup done: store before={{agent={}, app={}}}, after={{agent={}, app={}}}", role, peer_,
                     agent_before, app_before, s.has_agent(reg_->key), s.has_app(reg_->key));
        });
    }

    /** Ends the exchange from whatever phase it is in, with the clean-up that phase needs. */
    void end_exchange(std::optional<CloseWith> close) {
        switch (phase_) {
            case Phase::first_message:
                return end_with(close);
            case Phase::waiting:
                remove_waiting_agent();
                return end_with(close);
            case Phase::relaying:
                return end_relaying(close);
            default:
                return;
        }
    }

    /** The client closed (Close frame or end of stream) or broke the protocol, or its socket failed. */
    void on_read_end(std::optional<CloseWith> close, const std::string* error) {
        switch (phase_) {
            case Phase::first_message:
                if (error)
                    log_client_line(*services_->lines, ClientLine::bad_first_message, client_ip_,
                                    "WS read error from {}: {}", peer_, *error);
                break;
            case Phase::waiting:
                if (error)
                    LOG_INFO(Target::signaling, "{} {} WS error while waiting for peer: {}", role_name(Role::Agent),
                             peer_, *error);
                else
                    LOG_INFO(Target::signaling, "{} {} WS closed while waiting for peer", role_name(Role::Agent), peer_);
                break;
            case Phase::relaying:
                if (error) LOG_DEBUG(Target::signaling, "WS error {}: {}", peer_, *error);
                break;
            default:
                return;
        }
        end_exchange(close);
    }

    // ---- reading ----

    void read_ready() {
        auto buffer = read_buffer();
        for (int turn = 0; turn < READS_PER_TURN; ++turn) {
            if (phase_ > Phase::relaying) return;
            if (output_stalled()) {
                // Picked up again once the write moves (flush).
                read_paused_ = true;
                return;
            }
            const ws::IoResult result = transport_.read(buffer);
            if (result.blocked()) return wait_readable(result.wait);
            if (result.error) return on_read_failure(result.error);
            last_heard_ = Clock::now();
            std::span<const std::uint8_t> input(buffer.data(), result.bytes);
            while (phase_ <= Phase::relaying) {
                auto event = reader_.next(input);
                if (!event) break;
                std::visit([this](auto&& e) { on_frame(std::move(e)); }, std::move(*event));
            }
            if (phase_ <= Phase::relaying) hold_unfinished();
            flush();
            if (phase_ > Phase::relaying) return;
            // A short read emptied the socket; a new arrival wakes the wait.
            if (!transport_.is_tls() && result.bytes < buffer.size()) return wait_readable(ws::IoResult::Wait::read);
        }
        net::post(executor(), [self = shared_from_this()] { self->read_ready(); });
    }

    void wait_readable(ws::IoResult::Wait wait) {
        transport_.socket().async_wait(wait_type(wait), [self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->read_ready();
        });
    }

    /**
     * A client that does not read what the relay owes it (a Pong, a Close)
     * is not read either: otherwise its Pings, say, would cost the relay
     * for nothing until the send limit ends it.
     */
    bool output_stalled() const { return write_waiting_ && !control_.empty(); }

    void resume_reading() {
        read_paused_ = false;
        if (phase_ <= Phase::relaying) net::post(executor(), [self = shared_from_this()] { self->read_ready(); });
    }

    void on_read_failure(const boost::system::error_code& ec) {
        if (is_departure(ec)) return on_read_end(std::nullopt, nullptr);
        const std::string text = os_error_text(ec);
        on_read_end(std::nullopt, &text);
    }

    /**
     * What the reader keeps of an unfinished frame or message is memory a
     * client chose to make the relay hold: it counts against the queue
     * budget like queued messages, and must be complete within the message
     * time limit.
     */
    void hold_unfinished() {
        const std::uint64_t held = reader_.heap_bytes();
        if (held > unfinished_bytes_) {
            if (!services_->queue_budget.take(held - unfinished_bytes_, held)) return refuse_unfinished();
        } else if (held < unfinished_bytes_) {
            services_->queue_budget.give(unfinished_bytes_ - held);
        }
        unfinished_bytes_ = held;
        const auto limit = services_->timeouts.message;
        if (reader_.idle() || limit.count() == 0) {
            message_deadline_ = {};
        } else if (message_deadline_ == Clock::time_point{}) {
            message_deadline_ = Clock::now() + limit;
            arm_timer();
        }
    }

    void release_unfinished() {
        // Most messages arrive within one read and never took anything: no shared atomic for them.
        if (unfinished_bytes_ != 0) services_->queue_budget.give(std::exchange(unfinished_bytes_, 0));
        message_deadline_ = {};
    }

    void refuse_unfinished() {
        const auto& budget = services_->queue_budget;
        if (budget.refusals) budget.refusals->inc();
        LOG_WARN(Target::signaling, "Queue budget full ({} of {} bytes queued), refusing a message from {}",
                 budget.queued ? budget.queued->get() : 0, budget.total_bytes, peer_);
        end_exchange(CLOSE_RELAY_BUSY);
    }

    void on_frame(ws::DataMessage&& message) { on_message(std::move(message)); }
    void on_frame(ws::PingFrame&& ping) { queue_pong(ping.payload); }
    void on_frame(ws::PongFrame&&) {}
    void on_frame(ws::CloseFrame&& close) {
        // The Close is answered with the client's code, or 1000 when it gave none.
        const std::uint16_t code = close.code == ws::CLOSE_NO_STATUS ? ws::CLOSE_NORMAL : close.code;
        on_read_end(CloseWith{code}, nullptr);
    }
    void on_frame(ws::ProtocolFailure&& failure) {
        const std::string text(failure.what);
        on_read_end(CloseWith{failure.code}, &text);
    }

    // ---- the end of the connection ----

    /**
     * Stops the exchange: nothing more is read or relayed. What is already
     * written to the socket finishes, then `close` if given (and, with
     * `final_batch`, what the queue holds before it), then the drain.
     */
    void end_with(std::optional<CloseWith> close, bool final_batch = false) {
        if (phase_ >= Phase::ending) return;
        phase_ = Phase::ending;
        reader_ = ws::FrameReader{};
        release_unfinished();
        if (close) {
            close_after_ = *close;
            close_frames_ = true;
        }
        if (final_batch && forwarding_) final_batch_ = true;
        else stop_forwarding();
        flush();
    }

    /**
     * Ends a connection without destroying what the client has yet to read:
     * closing a socket with unread input makes the kernel send a reset, and
     * the client's stack then drops a reply still in its buffers. So the
     * relay shuts its sending side (over TLS after the close_notify, so that
     * a client can tell the end from a cut) and reads and drops whatever
     * still comes until the client closes or a bound passes.
     */
    void start_draining() {
        phase_ = Phase::draining;
        // Not behind a record the client never took: the alert could not go out anyway.
        if (!write_dead_) transport_.close_notify();
        boost::system::error_code ignored;
        transport_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        drain_deadline_ = Clock::now() + (close_frames_ ? CLOSE_HANDSHAKE_TIMEOUT : LINGER_TIMEOUT);
        arm_timer();
        drain();
    }

    void drain() {
        // The bytes are dropped unread, so every draining connection on a
        // thread can share one buffer.
        thread_local std::array<char, 4096> sink;
        while (phase_ == Phase::draining) {
            const ssize_t n = ::recv(transport_.socket().native_handle(), sink.data(), sink.size(), 0);
            if (n > 0) {
                drained_ += static_cast<std::size_t>(n);
                if (drained_ > LINGER_MAX_BYTES) return close();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                transport_.socket().async_wait(tcp::socket::wait_read,
                                               [self = shared_from_this()](boost::system::error_code ec) {
                                                   if (!ec) self->drain();
                                               });
                return;
            }
            return close();
        }
    }

    void close() {
        phase_ = Phase::closed;
        forwarding_ = false;
        boost::system::error_code ignored;
        timer_.cancel();
        transport_.socket().close(ignored);
    }

    // ---- writing ----

    void queue_text(std::string_view text) {
        ws::FrameHeaderBytes header;
        const std::size_t n = ws::encode_header(ws::Opcode::Text, true, text.size(), header);
        control_.append(reinterpret_cast<const char*>(header.data()), n);
        control_.append(text);
    }

    void queue_control(const ws::ControlFrame& frame) {
        if (phase_ >= Phase::ending) return;
        control_.append(reinterpret_cast<const char*>(frame.data()), frame.size());
    }

    /**
     * At most one Pong waits to be written: a newer Ping replaces its
     * answer (the protocol allows answering only the latest), so a client
     * that pings without reading cannot grow the relay's output.
     */
    void queue_pong(std::string_view payload) {
        if (phase_ >= Phase::ending) return;
        if (pong_at_ != NO_PONG) {
            const std::size_t size = 2 + (static_cast<std::uint8_t>(control_[pong_at_ + 1u]) & 0x7F);
            control_.erase(pong_at_, size);
        }
        pong_at_ = static_cast<std::uint16_t>(control_.size());
        queue_control(ws::encode_pong(payload));
    }

    bool write_in_flight() const { return !out_control_.empty() || !batch_.empty(); }

    /** Starts the next write: the relay's own frames first, then what the queue holds. */
    bool take_next_write() {
        out_control_.swap(control_);
        pong_at_ = NO_PONG;
        out_pings_ = std::exchange(pings_due_, 0);
        if (forwarding_ && !final_batch_done_) {
            rx_.take_batch(batch_);
            if (final_batch_) {
                final_batch_done_ = true;
                stop_forwarding();
            }
        }
        if (!write_in_flight() && close_after_) {
            const ws::ControlFrame close = ws::encode_close(close_after_->code, close_after_->reason);
            out_control_.assign(reinterpret_cast<const char*>(close.data()), close.size());
            close_after_.reset();
        }
        out_size_ = out_control_.size();
        for (const auto& m : batch_) {
            ws::FrameHeaderBytes h;
            out_size_ += ws::encode_header(opcode(m), true, m.payload.size(), h) + m.payload.size();
        }
        out_offset_ = 0;
        return write_in_flight();
    }

    static ws::Opcode opcode(const PeerMessage& m) {
        return m.kind == PeerMessage::Kind::Text ? ws::Opcode::Text : ws::Opcode::Binary;
    }

    /** Writes until everything is out or the socket is full. */
    void flush() {
        if (write_waiting_ || phase_ >= Phase::draining) return;
        if (write_dead_) {
            if (phase_ == Phase::ending) start_draining();
            return;
        }
        for (;;) {
            if (!write_in_flight() && !take_next_write()) break;
            const ws::IoResult result = write_some();
            if (result.error) return on_write_failure();
            if (result.blocked()) {
                write_waiting_ = true;
                if (!write_blocked_since_) {
                    write_blocked_since_ = Clock::now();
                    arm_timer();
                }
                transport_.socket().async_wait(wait_type(result.wait),
                                               [self = shared_from_this()](boost::system::error_code ec) {
                                                   self->write_waiting_ = false;
                                                   if (!ec) self->flush();
                                               });
                return;
            }
            out_offset_ += result.bytes;
            if (out_offset_ == out_size_) finish_write();
        }
        if (phase_ == Phase::ending) return start_draining();
        if (read_paused_) resume_reading();
        if (forwarding_ && !rx_.arm()) {
            if (rx_.closed()) {
                LOG_INFO(Target::signaling, "fwd_task: rx closed (all Senders dropped), exiting");
                stop_forwarding();
                return;
            }
            net::post(executor(), [self = shared_from_this()] { self->flush(); });
        }
    }

    /** One gathered write of the in-flight frames from `out_offset_` on. */
    ws::IoResult write_some() {
        // Headers are made again on every attempt: no connection keeps them between writes.
        constexpr std::size_t MAX_PIECES = 2 * session::PEER_QUEUE_CAPACITY + 8;
        thread_local std::array<iovec, MAX_PIECES> pieces;
        thread_local std::array<ws::FrameHeaderBytes, MAX_PIECES / 2> headers;
        std::size_t count = 0;
        std::size_t skip = out_offset_;
        std::size_t size = 0;
        const auto add = [&](const void* data, std::size_t n) {
            if (skip >= n) {
                skip -= n;
                return;
            }
            if (count == pieces.size()) return;
            pieces[count++] = iovec{const_cast<char*>(static_cast<const char*>(data)) + skip, n - skip};
            size += n - skip;
            skip = 0;
        };
        add(out_control_.data(), out_control_.size());
        std::size_t h = 0;
        for (const auto& m : batch_) {
            if (count + 2 > pieces.size()) break;
            const std::size_t n = ws::encode_header(opcode(m), true, m.payload.size(), headers[h]);
            add(headers[h++].data(), n);
            add(m.payload.data(), m.payload.size());
        }
        return transport_.write({pieces.data(), count}, size);
    }

    void finish_write() {
        if (!batch_.empty() && rx_) rx_.finish_batch();
        // A burst's storage goes with it, so that a quiet connection keeps none.
        if (batch_.capacity() > 8) batch_ = {};
        else batch_.clear();
        out_control_.clear();
        if (out_control_.capacity() > 256) out_control_.shrink_to_fit();
        if (out_pings_ > 0) services_->metrics->relay_idle_ping_sent_total.add(out_pings_);
        out_pings_ = 0;
        out_offset_ = out_size_ = 0;
        write_blocked_since_.reset();
    }

    void on_write_failure() {
        write_dead_ = true;
        if (forwarding_) {
            if (batch_.empty() && out_pings_ > 0) LOG_INFO(Target::signaling, "fwd_task: ping send failed, exiting");
            else LOG_INFO(Target::signaling, "fwd_task: ws_sink.send failed, exiting");
            stop_forwarding();
        }
        give_up_write();
        if (phase_ == Phase::ending) return start_draining();
        // The client is read on until it leaves; the read will meet the failure too.
        if (read_paused_) resume_reading();
    }

    /**
     * A write blocked past the send limit is given up, and with it the
     * connection: a client that reads nothing is not read on either, and
     * its partner is told at once that it left.
     */
    void on_send_timeout() {
        write_dead_ = true;
        if (forwarding_) {
            if (batch_.empty() && out_pings_ > 0) LOG_WARN(Target::signaling, "fwd_task: ping send timed out, breaking");
            else LOG_WARN(Target::signaling, "fwd_task: send timed out (peer stalled >10s), breaking");
            stop_forwarding();
        }
        give_up_write();
        if (phase_ == Phase::ending) return start_draining();
        end_exchange(std::nullopt);
    }

    /**
     * Nothing more will be written: what waits to be is freed (a batch's
     * bytes already left the queue's account with its receiver), and the
     * wait for writability, which a client that reads nothing never ends,
     * is cancelled so that the drain can begin.
     */
    void give_up_write() {
        batch_ = {};
        out_control_ = {};
        control_ = {};
        pong_at_ = NO_PONG;
        close_after_.reset();
        out_offset_ = out_size_ = 0;
        write_blocked_since_.reset();
        if (write_waiting_) {
            // Cancels the read wait as well; the drain arms its own.
            boost::system::error_code ignored;
            transport_.socket().cancel(ignored);
            write_waiting_ = false;
        }
    }

    /** Ends forwarding silently; releasing the receiver closes the queue to its senders. */
    void stop_forwarding() {
        forwarding_ = false;
        rx_ = PeerReceiver{};
    }

    /** Every registered connection is pinged, waiting or paired, until it ends. */
    bool pinging() const { return phase_ == Phase::waiting || phase_ == Phase::relaying; }

    // ---- the timer: the client's time limits, Pings, the send limit, the drain ----

    void arm_timer() {
        auto next = Clock::time_point::max();
        const auto consider = [&](Clock::time_point at) {
            if (at != Clock::time_point{}) next = std::min(next, at);
        };
        if (phase_ == Phase::draining) {
            next = drain_deadline_;
        } else {
            if (pinging()) next = next_ping_;
            if (write_blocked_since_ && !write_dead_) consider(*write_blocked_since_ + services_->forward.send_timeout);
            if (phase_ == Phase::first_message) consider(first_message_deadline_);
            if (phase_ <= Phase::relaying) {
                consider(message_deadline_);
                if (const auto idle = services_->timeouts.idle; idle.count() > 0) consider(last_heard_ + idle);
            }
        }
        if (next == Clock::time_point::max()) return;
        if (timer_pending_ && timer_.expiry() <= next) return;
        timer_.expires_at(next);
        timer_pending_ = true;
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;  // replaced by an earlier expiry, or the connection closed
            self->timer_pending_ = false;
            self->on_timer();
        });
    }

    void on_timer() {
        const auto now = Clock::now();
        if (phase_ == Phase::closed) return;
        if (phase_ == Phase::draining) {
            if (now >= drain_deadline_) return close();
            return arm_timer();
        }
        if (write_blocked_since_ && !write_dead_ && now - *write_blocked_since_ >= services_->forward.send_timeout)
            on_send_timeout();
        if (phase_ == Phase::first_message && first_message_deadline_ != Clock::time_point{} &&
            now >= first_message_deadline_)
            on_too_slow(Limit::first_message_timeout);
        if (phase_ <= Phase::relaying && message_deadline_ != Clock::time_point{} && now >= message_deadline_)
            on_too_slow(Limit::message_timeout);
        if (const auto idle = services_->timeouts.idle;
            phase_ <= Phase::relaying && idle.count() > 0 && now - last_heard_ >= idle)
            on_silent();
        if (pinging() && now >= next_ping_) {
            // The schedule is fixed from the start: a busy connection does not
            // push ticks back, and ticks missed while blocked are all taken.
            static constexpr char PING_PAYLOAD[] = {0x01};
            while (now >= next_ping_) {
                queue_control(ws::encode_ping(std::string_view(PING_PAYLOAD, sizeof PING_PAYLOAD)));
                ++pings_due_;
                next_ping_ += services_->forward.ping_interval;
            }
            flush();
        }
        if (phase_ < Phase::draining) arm_timer();
    }

    /** The client overran one of its time limits: counted, logged within the budget, ended with a Close. */
    void on_too_slow(Limit limit) {
        services_->metrics->limit_hits(limit).inc();
        LineBudget& lines = *services_->lines;
        if (limit == Limit::first_message_timeout) {
            log_client_line(lines, ClientLine::timed_out, client_ip_, "No first message from {} within {}s, closing",
                            peer_, services_->timeouts.intake.count());
            return end_exchange(CLOSE_NO_FIRST_MESSAGE);
        }
        log_client_line(lines, ClientLine::timed_out, client_ip_, "Message from {} not finished within {}s, closing",
                        peer_, services_->timeouts.message.count());
        end_exchange(CLOSE_MESSAGE_TOO_SLOW);
    }

    /**
     * Nothing at all came from the client, not even a Pong, for the idle
     * limit: its network is gone. It is ended with the usual clean-up, so
     * its registration goes and its partner is told.
     */
    void on_silent() {
        services_->metrics->limit_hits(Limit::idle_timeout).inc();
        const long after = services_->timeouts.idle.count();
        if (reg_)
            log_client_line(*services_->lines, ClientLine::timed_out, client_ip_,
                            "{} {} silent for {}s (token {}...), closing", role_name(reg_->role), peer_, after,
                            ClientText{reg_->key.prefix()});
        else
            log_client_line(*services_->lines, ClientLine::timed_out, client_ip_,
                            "Connection {} silent for {}s, closing", peer_, after);
        end_exchange(CLOSE_IDLE);
    }

    // ---- the log ----

    /**
     * Logs a line that the client (or its peer) can trigger at will, within
     * `cap`'s budget for this connection; `what` names the line in the one
     * notice that says the rest are suppressed.
     */
    template <class... Args>
    void log_repeated(LineCap& cap, log::Level level, std::string_view what, fmt::format_string<Args...> format,
                      Args&&... args) {
        switch (cap.next()) {
            case LineCap::Verdict::log:
                OSKREL_LOG(level, Target::signaling, format, std::forward<Args>(args)...);
                break;
            case LineCap::Verdict::notice:
                OSKREL_LOG(level, Target::signaling, "Further '{}' lines for {} suppressed after {}", what, peer_,
                           cap.limit());
                break;
            case LineCap::Verdict::suppress:
                break;
        }
    }

    ws::Transport transport_;
    net::steady_timer timer_;
    std::string peer_;
    net::ip::address client_ip_;
    std::shared_ptr<const Services> services_;
    OpenConnection open_;
    ws::FrameReader reader_;
    std::optional<Registration> reg_;
    std::optional<PeerSender> own_sender_;  // until it moves into the store
    PeerReceiver rx_;

    // Output: frames of the relay's own, the in-flight write, the final Close.
    std::string control_;
    std::string out_control_;
    std::vector<PeerMessage> batch_;
    std::size_t out_size_ = 0;
    std::size_t out_offset_ = 0;
    std::optional<CloseWith> close_after_;  // the Close still to send
    std::optional<Clock::time_point> write_blocked_since_;
    Clock::time_point next_ping_{};
    Clock::time_point drain_deadline_{};
    // The client's time limits; the epoch for none.
    Clock::time_point first_message_deadline_{};
    Clock::time_point message_deadline_{};
    Clock::time_point last_heard_{};  // when bytes last came from the client
    std::uint64_t unfinished_bytes_ = 0;  // taken from the queue budget for the reader's unfinished message
    std::size_t drained_ = 0;
    std::uint32_t pings_due_ = 0;
    std::uint32_t out_pings_ = 0;
    std::uint16_t pong_at_ = NO_PONG;  // where the waiting Pong starts in `control_`

    LineCap binary_before_handshake_;
    LineCap data_ignored_while_waiting_;
    LineCap early_binary_dropped_;

    Phase phase_ = Phase::first_message;
    bool forwarding_ = false;
    bool final_batch_ = false;
    bool final_batch_done_ = false;
    bool write_waiting_ = false;
    bool write_dead_ = false;
    bool read_paused_ = false;
    bool close_frames_ = false;
    bool timer_pending_ = false;

    // The registry's list.
    Connection* prev_ = nullptr;
    Connection* next_ = nullptr;
};

bool ConnectionRegistry::add(Connection& connection) {
    const std::lock_guard lock(mutex_);
    connection.next_ = head_;
    if (head_) head_->prev_ = &connection;
    head_ = &connection;
    return !closing_;
}

void ConnectionRegistry::remove(Connection& connection) noexcept {
    const std::lock_guard lock(mutex_);
    if (connection.prev_) connection.prev_->next_ = connection.next_;
    else if (head_ == &connection) head_ = connection.next_;
    else return;  // never added
    if (connection.next_) connection.next_->prev_ = connection.prev_;
    connection.prev_ = connection.next_ = nullptr;
}

void ConnectionRegistry::go_away_all() {
    const std::lock_guard lock(mutex_);
    closing_ = true;
    for (Connection* c = head_; c != nullptr; c = c->next_) {
        // A connection whose last owner is just letting go has an expired
        // handle; it ends on its own.
        net::post(c->executor(), [weak = c->weak_from_this()] {
            if (const auto connection = weak.lock()) connection->go_away();
        });
    }
}

bool ConnectionRegistry::closing() const {
    const std::lock_guard lock(mutex_);
    return closing_;
}

void start_connection(ws::Transport transport, std::string peer, std::shared_ptr<const Services> services,
                      OpenConnection open, const net::ip::address& client_ip) {
    std::make_shared<Connection>(std::move(transport), std::move(peer), std::move(services), std::move(open),
                                 client_ip)
        ->start();
}

}  // namespace oskrel::signaling
