#include "session/peer_queue.hpp"

#include "support/log_capture.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace oskrel::session {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

constexpr std::string_view FULL_LINE = "Peer queue full (cap=64) — dropping peer";

TEST(PeerQueue, HoldsSixtyFourWaitingMessagesAndRefusesTheNext) {
    test::LogCapture log;
    net::io_context ctx;
    auto [tx, rx] = create_peer_queue(ctx.get_executor());
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::text(std::to_string(i))));
    EXPECT_EQ(log.count(FULL_LINE), 0u);
    EXPECT_FALSE(try_send_to_peer(tx, PeerMessage::text("65th")));
    EXPECT_EQ(log.count(FULL_LINE), 1u);
    const auto full = log.lines();
    EXPECT_NE(full.back().find("WARN  oskrel_relay::session]"), std::string::npos);

    // A message taken out no longer counts: there is room for exactly one more.
    ASSERT_EQ(rx.try_receive()->payload, "0");
    EXPECT_TRUE(try_send_to_peer(tx, PeerMessage::binary("late")));
    EXPECT_FALSE(try_send_to_peer(tx, PeerMessage::text("again")));
    for (int i = 1; i < 64; ++i) ASSERT_EQ(rx.try_receive()->payload, std::to_string(i));
    const auto last = rx.try_receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, PeerMessage::Kind::Binary);
    EXPECT_EQ(last->payload, "late");  // the refused messages are lost
    EXPECT_FALSE(rx.try_receive());
}

TEST(PeerQueue, BytesAreBoundedPerQueueAndAcrossQueues) {
    test::LogCapture log;
    net::io_context ctx;
    Gauge queued;
    const QueueBudget budget{.per_queue_bytes = 100, .total_bytes = 150, .queued = &queued};
    auto [a_tx, a_rx] = create_peer_queue(ctx.get_executor(), budget);
    auto [b_tx, b_rx] = create_peer_queue(ctx.get_executor(), budget);

    // One queue: exactly up to its own limit, then refused like a full queue.
    ASSERT_TRUE(try_send_to_peer(a_tx, PeerMessage::binary(std::string(60, 'a'))));
    ASSERT_TRUE(try_send_to_peer(a_tx, PeerMessage::text(std::string(40, 'b'))));
    EXPECT_FALSE(try_send_to_peer(a_tx, PeerMessage::text("c")));
    EXPECT_EQ(log.count(FULL_LINE), 1u);
    EXPECT_EQ(queued.get(), 100u);

    // The process-wide budget: queue B has room of its own, the process has 50 bytes left.
    EXPECT_FALSE(try_send_to_peer(b_tx, PeerMessage::binary(std::string(51, 'd'))));
    EXPECT_EQ(log.count(FULL_LINE), 2u);
    ASSERT_TRUE(try_send_to_peer(b_tx, PeerMessage::binary(std::string(50, 'e'))));
    EXPECT_EQ(queued.get(), 150u);

    // Taking a message out frees its bytes in both accounts.
    EXPECT_EQ(a_rx.try_receive()->payload.size(), 60u);
    EXPECT_EQ(queued.get(), 90u);
    EXPECT_TRUE(try_send_to_peer(a_tx, PeerMessage::text(std::string(60, 'f'))));
    // A receiver that goes gives back everything it still held.
    { [[maybe_unused]] auto gone = std::move(b_rx); }
    EXPECT_EQ(queued.get(), 100u);
    while (a_rx.try_receive()) {
    }
    EXPECT_EQ(queued.get(), 0u);
}

TEST(PeerQueue, DefaultByteLimitTakesTheLargestMessage) {
    net::io_context ctx;
    auto [tx, rx] = create_peer_queue(ctx.get_executor());
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::binary(std::string(64u << 20, 'x'))));
    EXPECT_TRUE(try_send_to_peer(tx, PeerMessage::text(R"({"type":"peer_gone"})")));
    EXPECT_FALSE(try_send_to_peer(tx, PeerMessage::binary(std::string(1u << 20, 'y'))));
}

TEST(PeerQueue, ReleasingTheLastSenderClosesAfterTheQueuedMessages) {
    net::io_context ctx;
    auto [tx, rx] = create_peer_queue(ctx.get_executor());
    std::optional<PeerSender> copy = tx;
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::text("a")));
    ASSERT_TRUE(try_send_to_peer(*copy, PeerMessage::binary("b")));
    { [[maybe_unused]] auto gone = std::move(tx); }
    EXPECT_FALSE(rx.closed());  // one copy still lives
    ASSERT_TRUE(try_send_to_peer(*copy, PeerMessage::text("c")));
    copy.reset();
    EXPECT_FALSE(rx.closed());  // closed, but not yet drained
    std::vector<std::string> got;
    while (auto m = rx.try_receive()) got.push_back(m->payload);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(rx.closed());
}

TEST(PeerQueue, ReleasingTheReceiverRefusesEveryPushSilently) {
    test::LogCapture log;
    net::io_context ctx;
    auto [tx, rx] = create_peer_queue(ctx.get_executor());
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::text("queued")));
    { [[maybe_unused]] auto gone = std::move(rx); }
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(try_send_to_peer(tx, PeerMessage::text("x")));
    EXPECT_TRUE(log.lines().empty());
}

/**
 * A queue whose receiver runs on its own thread while another thread pushes
 * `count` numbered messages, retrying whenever the queue is full, and then
 * releases the sender.
 */
class ThreadedQueue : public testing::Test {
protected:
    void TearDown() override {
        if (producer.joinable()) producer.join();
        work.reset();
        runner.join();
    }

    PeerReceiver start_producer(int count, bool pause_now_and_then) {
        auto [tx, rx] = create_peer_queue(ctx.get_executor());
        producer = std::thread([tx = std::move(tx), count, pause_now_and_then]() mutable {
            for (int i = 0; i < count; ++i) {
                while (!try_send_to_peer(tx, PeerMessage::text(std::to_string(i)))) std::this_thread::yield();
                if (pause_now_and_then && i % 16 == 0) std::this_thread::yield();
            }
        });
        return std::move(rx);
    }

    test::LogCapture quiet;  // the producer retries on a full queue
    net::io_context ctx;
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ctx);
    std::thread runner{[this] { ctx.run(); }};
    std::thread producer;
};

TEST_F(ThreadedQueue, ReceiveWakesForPushesFromAnotherThreadAndEndsOnClose) {
    auto consume = [](PeerReceiver rx) -> net::awaitable<int> {
        int expected = 0;
        while (auto m = co_await rx.receive()) {
            if (m->payload != std::to_string(expected)) co_return -1;
            ++expected;
        }
        co_return expected;
    };
    EXPECT_EQ(test::run_on(ctx, consume(start_producer(1000, false))), 1000);
}

TEST_F(ThreadedQueue, AWaitLostToATimerLosesNoMessage) {
    // Races every wait against a timer that is already due, so that waits are
    // cancelled again and again while pushes arrive.
    auto consume = [](PeerReceiver rx) -> net::awaitable<int> {
        net::steady_timer timer(co_await net::this_coro::executor);
        int expected = 0;
        for (;;) {
            while (auto m = rx.try_receive()) {
                if (m->payload != std::to_string(expected)) co_return -1;
                ++expected;
            }
            if (rx.closed()) co_return expected;
            timer.expires_after(std::chrono::microseconds(expected % 3 == 0 ? 0 : 50));
            co_await (rx.wait() || timer.async_wait(net::use_awaitable));
        }
    };
    EXPECT_EQ(test::run_on(ctx, consume(start_producer(2000, true)), std::chrono::seconds(60)), 2000);
}

}  // namespace
}  // namespace oskrel::session
