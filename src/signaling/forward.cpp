#include "signaling/forward.hpp"

#include "base/logging.hpp"
#include "signaling/coin.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket.hpp>


namespace oskrel::signaling {
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using log::Target;
using session::PeerMessage;
using Clock = std::chrono::steady_clock;

namespace {

/**
 * What the forward task shares with the completion handlers it starts. The
 * handlers only record what happened and wake the task through its queue's
 * notifier; the task alone decides. A send that is abandoned after its time
 * limit keeps this state (and the message it is writing) alive until the
 * write finishes or the socket closes.
 */
struct ForwardState {
    explicit ForwardState(const net::any_io_executor& ex) : ticker(ex), deadline(ex) {}

    enum class Send { idle, pending, done, timed_out };

    net::steady_timer ticker;
    net::steady_timer deadline;
    std::uint64_t ticks_due = 0;
    Send send = Send::idle;
    std::uint64_t send_id = 0;  // tells a late deadline from the current send's
    boost::system::error_code send_error;
    PeerMessage in_flight{PeerMessage::Kind::Text, {}};
};

// The schedule is fixed from the start: a busy connection does not push
// ticks back, and ticks missed while sending are all taken afterwards.
void arm_ticker(const std::shared_ptr<ForwardState>& state, session::PeerReceiver::Notifier wake,
                Clock::time_point due, Clock::duration period) {
    state->ticker.expires_at(due);
    state->ticker.async_wait([state, wake, due, period](boost::system::error_code ec) {
        if (ec) return;
        ++state->ticks_due;
        wake.notify();
        arm_ticker(state, wake, due + period, period);
    });
}

/** Stops the timers whatever way the task ends, including destruction. */
struct TimerGuard {
    ForwardState& state;
    ~TimerGuard() {
        state.ticker.cancel();
        state.deadline.cancel();
    }
};

}  // namespace

template <class WebSocket>
net::awaitable<void> fwd_task(std::shared_ptr<WebSocket> ws, session::PeerReceiver rx,
                              std::shared_ptr<MetricsRegistry> metrics, ForwardTimings timings) {
    static constexpr char PING_PAYLOAD[] = {0x01};
    // An abort can land while a wake-up is already on its way; the loop then
    // sees it in the cancellation state instead of as an exception from its
    // next co_await.
    co_await net::this_coro::throw_if_cancelled(false);
    const auto cancellation = co_await net::this_coro::cancellation_state;
    const auto aborted = [&cancellation] { return cancellation.cancelled() != net::cancellation_type::none; };
    const auto executor = co_await net::this_coro::executor;
    auto state = std::make_shared<ForwardState>(executor);
    const TimerGuard guard{*state};
    const auto wake = rx.notifier();
    // The first tick is due at once and taken at once; Pings start one
    // period after the task.
    arm_ticker(state, wake, Clock::now() + timings.ping_interval, timings.ping_interval);

    // Starts one send under the time limit; `start` begins the Beast write
    // with the given completion handler.
    const auto begin_send = [&](auto start) {
        const std::uint64_t id = ++state->send_id;
        state->send = ForwardState::Send::pending;
        state->deadline.expires_after(timings.send_timeout);
        state->deadline.async_wait([state, wake, id](boost::system::error_code ec) {
            if (ec || state->send_id != id || state->send != ForwardState::Send::pending) return;
            state->send = ForwardState::Send::timed_out;
            wake.notify();
        });
        start([state, wake, ws, id](boost::system::error_code ec, std::size_t = 0) {
            if (state->send_id != id || state->send != ForwardState::Send::pending) return;
            state->send = ForwardState::Send::done;
            state->send_error = ec;
            state->deadline.cancel();
            wake.notify();
        });
    };

    for (;;) {
        if (aborted()) co_return;
        bool ping = false;
        const bool tick_first = state->ticks_due > 0 && coin_flip();
        if (tick_first) {
            ping = true;
        } else if (auto message = rx.try_receive()) {
            state->in_flight = std::move(*message);
        } else if (rx.closed()) {
            LOG_INFO(Target::signaling, "fwd_task: rx closed (all Senders dropped), exiting");
            co_return;
        } else if (state->ticks_due > 0) {
            ping = true;
        } else {
            if (co_await rx.wait()) co_return;  // aborted
            continue;
        }

        if (ping) {
            --state->ticks_due;
            begin_send([&](auto handler) {
                ws->async_ping(websocket::ping_data(PING_PAYLOAD, sizeof PING_PAYLOAD), std::move(handler));
            });
        } else {
            ws->text(state->in_flight.kind == PeerMessage::Kind::Text);
            begin_send([&](auto handler) {
                ws->async_write(net::buffer(state->in_flight.payload), std::move(handler));
            });
        }
        while (state->send == ForwardState::Send::pending)
            if (aborted() || co_await rx.wait()) co_return;  // the send is left to finish or fail alone

        if (state->send == ForwardState::Send::timed_out) {
            if (ping) LOG_WARN(Target::signaling, "fwd_task: ping send timed out, breaking");
            else LOG_WARN(Target::signaling, "fwd_task: send timed out (peer stalled >10s), breaking");
            co_return;
        }
        if (state->send_error) {
            if (ping) LOG_INFO(Target::signaling, "fwd_task: ping send failed, exiting");
            else LOG_INFO(Target::signaling, "fwd_task: ws_sink.send failed, exiting");
            co_return;
        }
        state->send = ForwardState::Send::idle;
        if (ping) metrics->relay_idle_ping_sent_total.inc();
    }
}

template net::awaitable<void> fwd_task<ws::PlainWebSocket>(std::shared_ptr<ws::PlainWebSocket>, session::PeerReceiver,
                                                       std::shared_ptr<MetricsRegistry>, ForwardTimings);
template net::awaitable<void> fwd_task<ws::TlsWebSocket>(std::shared_ptr<ws::TlsWebSocket>, session::PeerReceiver,
                                                     std::shared_ptr<MetricsRegistry>, ForwardTimings);

}  // namespace oskrel::signaling
