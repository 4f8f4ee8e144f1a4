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
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>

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

/** A short client frame (payload under 126 bytes) under an all-zero mask, which leaves the payload as it is. */
std::string zero_masked(std::uint8_t opcode, std::string_view payload) {
    std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    return frame.append(4, '\0').append(payload);
}

/** Reads from `socket` (blocking, bounded by its receive time-out) until `needle` has come; what came. */
std::string read_until(net::ip::tcp::socket& socket, std::string_view needle) {
    std::string got;
    std::array<char, 4096> chunk;
    boost::system::error_code ec;
    while (got.find(needle) == std::string::npos) {
        const std::size_t n = socket.read_some(net::buffer(chunk), ec);
        if (ec) break;
        got.append(chunk.data(), n);
    }
    return got;
}

/**
 * One process's pairing whose App connects are recorded at once but told
 * only when the test lets them, from the test's thread: as a registry in
 * another process would answer, later and from a thread of its own.
 */
class HeldAppConnects final : public session::Pairing {
public:
    explicit HeldAppConnects(std::shared_ptr<session::LockedSessionStore> store) : local_(std::move(store)) {}

    void register_agent(const session::RoutingKeyId& key, session::PeerSender own,
                        std::weak_ptr<session::Member> member,
                        std::function<void(session::AgentJoinResult)> done) override {
        local_.register_agent(key, std::move(own), std::move(member), std::move(done));
    }
    void connect_app(const session::RoutingKeyId& key, session::PeerSender own, std::weak_ptr<session::Member> member,
                     std::function<void(session::AppJoinResult)> done) override {
        local_.connect_app(key, std::move(own), std::move(member), [this, done = std::move(done)](session::AppJoinResult joined) {
            const std::lock_guard lock(mutex_);
            held_.push_back([done, joined = std::move(joined)]() mutable { done(std::move(joined)); });
            changed_.notify_all();
        });
    }
    session::Departure leave(const session::RoutingKeyId& key, session::Role role, std::uint64_t id) override {
        return local_.leave(key, role, id);
    }
    std::optional<session::PeerSender> peer_of(const session::RoutingKeyId& key, session::Role role,
                                               std::uint64_t id) const override {
        return local_.peer_of(key, role, id);
    }
    session::Listing listing(bool with_prefixes) const override { return local_.listing(with_prefixes); }

    /** Tells the oldest held connect its outcome, once there is one (bounded wait); false when none came. */
    bool release_next() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_.empty(); })) return false;
        auto next = std::move(held_.front());
        held_.erase(held_.begin());
        lock.unlock();
        next();
        return true;
    }

private:
    session::LocalPairing local_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::function<void()>> held_;
};

/** A relay on two worker threads with the given intervals, stopped and drained at the end. */
class ShortTimingsRelay {
public:
    using MakePairing = std::function<std::shared_ptr<session::Pairing>(std::shared_ptr<session::LockedSessionStore>)>;

    explicit ShortTimingsRelay(ConnectionTimings timings, const MakePairing& make_pairing = local_pairing) {
        runtime.start();
        auto& ctx = runtime.context(0);
        auto listener = test::run_on(ctx, bind_listener(runtime, ctx, "127.0.0.1:0"));
        if (!listener) throw std::runtime_error("cannot listen");
        port = listener->local_endpoint().port();
        pairing = make_pairing(store);
        Services services{.metrics = metrics,
                          .pairing = pairing,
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

    static std::shared_ptr<session::Pairing> local_pairing(std::shared_ptr<session::LockedSessionStore> store) {
        return std::make_shared<session::LocalPairing>(std::move(store));
    }

    Runtime runtime{2};
    std::shared_ptr<MetricsRegistry> metrics = std::make_shared<MetricsRegistry>();
    std::shared_ptr<session::LockedSessionStore> store = std::make_shared<session::LockedSessionStore>();
    std::shared_ptr<session::Pairing> pairing;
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
    // The given-up write ends the App at once; the Agent hears it left. Told
    // so when the App's clean-up comes first; when the Agent's next frame
    // meets the App's closed queue first, that ends the Agent's side too.
    EXPECT_TRUE(log.wait_for_part("cleanup: is_agent=false, aborting fwd_task"));
    if (const auto heard = agent->receive())
        EXPECT_EQ(*heard, text(R"({"type":"peer_gone"})"));
    else
        EXPECT_TRUE(agent->closed_by_relay()) << "the Agent heard nothing: " << testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("fwd_task: ws_sink.send failed, exiting"), 0u);
    EXPECT_EQ(log.count("Peer queue full (cap=64) — dropping peer"), 0u);
}

/** A relay whose App connects are held, and an Agent waiting under `token`. */
class HeldConnects : public testing::Test {
protected:
    void wait_with_agent(std::string_view token) {
        agent = std::make_unique<test::WsClient>(relay.port, "203.0.113.20");
        agent->send_text(fmt::format(R"({{"type":"register","token":"{}"}})", token));
        ASSERT_TRUE(log.wait_for_part(fmt::format("waiting for peer (token {}...)", token.substr(0, 8))));
    }

    test::LogCapture log{"info"};
    std::shared_ptr<HeldAppConnects> held;
    ShortTimingsRelay relay{{}, [this](std::shared_ptr<session::LockedSessionStore> store) {
                                held = std::make_shared<HeldAppConnects>(std::move(store));
                                return held;
                            }};
    std::unique_ptr<test::WsClient> agent;
};

TEST_F(HeldConnects, AWaitingAgentLeavingAsItsAppIsMatchedTellsTheApp) {
    // The App is recorded as the Agent's, and will be told "matched"; the
    // Agent leaves before its own match signal reaches it: the App must
    // hear that its Agent left, as after any paired Agent's departure.
    wait_with_agent("leaving");
    test::WsClient app(relay.port, "203.0.113.21");
    app.send_text(R"({"type":"connect","token":"leaving"})");
    ASSERT_TRUE(log.wait_for("App matched to agent for token leaving..."));
    agent->close();
    ASSERT_TRUE(log.wait_for_part("WS closed while waiting for peer"));
    ASSERT_TRUE(held->release_next());
    EXPECT_EQ(app.receive(), text(R"({"type":"matched"})"));
    EXPECT_EQ(app.receive(), text(R"({"type":"agent_gone"})"));
}

TEST_F(HeldConnects, WhatAClientSendsWhileItsRegistrationIsOutFollowsInOrder) {
    wait_with_agent("eager");
    // The App does not wait for "matched": its offer rides with its first message.
    net::io_context io;
    net::ip::tcp::socket app(io);
    app.connect({net::ip::address_v4::loopback(), relay.port});
    const timeval bound{10, 0};
    ::setsockopt(app.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    net::write(app, net::buffer(std::string("GET / HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\n"
                                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                            "Sec-WebSocket-Version: 13\r\nX-Real-IP: 203.0.113.31\r\n\r\n")));
    ASSERT_NE(read_until(app, "\r\n\r\n").find(" 101 "), std::string::npos);
    net::write(app, net::buffer(zero_masked(0x1, R"({"type":"connect","token":"eager"})") +
                                zero_masked(0x1, R"({"type":"p2p_offer","n":1})") + zero_masked(0x9, "p")));
    ASSERT_TRUE(held->release_next());
    EXPECT_EQ(agent->receive(), text(R"({"type":"matched"})"));
    EXPECT_EQ(agent->receive(), text(R"({"type":"p2p_offer","n":1})"));
    // The App got its matched notice, and then the answer to its Ping.
    const std::string replies = read_until(app, "\x8a\x01p");
    EXPECT_NE(replies.find(R"({"type":"matched"})"), std::string::npos) << replies;
    EXPECT_NE(replies.find("\x8a\x01p"), std::string::npos) << replies;
}

TEST(InProcessRelay, AnAgentReplacedWhilePairedKeepsItsAppsHandleUntilTheAppLeaves) {
    // A1 waits, P pairs with it, A2 registers the same key: P's frames now
    // go to A2, but P still holds A1's queue open, so A1 keeps its Pings and
    // its queue closes only when P leaves.
    test::LogCapture log("info");
    ShortTimingsRelay relay({.ping_interval = std::chrono::milliseconds(50)});
    constexpr std::string_view RX_CLOSED = "fwd_task: rx closed (all Senders dropped), exiting";
    auto a1 = std::make_unique<test::WsClient>(relay.port, "203.0.113.40");
    a1->send_text(R"({"type":"register","token":"handle"})");
    ASSERT_TRUE(log.wait_for_part("waiting for peer (token handle...)"));
    test::WsClient p(relay.port, "203.0.113.41");
    p.send_text(R"({"type":"connect","token":"handle"})");
    EXPECT_EQ(p.receive(), text(R"({"type":"matched"})"));
    EXPECT_EQ(a1->receive(), text(R"({"type":"matched"})"));
    test::WsClient a2(relay.port, "203.0.113.42");
    a2.send_text(R"({"type":"register","token":"handle"})");
    EXPECT_EQ(a2.receive(), text(R"({"type":"matched"})"));
    EXPECT_EQ(p.receive(), text(R"({"type":"matched"})")) << "matched again, with the newer Agent";
    p.send_text(R"({"type":"p2p_x"})");
    EXPECT_EQ(a2.receive(), text(R"({"type":"p2p_x"})"));

    // A1 is still pinged, and its queue still open: nothing closed it yet.
    EXPECT_FALSE(a1->receive(std::chrono::milliseconds(400)));
    EXPECT_GE(a1->pings().size(), 4u);
    EXPECT_EQ(log.count(RX_CLOSED), 0u);
    // P leaves: the last handle to A1's queue goes with it.
    p.close();
    EXPECT_TRUE(log.wait_for(RX_CLOSED));
}

}  // namespace
}  // namespace oskrel::signaling
