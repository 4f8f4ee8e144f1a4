// The forward task against a real Beast client over loopback.

#include "signaling/forward.hpp"

#include "support/log_capture.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <thread>

namespace oskrel::signaling {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using session::PeerMessage;
using namespace std::chrono_literals;

constexpr std::string_view RX_CLOSED = "fwd_task: rx closed (all Senders dropped), exiting";
constexpr std::string_view SEND_TIMED_OUT = "fwd_task: send timed out (peer stalled >10s), breaking";
constexpr std::string_view SEND_FAILED = "fwd_task: ws_sink.send failed, exiting";
constexpr std::string_view PING_FAILED = "fwd_task: ping send failed, exiting";

class ForwardTask : public testing::Test {
protected:
    void SetUp() override {
        tcp::acceptor acceptor(ctx, {net::ip::address_v4::loopback(), 0});
        client.next_layer().connect(acceptor.local_endpoint());
        server = std::make_shared<ws::PlainWebSocket>(acceptor.accept());
        std::thread handshake([&] { client.handshake("localhost", "/"); });
        server->accept();
        server->next_layer().arm();
        handshake.join();
        client.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
        });
        runner = std::thread([this] { ctx.run(); });
    }

    void TearDown() override {
        net::post(ctx, [this] { abort.emit(net::cancellation_type::terminal); });
        for (int i = 0; i < 1000 && !finished; ++i) std::this_thread::sleep_for(5ms);
        work.reset();
        ctx.stop();
        runner.join();
    }

    /** Starts the task; returns the sending handle of its queue. */
    session::PeerSender start(ForwardTimings timings) {
        auto [tx, rx] = session::create_peer_queue(ctx.get_executor());
        net::co_spawn(ctx, fwd_task(server, std::move(rx), metrics, timings),
                      net::bind_cancellation_slot(abort.slot(), [this](std::exception_ptr ep) {
                          escaped = ep != nullptr;
                          finished = true;
                      }));
        return tx;
    }

    bool wait_finished() {
        for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(5ms);
        return finished;
    }

    /** Reads one message on the client: its kind (text?) and bytes. */
    std::pair<bool, std::string> read_one() {
        beast::flat_buffer buffer;
        client.read(buffer);
        return {client.got_text(), beast::buffers_to_string(buffer.data())};
    }

    net::io_context ctx;
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ctx);
    std::thread runner;
    std::shared_ptr<ws::PlainWebSocket> server;
    net::io_context client_ctx;
    websocket::stream<tcp::socket> client{client_ctx};
    std::vector<std::string> pings;  // touched only by the client's reading thread
    std::shared_ptr<MetricsRegistry> metrics = std::make_shared<MetricsRegistry>();
    net::cancellation_signal abort;
    std::atomic<bool> finished{false};
    std::atomic<bool> escaped{false};  // an exception left the task
    test::LogCapture log;
};

TEST_F(ForwardTask, WritesQueuedMessagesInOrderAsTheirKindThenEndsWhenSendersGo) {
    auto tx = start({});
    const std::string big(100'000, 'x');
    const std::string with_nul("\x00\x01\xff", 3);
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::text(R"({"type":"p2p_offer"})")));
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::binary(with_nul)));
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::text(big)));
    { [[maybe_unused]] auto gone = std::move(tx); }

    EXPECT_EQ(read_one(), std::make_pair(true, std::string(R"({"type":"p2p_offer"})")));
    EXPECT_EQ(read_one(), std::make_pair(false, with_nul));
    EXPECT_EQ(read_one(), std::make_pair(true, big));
    EXPECT_TRUE(log.wait_for(RX_CLOSED));
    EXPECT_TRUE(wait_finished());
    EXPECT_TRUE(pings.empty());  // the tick due at the start is not a Ping
    EXPECT_EQ(metrics->relay_idle_ping_sent_total.get(), 0u);
}

TEST_F(ForwardTask, PingsCarryOneByteAndAreCountedOnceFlushed) {
    auto tx = start({.ping_interval = 20ms});
    // Wait until three Pings have been counted, then send a message that
    // ends the client's read.
    for (int i = 0; i < 2000 && metrics->relay_idle_ping_sent_total.get() < 3; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_GE(metrics->relay_idle_ping_sent_total.get(), 3u);
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::text("after pings")));
    EXPECT_EQ(read_one().second, "after pings");
    ASSERT_GE(pings.size(), 3u);
    for (const auto& p : pings) EXPECT_EQ(p, "\x01");
}

TEST_F(ForwardTask, StalledPeerTimesOutTheSendAndTheConnectionStaysOpen) {
    auto tx = start({.send_timeout = 200ms});
    // The client reads nothing: enough data fills the socket buffers.
    // Pushing stops being possible once the stalled send has timed out and
    // closed the queue, which on a slow machine may come before the last push.
    for (int i = 0; i < 48; ++i)
        if (!try_send_to_peer(tx, PeerMessage::binary(std::string(1 << 20, 'b')))) break;
    EXPECT_TRUE(log.wait_for(SEND_TIMED_OUT));
    EXPECT_TRUE(wait_finished());
    EXPECT_FALSE(try_send_to_peer(tx, PeerMessage::text("after")));  // queue closed with the task
    EXPECT_EQ(log.count(SEND_FAILED), 0u);

    // The server can still read what the client sends.
    client.write(net::buffer(std::string("still here")));
    auto read = [](std::shared_ptr<ws::PlainWebSocket> ws) -> net::awaitable<std::string> {
        beast::flat_buffer buffer;
        co_await ws->async_read(buffer, net::use_awaitable);
        co_return beast::buffers_to_string(buffer.data());
    };
    EXPECT_EQ(test::run_on(ctx, read(server)), "still here");
}

TEST_F(ForwardTask, AbortEndsSilentlyAndClosesTheQueue) {
    auto tx = start({});
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::text("one")));
    EXPECT_EQ(read_one().second, "one");
    net::post(ctx, [this] { abort.emit(net::cancellation_type::terminal); });
    EXPECT_TRUE(wait_finished());
    EXPECT_FALSE(escaped);
    EXPECT_FALSE(try_send_to_peer(tx, PeerMessage::text("two")));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("fwd_task"), std::string::npos) << line;
}

TEST_F(ForwardTask, AbortWhileAWakeUpIsPendingEndsSilently) {
    auto tx = start({});
    // The push schedules the task's wake-up; the abort lands before it runs.
    net::post(ctx, [&] {
        try_send_to_peer(tx, PeerMessage::text("racing"));
        abort.emit(net::cancellation_type::terminal);
    });
    EXPECT_TRUE(wait_finished());
    EXPECT_FALSE(escaped);
    EXPECT_FALSE(try_send_to_peer(tx, PeerMessage::text("after")));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("fwd_task"), std::string::npos) << line;
}

TEST_F(ForwardTask, FailedSendEndsTheTaskWithItsLine) {
    auto tx = start({.ping_interval = 1h});
    client.next_layer().close();
    // Writes to a closed peer fail once the kernel has seen its reset.
    for (int i = 0; i < 2000 && !finished; ++i) {
        try_send_to_peer(tx, PeerMessage::text(std::string(4096, 'm')));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(log.count(SEND_FAILED), 1u);
    EXPECT_EQ(log.count(PING_FAILED), 0u);
}

TEST_F(ForwardTask, FailedPingEndsTheTaskWithItsLine) {
    auto tx = start({.ping_interval = 10ms});  // kept: releasing it would end the task first
    client.next_layer().close();
    EXPECT_TRUE(wait_finished());
    EXPECT_EQ(log.count(PING_FAILED), 1u);
    EXPECT_EQ(log.count(SEND_FAILED), 0u);
}

}  // namespace
}  // namespace oskrel::signaling
