#include "signaling/connection.hpp"

#include "base/escape.hpp"
#include "base/listeners.hpp"
#include "base/logging.hpp"
#include "signaling/line_cap.hpp"
#include "signaling/messages.hpp"
#include "signaling/outbox.hpp"
#include "websocket/frame_reader.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <optional>
#include <string>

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

/**
 * What outlives the first message: the role and the key in fixed size. The
 * key's text, which may be as large as a message, is gone by the time the
 * connection registers.
 */
struct Registration {
    Role role;
    RoutingKeyId key;
    std::uint64_t connection_id = 0;
};

// The relay's own Close codes and reasons: policy (1008) when the client
// broke a rule of the relay's, try again later (1013) when the relay itself
// has no room, going away (1001) when a quiet client should reconnect.
constexpr CloseWith CLOSE_NO_FIRST_MESSAGE{ws::CLOSE_POLICY_VIOLATION, "no first message in time"};
constexpr CloseWith CLOSE_MESSAGE_TOO_SLOW{ws::CLOSE_POLICY_VIOLATION, "message not finished in time"};
constexpr CloseWith CLOSE_PEER_QUEUE_FULL{ws::CLOSE_POLICY_VIOLATION, "peer queue full"};
constexpr CloseWith CLOSE_RELAY_BUSY{ws::CLOSE_TRY_AGAIN_LATER, "relay busy"};
constexpr CloseWith CLOSE_IDLE{ws::CLOSE_GOING_AWAY, "idle timeout"};
constexpr CloseWith CLOSE_SHUTDOWN{ws::CLOSE_GOING_AWAY};

}  // namespace

/**
 * One upgraded connection: the signaling exchange as a state machine driven
 * by readiness of its socket, wake-ups of its queue and one timer.
 *
 * Its life: the first message (the handshake), the registration with the
 * pairing layer, then an Agent waits for its App or the two are matched
 * and relay, until one of them leaves; then the ending (what is owed is
 * written, a Close if there is one), the drain and the close.
 *
 * Reading: each readiness reads into the thread's buffer and handles every
 * complete frame in it; what the reader keeps of an unfinished message
 * counts against the queue budget and must be complete in time. Writing:
 * the `Outbox`, one gathered write at a time; while a write is blocked and
 * frames of the relay's own wait behind it, the client is not read. The
 * timer serves the client's time limits, the Pings, the send limit and the
 * drain.
 */
class Connection final : public session::QueueWaker,
                         public Registered,
                         public std::enable_shared_from_this<Connection> {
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
        if (const auto limit = timings().intake; limit.count() > 0) first_message_deadline_ = last_heard_ + limit;
        arm_timer();
        read_ready();
    }

    void post_go_away() override {
        // A connection whose last owner is just letting go has an expired handle; it ends on its own.
        net::post(executor(), [weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->go_away();
        });
    }

    void on_queue() override {
        if (phase_ == Phase::waiting) take_match_signal();
        else flush();
    }

private:
    enum class Phase : std::uint8_t { first_message, registering, waiting, relaying, ending, draining, closed };
    /** Whether writes take what the queue holds: from the match on, and once more after the shutdown's call. */
    enum class Forwarding : std::uint8_t { off, on, last_batch };
    enum class Writing : std::uint8_t { ready, blocked, dead };

    const ConnectionTimings& timings() const { return services_->timings; }
    net::any_io_executor executor() { return transport_.socket().get_executor(); }

    // ---- the signaling exchange ----

    bool admit() {
        if (services_->limiter->check(client_ip_)) return true;
        log_client_line(*services_->lines, ClientLine::rate_limited, client_ip_,
                        "Rate limit exceeded for client {} via {} (max {} per {}s)", client_ip_.to_string(), peer_,
                        RATE_LIMIT_MAX, RATE_LIMIT_WINDOW.count());
        services_->metrics->relay_rate_limit_hits_total.inc();
        outbox_.text(error_reply(RATE_LIMITED_REASON));
        end_with(std::nullopt);
        return false;
    }

    /** The process is closing: what the queue holds goes out, then Close 1001. */
    void go_away() {
        if (phase_ >= Phase::ending) return;
        const Phase was = phase_;
        // The partner is going away too: it gets no notice, only its own Close.
        if (was == Phase::waiting) leave(/*notify_peer=*/false);
        if (was == Phase::relaying) cleanup(/*notify_peer=*/false);
        end_with(CLOSE_SHUTDOWN, /*last_batch=*/was == Phase::relaying);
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
        phase_ = Phase::registering;
        PeerSender own = std::move(*own_sender_);
        own_sender_.reset();
        // Held until the outcome: a registration that completes for a connection must find it.
        if (reg_->role == Role::Agent)
            services_->pairing->register_agent(reg_->key, std::move(own),
                                               [self = shared_from_this()](session::AgentJoined joined) mutable {
                                                   self->on_own_thread([self, joined = std::move(joined)]() mutable {
                                                       self->on_agent_joined(std::move(joined));
                                                   });
                                               });
        else
            services_->pairing->connect_app(reg_->key, std::move(own),
                                            [self = shared_from_this()](session::AppJoinResult joined) mutable {
                                                self->on_own_thread([self, joined = std::move(joined)]() mutable {
                                                    self->on_app_joined(std::move(joined));
                                                });
                                            });
    }

    /** Runs `f` now when called on this connection's thread, else posts it there. */
    template <class F>
    void on_own_thread(F&& f) {
        net::dispatch(executor(), std::forward<F>(f));
    }

    void on_agent_joined(session::AgentJoined joined) {
        reg_->connection_id = joined.connection_id;
        if (phase_ != Phase::registering) return left_meanwhile();
        services_->metrics->relay_handshakes_total.inc();
        if (joined.app) return matched(std::move(*joined.app));
        LOG_INFO(Target::signaling, "{} {} waiting for peer (token {}...)", role_name(reg_->role), peer_,
                 ClientText{reg_->key.prefix()});
        phase_ = Phase::waiting;
        // A waiting Agent is pinged too: a dead one must not stay registered and be matched.
        next_ping_ = Clock::now() + timings().ping_interval;
        arm_timer();
        take_match_signal();
        resume_after_registering();
    }

    void on_app_joined(session::AppJoinResult joined) {
        if (!joined) {
            services_->metrics->relay_errors_total.inc();
            reg_.reset();
            outbox_.text(error_reply(joined.error()));
            return end_with(std::nullopt);
        }
        reg_->connection_id = joined->connection_id;
        if (joined->replaced_app) {
            send_notice(*joined->replaced_app, PeerMessage::text(std::string(SESSION_REPLACED_TEXT)));
            send_notice(*joined->replaced_app, PeerMessage::text(std::string(PEER_GONE_TEXT)));
            LOG_INFO(Target::signaling, "Kicked previous App for token {}... (session_replaced + peer_gone)",
                     ClientText{reg_->key.prefix()});
        }
        if (phase_ != Phase::registering) return left_meanwhile();
        services_->metrics->relay_handshakes_total.inc();
        matched(std::move(joined->agent));
    }

    /** The connection ended while its registration was out: the entry it got goes at once. */
    void left_meanwhile() { leave(/*notify_peer=*/!services_->connections->closing()); }

    /**
     * Matched at registration: both sides are told. The peer's handle is
     * kept until this side leaves, so that the peer's queue stays open to
     * it (and the peer keeps its Pings) even when a newer registration
     * replaces the peer meanwhile; frames go to whoever is registered.
     */
    void matched(PeerSender peer) {
        paired_with_ = std::move(peer);
        outbox_.text(MATCHED_TEXT);
        send_notice(*paired_with_, PeerMessage::text(std::string(MATCHED_TEXT)));
        LOG_INFO(Target::signaling, "{} {} matched (token {}...)", role_name(reg_->role), peer_,
                 ClientText{reg_->key.prefix()});
        start_relaying();
        resume_after_registering();
    }

    /** A waiting Agent looks for its App's match signal; early binaries are dropped. */
    void take_match_signal() {
        for (;;) {
            while (auto item = rx_.try_receive()) {
                if (item->kind == PeerMessage::Kind::Binary) {
                    log_repeated(early_binary_dropped_, log::Level::debug, "Dropped early binary from peer",
                                 "Dropped early binary from peer (pre-match) for {}", peer_);
                } else if (is_match_signal(item->payload)) {
                    outbox_.text(item->payload);
                    return start_relaying();
                }
            }
            if (rx_.closed()) {
                LOG_INFO(Target::signaling, "{} {} disconnected while waiting for peer", role_name(Role::Agent), peer_);
                leave(/*notify_peer=*/true);
                return end_with(close_for_missing_peer());
            }
            if (rx_.arm()) return;
        }
    }

    void start_relaying() {
        phase_ = Phase::relaying;
        forwarding_ = Forwarding::on;
        next_ping_ = Clock::now() + timings().ping_interval;
        arm_timer();
        flush();
    }

    void relay(bool text, std::string&& payload) {
        if (text && classify_relay_text(payload) != RelayKind::P2pSignal) return;
        // Looked up afresh for every frame: the peer may have been replaced.
        auto target = services_->pairing->peer_of(reg_->key, reg_->role);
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
        if (services_->connections->closing()) return CLOSE_SHUTDOWN;
        return std::nullopt;
    }

    void end_relaying(std::optional<CloseWith> close) {
        cleanup();
        end_with(close);
    }

    /** This side leaves its pairing: its entry goes, and its peer is told when `notify_peer`. */
    session::Departure leave(bool notify_peer) {
        session::Departure departure = services_->pairing->leave(reg_->key, reg_->role, reg_->connection_id);
        if (notify_peer && departure.notify)
            send_notice(*departure.notify,
                        PeerMessage::text(std::string(reg_->role == Role::Agent ? AGENT_GONE_TEXT : PEER_GONE_TEXT)));
        paired_with_.reset();
        return departure;
    }

    /** A paired side leaves, with the clean-up lines. */
    void cleanup(bool notify_peer = true) {
        const auto role = role_name(reg_->role);
        // Fixed texts: "fwd_task" names the forwarding that stops here.
        LOG_INFO(Target::signaling, "{} {} cleanup: is_agent={}, aborting fwd_task", role, peer_,
                 reg_->role == Role::Agent);
        const session::Departure d = leave(notify_peer);
        if (!d.was_current) LOG_INFO(Target::signaling, "{} {} was already replaced — skip peer notify", role, peer_);
        LOG_INFO(Target::signaling, "{} {} cleanup done: store before={{agent={}, app={}}}, after={{agent={}, app={}}}",
                 role, peer_, d.agent_before, d.app_before, d.agent_after, d.app_after);
    }

    /** Ends the exchange from whatever phase it is in, with the clean-up that phase needs. */
    void end_exchange(std::optional<CloseWith> close) {
        switch (phase_) {
            case Phase::waiting:
                leave(/*notify_peer=*/true);
                [[fallthrough]];
            case Phase::first_message:
            case Phase::registering:  // the registration's outcome then leaves at once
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
                break;
        }
        end_exchange(close);
    }

    // ---- reading ----

    void read_ready() {
        auto buffer = read_buffer();
        for (int turn = 0; turn < READS_PER_TURN; ++turn) {
            if (phase_ > Phase::relaying) return;
            if (output_stalled() || phase_ == Phase::registering) {
                // Picked up again once the write moves (flush), or the registration's outcome is in.
                read_paused_ = true;
                return;
            }
            const ws::IoResult result = transport_.read(buffer);
            if (result.blocked()) return wait_readable(result.wait);
            if (result.error) return on_read_failure(result.error);
            last_heard_ = Clock::now();
            take_input(std::span<const std::uint8_t>(buffer.data(), result.bytes));
            if (phase_ > Phase::relaying) return;
            // A short read emptied the socket; a new arrival wakes the wait.
            if (!transport_.is_tls() && result.bytes < buffer.size()) return wait_readable(ws::IoResult::Wait::read);
        }
        net::post(executor(), [self = shared_from_this()] { self->read_ready(); });
    }

    /** Handles every frame `input` completes, up to the end of the exchange or a registration still out. */
    void take_input(std::span<const std::uint8_t> input) {
        while (phase_ <= Phase::relaying) {
            if (phase_ == Phase::registering) {
                // What follows the first message waits for the outcome, in order.
                stashed_.append(reinterpret_cast<const char*>(input.data()), input.size());
                break;
            }
            auto event = reader_.next(input);
            if (!event) break;
            std::visit([this](auto&& e) { on_frame(std::move(e)); }, std::move(*event));
        }
        if (phase_ <= Phase::relaying) hold_unfinished();
        flush();
    }

    void resume_after_registering() {
        if (!stashed_.empty()) take_input(as_bytes(std::exchange(stashed_, std::string{})));
        if (read_paused_) resume_reading();
    }

    static std::span<const std::uint8_t> as_bytes(const std::string& s) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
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
    bool output_stalled() const { return writing_ == Writing::blocked && outbox_.owes_own_frames(); }

    void resume_reading() {
        read_paused_ = false;
        if (phase_ <= Phase::relaying) net::post(executor(), [self = shared_from_this()] { self->read_ready(); });
    }

    void on_read_failure(const boost::system::error_code& ec) {
        if (ec == net::error::eof) return on_read_end(std::nullopt, nullptr);  // a departure, not an error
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
        const auto limit = timings().message;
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
    void on_frame(ws::PingFrame&& ping) {
        if (phase_ < Phase::ending) outbox_.pong(ping.payload);
    }
    void on_frame(ws::PongFrame&&) {}
    void on_frame(ws::CloseFrame&& close) {
        // The Close is answered with the client's code, or 1000 when it gave none.
        on_read_end(CloseWith{close.code == ws::CLOSE_NO_STATUS ? ws::CLOSE_NORMAL : close.code}, nullptr);
    }
    void on_frame(ws::ProtocolFailure&& failure) {
        const std::string text(failure.what);
        on_read_end(CloseWith{failure.code}, &text);
    }

    // ---- the end of the connection ----

    /**
     * Stops the exchange: nothing more is read or relayed. What is already
     * written to the socket finishes, then `close` if given (and, with
     * `last_batch`, what the queue holds before it), then the drain.
     */
    void end_with(std::optional<CloseWith> close, bool last_batch = false) {
        if (phase_ >= Phase::ending) return;
        // A registration still out leaves once its outcome is in; the entry is not ours yet.
        if (phase_ != Phase::registering) paired_with_.reset();
        phase_ = Phase::ending;
        reader_ = ws::FrameReader{};
        stashed_ = {};
        release_unfinished();
        if (close) {
            outbox_.close_after(*close);
            close_frames_ = true;
        }
        if (last_batch && forwarding_ == Forwarding::on) forwarding_ = Forwarding::last_batch;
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
        if (writing_ != Writing::dead) transport_.close_notify();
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
        forwarding_ = Forwarding::off;
        boost::system::error_code ignored;
        timer_.cancel();
        transport_.socket().close(ignored);
    }

    // ---- writing ----

    PeerReceiver* forwarding_queue() { return forwarding_ == Forwarding::off ? nullptr : &rx_; }

    /** Writes until everything is out or the socket is full. */
    void flush() {
        if (writing_ == Writing::blocked || phase_ >= Phase::draining) return;
        if (writing_ == Writing::dead) {
            if (phase_ == Phase::ending) start_draining();
            return;
        }
        for (;;) {
            if (!outbox_.in_flight()) {
                if (!outbox_.take_next(forwarding_queue())) break;
                // The shutdown's last batch is taken: the queue's work is done.
                if (forwarding_ == Forwarding::last_batch) stop_forwarding();
            }
            const ws::IoResult result = outbox_.write_to(transport_);
            if (result.error) return on_write_failure();
            if (result.blocked()) return wait_writable(result.wait);
            if (outbox_.advance(result.bytes)) finish_write();
        }
        if (phase_ == Phase::ending) return start_draining();
        if (read_paused_ && phase_ != Phase::registering) resume_reading();
        if (forwarding_ == Forwarding::on && !rx_.arm()) {
            if (rx_.closed()) {
                LOG_INFO(Target::signaling, "fwd_task: rx closed (all Senders dropped), exiting");  // fixed text
                stop_forwarding();
                return;
            }
            net::post(executor(), [self = shared_from_this()] { self->flush(); });
        }
    }

    void wait_writable(ws::IoResult::Wait wait) {
        writing_ = Writing::blocked;
        if (!outbox_.blocked_since()) {
            outbox_.blocked(Clock::now());
            arm_timer();
        }
        transport_.socket().async_wait(wait_type(wait), [self = shared_from_this()](boost::system::error_code ec) {
            if (self->writing_ == Writing::blocked) self->writing_ = Writing::ready;
            if (!ec) self->flush();
        });
    }

    void finish_write() {
        if (const std::uint32_t pings = outbox_.finish(&rx_); pings > 0)
            services_->metrics->relay_idle_ping_sent_total.add(pings);
    }

    void on_write_failure() {
        // Fixed texts, named after the forwarding that stops here.
        if (forwarding_ != Forwarding::off) {
            if (outbox_.in_flight_pings_only()) LOG_INFO(Target::signaling, "fwd_task: ping send failed, exiting");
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
        if (forwarding_ != Forwarding::off) {
            if (outbox_.in_flight_pings_only()) LOG_WARN(Target::signaling, "fwd_task: ping send timed out, breaking");
            else LOG_WARN(Target::signaling, "fwd_task: send timed out (peer stalled >10s), breaking");
            stop_forwarding();
        }
        give_up_write();
        if (phase_ == Phase::ending) return start_draining();
        end_exchange(std::nullopt);
    }

    /**
     * Nothing more will be written: what waits to be is freed, and the wait
     * for writability, which a client that reads nothing never ends, is
     * cancelled so that the drain can begin.
     */
    void give_up_write() {
        outbox_.discard();
        if (writing_ == Writing::blocked) {
            // Cancels the read wait as well; the drain arms its own.
            boost::system::error_code ignored;
            transport_.socket().cancel(ignored);
        }
        writing_ = Writing::dead;
    }

    /** Ends forwarding silently; releasing the receiver closes the queue to its senders. */
    void stop_forwarding() {
        forwarding_ = Forwarding::off;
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
            if (const auto since = outbox_.blocked_since(); since && writing_ != Writing::dead)
                consider(*since + timings().send_timeout);
            if (phase_ == Phase::first_message) consider(first_message_deadline_);
            if (phase_ <= Phase::relaying) {
                consider(message_deadline_);
                if (timings().idle.count() > 0) consider(last_heard_ + timings().idle);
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
        if (writing_ != Writing::dead && outbox_.stalled(now, timings().send_timeout)) on_send_timeout();
        if (phase_ == Phase::first_message && first_message_deadline_ != Clock::time_point{} &&
            now >= first_message_deadline_)
            on_too_slow(Limit::first_message_timeout);
        if (phase_ <= Phase::relaying && message_deadline_ != Clock::time_point{} && now >= message_deadline_)
            on_too_slow(Limit::message_timeout);
        if (phase_ <= Phase::relaying && timings().idle.count() > 0 && now - last_heard_ >= timings().idle) on_silent();
        if (pinging() && now >= next_ping_) {
            // The schedule is fixed from the start: a busy connection does not
            // push ticks back, and ticks missed while blocked are all taken.
            while (now >= next_ping_) {
                outbox_.ping();
                next_ping_ += timings().ping_interval;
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
                            peer_, timings().intake.count());
            return end_exchange(CLOSE_NO_FIRST_MESSAGE);
        }
        log_client_line(lines, ClientLine::timed_out, client_ip_, "Message from {} not finished within {}s, closing",
                        peer_, timings().message.count());
        end_exchange(CLOSE_MESSAGE_TOO_SLOW);
    }

    /**
     * Nothing at all came from the client, not even a Pong, for the idle
     * limit: its network is gone. It is ended with the usual clean-up, so
     * its registration goes and its partner is told.
     */
    void on_silent() {
        services_->metrics->limit_hits(Limit::idle_timeout).inc();
        const long after = timings().idle.count();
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
    std::optional<PeerSender> own_sender_;    // until it moves into the pairing layer
    std::optional<PeerSender> paired_with_;   // the peer matched at registration, until this side leaves
    PeerReceiver rx_;
    Outbox outbox_;
    std::string stashed_;  // input after the first message, while the registration is out

    Clock::time_point next_ping_{};
    Clock::time_point drain_deadline_{};
    // The client's time limits; the epoch for none.
    Clock::time_point first_message_deadline_{};
    Clock::time_point message_deadline_{};
    Clock::time_point last_heard_{};      // when bytes last came from the client
    std::uint64_t unfinished_bytes_ = 0;  // taken from the queue budget for the reader's unfinished message
    std::size_t drained_ = 0;

    LineCap binary_before_handshake_;
    LineCap data_ignored_while_waiting_;
    LineCap early_binary_dropped_;

    Phase phase_ = Phase::first_message;
    Forwarding forwarding_ = Forwarding::off;
    Writing writing_ = Writing::ready;
    bool read_paused_ = false;
    bool close_frames_ = false;  // Close frames were exchanged: the client gets longer to end its side
    bool timer_pending_ = false;
};

void start_connection(ws::Transport transport, std::string peer, std::shared_ptr<const Services> services,
                      OpenConnection open, const net::ip::address& client_ip) {
    std::make_shared<Connection>(std::move(transport), std::move(peer), std::move(services), std::move(open),
                                 client_ip)
        ->start();
}

}  // namespace oskrel::signaling
