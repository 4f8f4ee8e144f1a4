#include "signaling/handler.hpp"

#include "base/error.hpp"
#include "base/escape.hpp"
#include "base/logging.hpp"
#include "signaling/coin.hpp"
#include "base/runtime.hpp"
#include "signaling/forward.hpp"
#include "signaling/line_cap.hpp"
#include "signaling/messages.hpp"
#include "websocket/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>


namespace oskrel::signaling {
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace net::experimental::awaitable_operators;
using log::Target;
using session::PeerMessage;
using session::PeerReceiver;
using session::PeerSender;
using session::RoutingKeyId;
using session::SessionStore;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

/** One complete incoming message, or the error that ended reading. */
struct Frame {
    boost::system::error_code error;
    bool text = false;
    std::string data;

    /** A Close frame or the end of the stream: the client left, nothing to report. */
    bool ended() const {
        return error == websocket::error::closed || error == net::error::eof ||
               error == boost::beast::http::error::end_of_stream;
    }
};

/**
 * Reads the next message. Each message gets a fresh string, so a relayed
 * payload moves into the peer's queue without a copy.
 */
template <class WebSocket>
net::awaitable<Frame> read_frame(WebSocket& ws) {
    Frame frame;
    auto buffer = net::dynamic_buffer(frame.data);
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    frame.error = ec;
    frame.text = ws.got_text();
    co_return frame;
}

/** Writes one text message; false when the write failed. */
template <class WebSocket>
net::awaitable<bool> write_text(WebSocket& ws, std::string_view text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(net::buffer(text), use_tuple);
    co_return !ec;
}

/**
 * A read that runs on its own while a waiting Agent also watches its queue:
 * racing the read itself against the queue could cancel it, and a cancelled
 * Beast read can take the stream down. The completion handler records the
 * frame and rings both the queue's bell (while waiting) and its own signal
 * (for the relay loop that inherits the read); only the flags are
 * authoritative, so a stale or lost ring costs nothing.
 */
template <class WebSocket>
class DetachedRead {
public:
    explicit DetachedRead(const std::shared_ptr<WebSocket>& ws)
        : ws_(ws), state_(std::make_shared<State>(ws->get_executor())) {}

    /** Starts the next read unless one is in flight or unconsumed. */
    void start(PeerReceiver::Notifier wake) {
        if (state_->pending || state_->done) return;
        state_->pending = true;
        state_->buffer.emplace(state_->frame.data);
        ws_->async_read(*state_->buffer,
                        [state = state_, ws = ws_, wake](boost::system::error_code ec, std::size_t) {
                            state->pending = false;
                            state->done = true;
                            state->frame.error = ec;
                            state->frame.text = ws->got_text();
                            state->signal.try_send(boost::system::error_code{});
                            wake.notify();
                        });
    }

    bool done() const { return state_->done; }

    /** Waits for the read in flight, if any, and takes its frame. */
    net::awaitable<Frame> finish() {
        if (!state_->pending && !state_->done) co_return co_await read_frame(*ws_);
        while (state_->pending) co_await state_->signal.async_receive(use_tuple);
        co_return take();
    }

    /** The finished frame; the next `start` reads a new one. */
    Frame take() {
        state_->done = false;
        return std::exchange(state_->frame, Frame{});
    }

private:
    struct State {
        explicit State(const net::any_io_executor& ex) : signal(ex, 1) {}
        bool pending = false;
        bool done = false;
        Frame frame;
        std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> buffer;
        net::experimental::channel<void(boost::system::error_code)> signal;
    };
    std::shared_ptr<WebSocket> ws_;
    std::shared_ptr<State> state_;
};

/**
 * What outlives the first message: the role and the key in fixed size. The
 * key's text, which may be as large as a message, is gone by the time the
 * connection registers.
 */
struct FirstMessage {
    Role role;
    RoutingKeyId key;
};

/** Everything the handler knows about its connection once it has registered. */
struct Registration {
    Role role;
    RoutingKeyId key;
    std::uint64_t connection_id = 0;
    std::optional<PeerSender> peer;  // the peer's queue, when paired at registration

    bool is_agent() const { return role == Role::Agent; }
};

/** One connection's signaling exchange; its members are the handler's locals. */
template <class WebSocket>
class SignalingSession {
public:
    SignalingSession(std::shared_ptr<WebSocket> ws, std::string peer, Services services)
        : ws_(std::move(ws)), peer_(std::move(peer)), services_(std::move(services)) {}

    net::awaitable<void> run(net::ip::address client_ip) {
        auto [tx, rx] = session::create_peer_queue(ws_->get_executor(), services_.queue_budget);
        if (!co_await admit(client_ip)) co_return;
        const auto first = co_await read_handshake();
        if (!first) co_return;
        auto reg = co_await register_client(*first, std::move(tx));
        if (!reg) co_return;
        std::optional<DetachedRead<WebSocket>> carried;
        if (reg->peer) {
            co_await write_text(*ws_, MATCHED_TEXT);  // a failure shows on the next read
            try_send_to_peer(*reg->peer, PeerMessage::text(std::string(MATCHED_TEXT)));
            LOG_INFO(Target::signaling, "{} {} matched (token {}...)", role_name(reg->role), peer_,
                     ClientText{reg->key.prefix()});
        } else {
            LOG_INFO(Target::signaling, "{} {} waiting for peer (token {}...)", role_name(reg->role), peer_,
                     ClientText{reg->key.prefix()});
            carried.emplace(ws_);
            if (!co_await wait_for_peer(rx, *carried)) {
                // Leave no entry behind that a later App would be matched with.
                services_.store->write([&](SessionStore& s) { s.remove_agent(reg->key, reg->connection_id); });
                co_return;
            }
        }
        co_await relay(*reg, std::move(rx), carried);
    }

private:
    net::awaitable<bool> admit(const net::ip::address& client_ip) {
        if (services_.limiter->check(client_ip)) co_return true;
        LOG_WARN(Target::signaling, "Rate limit exceeded for client {} via {} (max {} per {}s)",
                 client_ip.to_string(), peer_, RATE_LIMIT_MAX, RATE_LIMIT_WINDOW.count());
        services_.metrics->relay_rate_limit_hits_total.inc();
        co_await write_text(*ws_, error_reply(RATE_LIMITED_REASON));
        co_return false;
    }

    net::awaitable<std::optional<FirstMessage>> read_handshake() {
        for (;;) {
            Frame frame = co_await read_frame(*ws_);
            if (frame.ended()) co_return std::nullopt;
            if (frame.error) {
                LOG_WARN(Target::signaling, "WS read error from {}: {}", peer_, os_error_text(frame.error));
                co_return std::nullopt;
            }
            if (frame.text) {
                auto handshake = classify_handshake(frame.data, peer_);
                if (!handshake) co_return std::nullopt;
                co_return FirstMessage{handshake->role, RoutingKeyId(handshake->key)};
            }
            log_repeated(binary_before_handshake_, log::Level::warn, "Expected Text (signaling), got Binary",
                         "Expected Text (signaling) from {}, got Binary — ignoring", peer_);
        }
    }

    net::awaitable<std::optional<Registration>> register_client(const FirstMessage& first, PeerSender own) {
        Registration reg{first.role, first.key, 0, std::nullopt};
        auto& store = *services_.store;
        if (reg.is_agent()) {
            auto agent = store.write([&](SessionStore& s) { return s.register_agent(reg.key, std::move(own)); });
            reg.connection_id = agent.connection_id;
            reg.peer = std::move(agent.app);
        } else {
            auto app = store.write([&](SessionStore& s) {
                auto result = s.connect_app(reg.key, std::move(own));
                if (result && result->replaced_app) {
                    // Pushes never wait, so telling the replaced App is safe under the lock.
                    try_send_to_peer(*result->replaced_app, PeerMessage::text(std::string(SESSION_REPLACED_TEXT)));
                    try_send_to_peer(*result->replaced_app, PeerMessage::text(std::string(PEER_GONE_TEXT)));
                    LOG_INFO(Target::signaling, "Kicked previous App for token {}... (session_replaced + peer_gone)",
                             ClientText{reg.key.prefix()});
                    result->replaced_app.reset();
                }
                return result;
            });
            if (!app) {
                services_.metrics->relay_errors_total.inc();
                // Written after the store's lock is released: no I/O ever happens under it.
                co_await write_text(*ws_, error_reply(app.error()));
                co_return std::nullopt;
            }
            reg.connection_id = app->connection_id;
            reg.peer = std::move(app->agent);
        }
        services_.metrics->relay_handshakes_total.inc();
        co_return reg;
    }

    /**
     * A lone Agent waits for its App's match signal while watching its
     * socket. True once the signal has been written to the client.
     */
    net::awaitable<bool> wait_for_peer(PeerReceiver& rx, DetachedRead<WebSocket>& read) {
        const auto wake = rx.notifier();
        const std::string_view agent = role_name(Role::Agent);
        for (;;) {
            read.start(wake);
            // When a frame and a queue item are both ready, either may go
            // first, so that neither source can starve the other.
            const bool frame_first = read.done() && coin_flip();
            if (!frame_first) {
                if (auto item = rx.try_receive()) {
                    if (item->kind == PeerMessage::Kind::Binary)
                        log_repeated(early_binary_dropped_, log::Level::debug, "Dropped early binary from peer",
                                     "Dropped early binary from peer (pre-match) for {}", peer_);
                    else if (is_match_signal(item->payload))
                        co_return co_await write_text(*ws_, item->payload);
                    continue;
                }
                if (rx.closed()) {
                    LOG_INFO(Target::signaling, "{} {} disconnected while waiting for peer", agent, peer_);
                    co_return false;
                }
            }
            if (!read.done()) {
                if (co_await rx.wait()) co_return false;
                continue;
            }
            const Frame frame = read.take();
            if (frame.ended()) {
                LOG_INFO(Target::signaling, "{} {} WS closed while waiting for peer", agent, peer_);
                co_return false;
            }
            if (frame.error) {
                LOG_INFO(Target::signaling, "{} {} WS error while waiting for peer: {}", agent, peer_,
                         os_error_text(frame.error));
                co_return false;
            }
            log_repeated(data_ignored_while_waiting_, log::Level::debug, "Ignoring client data frame",
                         "Ignoring client data frame during wait-for-peer from {}", peer_);
        }
    }

    /** The relay loop and the clean-up; `carried` may hold a read begun while waiting. */
    net::awaitable<void> relay(const Registration& reg, PeerReceiver rx,
                               std::optional<DetachedRead<WebSocket>>& carried) {
        auto abort = std::make_shared<net::cancellation_signal>();
        // The completion handler keeps the signal alive as long as the task can use its slot.
        net::co_spawn(ws_->get_executor(), fwd_task(ws_, std::move(rx), services_.metrics, services_.forward),
                      net::bind_cancellation_slot(abort->slot(), [abort](std::exception_ptr ep) {
                          LogTaskException{Target::signaling}(ep);
                      }));

        auto& store = *services_.store;
        auto& metrics = *services_.metrics;
        const bool is_agent = reg.is_agent();
        for (;;) {
            Frame frame = co_await next_frame(carried);
            if (frame.ended()) break;
            if (frame.error) {
                LOG_DEBUG(Target::signaling, "WS error {}: {}", peer_, os_error_text(frame.error));
                break;
            }
            if (frame.text && classify_relay_text(frame.data) != RelayKind::P2pSignal) continue;
            // Looked up afresh for every frame: the peer may have been replaced.
            auto target = store.read([&](const SessionStore& s) { return s.peer_sender(reg.key, is_agent); });
            if (!target) {
                if (frame.text) break;
                continue;
            }
            const std::size_t size = frame.data.size();
            auto message = frame.text ? PeerMessage::text(std::move(frame.data)) : PeerMessage::binary(std::move(frame.data));
            if (!try_send_to_peer(*target, std::move(message))) break;
            metrics.relay_bytes_forwarded_total.add(size);
            if (frame.text) metrics.relay_p2p_signal_frames_total.inc();
        }
        cleanup(reg, *abort);
    }

    /** The read carried over from the wait, if any, then fresh reads. */
    net::awaitable<Frame> next_frame(std::optional<DetachedRead<WebSocket>>& carried) {
        if (!carried) co_return co_await read_frame(*ws_);
        Frame frame = co_await carried->finish();
        carried.reset();
        co_return frame;
    }

    void cleanup(const Registration& reg, net::cancellation_signal& fwd_abort) {
        const auto role = role_name(reg.role);
        const bool is_agent = reg.is_agent();
        LOG_INFO(Target::signaling, "{} {} cleanup: is_agent={}, aborting fwd_task", role, peer_, is_agent);
        fwd_abort.emit(net::cancellation_type::terminal);

        auto& store = *services_.store;
        const bool current =
            store.read([&](const SessionStore& s) { return s.is_current(reg.key, is_agent, reg.connection_id); });
        if (current) {
            store.read([&](const SessionStore& s) {
                if (auto target = s.peer_sender(reg.key, is_agent))
                    try_send_to_peer(*target, PeerMessage::text(std::string(is_agent ? AGENT_GONE_TEXT : PEER_GONE_TEXT)));
            });
        } else {
            LOG_INFO(Target::signaling, "{} {} was already replaced — skip peer notify", role, peer_);
        }
        store.write([&](SessionStore& s) {
            const bool agent_before = s.has_agent(reg.key);
            const bool app_before = s.has_app(reg.key);
            if (is_agent) s.remove_agent(reg.key, reg.connection_id);
            else s.remove_app(reg.key, reg.connection_id);
            LOG_INFO(Target::signaling,
                     "{} {} cleanup done: store before={{agent={}, app={}}}, after={{agent={}, app={}}}", role,
                     peer_, agent_before, app_before, s.has_agent(reg.key), s.has_app(reg.key));
        });
    }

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

    std::shared_ptr<WebSocket> ws_;
    std::string peer_;
    Services services_;
    LineCap binary_before_handshake_;
    LineCap data_ignored_while_waiting_;
    LineCap early_binary_dropped_;
};

}  // namespace

template <class WebSocket>
net::awaitable<void> handle_signaling(std::shared_ptr<WebSocket> ws, std::string peer, net::ip::address client_ip,
                                      Services services) {
    SignalingSession<WebSocket> session(std::move(ws), std::move(peer), std::move(services));
    co_await session.run(client_ip);
}

template net::awaitable<void> handle_signaling<ws::PlainWebSocket>(std::shared_ptr<ws::PlainWebSocket>, std::string,
                                                               net::ip::address, Services);
template net::awaitable<void> handle_signaling<ws::TlsWebSocket>(std::shared_ptr<ws::TlsWebSocket>, std::string,
                                                             net::ip::address, Services);

}  // namespace oskrel::signaling
