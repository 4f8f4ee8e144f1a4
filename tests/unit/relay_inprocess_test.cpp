// A whole pairing through the accept loop, the connection task, the handler
// and the forward task inside this process, ending with every task finished
// and everything released; under AddressSanitizer the process exit then
// checks for leaks, and under ThreadSanitizer the cross-thread pushes.

#include "base/listeners.hpp"
#include "signaling/accept_loop.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <thread>

namespace oskrel::signaling {
namespace {

namespace net = boost::asio;
using test::binary;
using test::text;

/** Lets every context run what is already queued, a few rounds over. */
void drain(Runtime& runtime) {
    auto noop = []() -> net::awaitable<bool> { co_return true; };
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < runtime.size(); ++i) test::run_on(runtime.context(i), noop());
}

TEST(InProcessRelay, PairRelayAndPartLeavingNothingBehind) {
    test::LogCapture log("info");
    Runtime runtime{2};
    runtime.start();
    auto& ctx = runtime.context(0);
    auto listener = test::run_on(ctx, bind_listener(runtime, ctx, "127.0.0.1:0"));
    ASSERT_TRUE(listener);
    const auto port = listener->local_endpoint().port();
    auto metrics = std::make_shared<MetricsRegistry>();
    auto store = std::make_shared<session::LockedSessionStore>();
    Services services{.metrics = metrics, .store = store, .limiter = std::make_shared<RateLimiter>()};
    net::cancellation_signal stop;
    auto loop = net::co_spawn(ctx, accept_loop(runtime, std::move(*listener), services),
                              net::bind_cancellation_slot(stop.slot(), net::use_future));

    {
        test::WsClient agent(port, "203.0.113.1");
        agent.send_text(R"({"type":"register","token":"in-process"})");
        ASSERT_TRUE(log.wait_for("Agent registered: token in-proce..."));
        test::WsClient app(port, "203.0.113.2");
        app.send_text(R"({"type":"connect","token":"in-process"})");
        EXPECT_EQ(app.receive(), text(R"({"type":"matched"})"));
        EXPECT_EQ(agent.receive(), text(R"({"type":"matched"})"));
        for (int i = 0; i < 50; ++i) {
            const std::string signal = R"({"type":"p2p_n","n":)" + std::to_string(i) + "}";
            app.send_text(signal);
            EXPECT_EQ(agent.receive(), text(signal));
            agent.send_binary(std::string(100 + i, static_cast<char>(i)));
            EXPECT_EQ(app.receive(), binary(std::string(100 + i, static_cast<char>(i))));
        }
        app.close();
        EXPECT_EQ(agent.receive(), text(R"({"type":"peer_gone"})"));
        agent.close();
    }
    // Both handlers have finished once the store is empty again.
    for (int i = 0; i < 500 && store->read([](const session::SessionStore& s) { return s.agent_count() + s.app_count(); }) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(store->read([](const session::SessionStore& s) { return s.agent_count() + s.app_count(); }), 0u);
    EXPECT_EQ(metrics->relay_handshakes_total.get(), 2u);
    EXPECT_EQ(metrics->relay_p2p_signal_frames_total.get(), 50u);

    drain(runtime);
    net::post(ctx, [&] { stop.emit(net::cancellation_type::terminal); });
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(loop.get().message.empty());  // the cancelled accept ends the loop with its error
    drain(runtime);
    runtime.stop();
}

}  // namespace
}  // namespace oskrel::signaling
