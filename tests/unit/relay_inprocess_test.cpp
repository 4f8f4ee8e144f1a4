// Whole pairings through the accept loop and the connections inside this
// process: one ending with everything released (under AddressSanitizer the
// process exit then checks for leaks, under ThreadSanitizer the
// cross-thread pushes), and the Ping schedule and the send limit with
// intervals short enough for a test.

#include "base/listeners.hpp"
#include "session/local_pairing.hpp"
#include "signaling/accept_loop.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <future>
#include <memory>
#include <stdexcept>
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
    Services services{.metrics = metrics,
                      .pairing = std::make_shared<session::LocalPairing>(store),
                      .limiter = std::make_shared<RateLimiter>()};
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

/** A relay on two worker threads with the given intervals, stopped and drained at the end. */
class ShortTimingsRelay {
public:
    explicit ShortTimingsRelay(ConnectionTimings timings) {
        runtime.start();
        auto& ctx = runtime.context(0);
        auto listener = test::run_on(ctx, bind_listener(runtime, ctx, "127.0.0.1:0"));
        if (!listener) throw std::runtime_error("cannot listen");
        port = listener->local_endpoint().port();
        Services services{.metrics = metrics,
                          .pairing = std::make_shared<session::LocalPairing>(store),
                          .limiter = std::make_shared<RateLimiter>(),
                          .timings = timings};
        loop = net::co_spawn(ctx, accept_loop(runtime, std::move(*listener), services),
                             net::bind_cancellation_slot(stop.slot(), net::use_future));
    }

    ~ShortTimingsRelay() {
        net::post(runtime.context(0), [this] { stop.emit(net::cancellation_type::terminal); });
        loop.wait_for(std::chrono::seconds(10));
        drain(runtime);
        runtime.stop();
    }

    /** An Agent and an App matched under `token`, both past their matched notice. */
    std::pair<std::unique_ptr<test::WsClient>, std::unique_ptr<test::WsClient>> pair(test::LogCapture& log,
                                                                                      std::string_view token) {
        auto agent = std::make_unique<test::WsClient>(port, "203.0.113.10");
        agent->send_text(fmt::format(R"({{"type":"register","token":"{}"}})", token));
        EXPECT_TRUE(log.wait_for_part("waiting for peer"));
        auto app = std::make_unique<test::WsClient>(port, "203.0.113.11");
        app->send_text(fmt::format(R"({{"type":"connect","token":"{}"}})", token));
        EXPECT_EQ(app->receive(), text(R"({"type":"matched"})"));
        EXPECT_EQ(agent->receive(), text(R"({"type":"matched"})"));
        return {std::move(agent), std::move(app)};
    }

    Runtime runtime{2};
    std::shared_ptr<MetricsRegistry> metrics = std::make_shared<MetricsRegistry>();
    std::shared_ptr<session::LockedSessionStore> store = std::make_shared<session::LockedSessionStore>();
    net::cancellation_signal stop;
    std::future<Error> loop;
    std::uint16_t port = 0;
};

TEST(InProcessRelay, PairedClientsGetOneBytePingsOnTheScheduleAndEachIsCounted) {
    test::LogCapture log("info");
    ShortTimingsRelay relay({.ping_interval = std::chrono::milliseconds(40)});
    auto [agent, app] = relay.pair(log, "pings");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Reading the next message takes in the Pings queued before it.
    agent->send_text(R"({"type":"p2p_x"})");
    EXPECT_EQ(app->receive(), text(R"({"type":"p2p_x"})"));
    const auto& pings = app->pings();
    EXPECT_GE(pings.size(), 4u);
    for (const auto& p : pings) EXPECT_EQ(p, "\x01");
    // Both sides get them; each one written is counted.
    EXPECT_GE(relay.metrics->relay_idle_ping_sent_total.get(), 2 * pings.size() - 2);
}

TEST(InProcessRelay, AStalledReadersSendTimesOutAndEndsItAndItsPartnerIsTold) {
    test::LogCapture log("info");
    ShortTimingsRelay relay({.send_timeout = std::chrono::milliseconds(200)});
    auto [agent, app] = relay.pair(log, "stalled");
    // The App reads nothing: more than the sockets hold (but less than its
    // queue takes) waits, and the relay's write to it blocks.
    for (int i = 0; i < 30; ++i) agent->send_binary(std::string(1 << 20, 'b'));
    ASSERT_TRUE(log.wait_for("fwd_task: send timed out (peer stalled >10s), breaking"));
    // The given-up write ends the App at once; the Agent hears it left.
    EXPECT_TRUE(log.wait_for_part("cleanup: is_agent=false, aborting fwd_task"));
    EXPECT_EQ(agent->receive(), text(R"({"type":"peer_gone"})"));
    EXPECT_EQ(log.count("fwd_task: ws_sink.send failed, exiting"), 0u);
    EXPECT_EQ(log.count("Peer queue full (cap=64) — dropping peer"), 0u);
}

}  // namespace
}  // namespace oskrel::signaling
