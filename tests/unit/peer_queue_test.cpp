#include "session/peer_queue.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <thread>
#include <vector>

namespace oskrel::session {
namespace {

namespace net = boost::asio;

constexpr std::string_view FULL_LINE = "Peer queue full (cap=64) — dropping peer";

TEST(PeerQueue, HoldsSixtyFourWaitingMessagesAndRefusesTheNext) {
    test::LogCapture log;
    net::io_context ctx;
    auto [tx, rx] = create_peer_queue();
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
    Counter refusals;
    const QueueBudget budget{.per_queue_bytes = 100, .total_bytes = 150, .queued = &queued, .refusals = &refusals};
    auto [a_tx, a_rx] = create_peer_queue(budget);
    auto [b_tx, b_rx] = create_peer_queue(budget);

    // One queue: exactly up to its own limit, then refused like a full queue.
    ASSERT_TRUE(try_send_to_peer(a_tx, PeerMessage::binary(std::string(60, 'a'))));
    ASSERT_TRUE(try_send_to_peer(a_tx, PeerMessage::text(std::string(40, 'b'))));
    EXPECT_EQ(try_send_to_peer(a_tx, PeerMessage::text("c")).outcome, Pushed::Outcome::queue_full);
    EXPECT_EQ(log.count("Peer queue full (100 bytes waiting, 1 more refused, max 100) — dropping peer"), 1u);
    EXPECT_EQ(queued.get(), 100u);
    EXPECT_EQ(refusals.get(), 0u);

    // The process-wide budget: queue B has room of its own, the process has 50 bytes left.
    EXPECT_EQ(try_send_to_peer(b_tx, PeerMessage::binary(std::string(51, 'd'))).outcome, Pushed::Outcome::budget_full);
    EXPECT_EQ(log.count("Queue budget full (100 of 150 bytes queued, 51 more refused) — dropping peer"), 1u);
    EXPECT_EQ(refusals.get(), 1u);
    ASSERT_TRUE(try_send_to_peer(b_tx, PeerMessage::binary(std::string(50, 'e'))));
    EXPECT_EQ(queued.get(), 150u);
    // Neither refusal said "cap=64": neither queue held that many.
    EXPECT_EQ(log.count(FULL_LINE), 0u);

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

TEST(PeerQueue, NoticesReachAQueueThatDataHasFilled) {
    test::LogCapture log;
    net::io_context ctx;
    Gauge queued;
    const QueueBudget budget{.per_queue_bytes = 10, .total_bytes = 10, .queued = &queued};
    auto [tx, rx] = create_peer_queue(budget);
    // Filled by count with empty messages, and by bytes, at once.
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::binary(std::string(10, 'x'))));
    for (std::size_t i = 1; i < PEER_QUEUE_CAPACITY; ++i) ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::binary("")));
    ASSERT_FALSE(try_send_to_peer(tx, PeerMessage::text("data")));

    // The relay's own texts have room that data cannot take, outside the byte limits.
    const std::string gone = R"({"type":"peer_gone"})";
    for (std::size_t i = 0; i < NOTICE_ROOM; ++i) ASSERT_TRUE(send_notice(tx, PeerMessage::text(gone))) << i;
    EXPECT_EQ(queued.get(), 10 + NOTICE_ROOM * gone.size());
    EXPECT_FALSE(try_send_to_peer(tx, PeerMessage::binary("")));
    // A receiver that has not taken that many notices either is not waited for.
    EXPECT_FALSE(send_notice(tx, PeerMessage::text(gone)));
    EXPECT_EQ(log.count("Peer queue full of notices (80) — notice dropped"), 1u);

    // In order, after the data; and they give their bytes back like data.
    for (std::size_t i = 0; i < PEER_QUEUE_CAPACITY; ++i) ASSERT_EQ(rx.try_receive()->kind, PeerMessage::Kind::Binary);
    for (std::size_t i = 0; i < NOTICE_ROOM; ++i) ASSERT_EQ(rx.try_receive()->payload, gone);
    EXPECT_EQ(queued.get(), 0u);

    // Only a closed queue refuses a notice outright.
    { [[maybe_unused]] auto closed = std::move(rx); }
    EXPECT_FALSE(send_notice(tx, PeerMessage::text(gone)));
}

TEST(QueueBudget, LargeHoldersLeaveTheLastQuarterToSmallOnes) {
    constexpr std::uint64_t MIB = 1 << 20;
    struct Case {
        const char* name;
        std::uint64_t level;  // already taken
        std::uint64_t take;
        std::uint64_t held;   // by the taker afterwards
        bool taken;
    };
    // A budget of 8 MiB: large holders (over 1 MiB) stop at 6 MiB.
    const Case cases[] = {
        {"small holder up to the whole budget", 7 * MIB, MIB, MIB, true},
        {"small holder past it", 7 * MIB, MIB + 1, MIB, false},
        {"large holder up to three quarters", 5 * MIB, MIB, 2 * MIB, true},
        {"large holder past three quarters", 5 * MIB, MIB + 1, 2 * MIB + 1, false},
        {"a holder that grows past 1 MiB counts as large", 6 * MIB, 1, MIB + 1, false},
        {"exactly 1 MiB is still small", 6 * MIB, 1, MIB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gauge queued;
        ASSERT_TRUE(queued.try_add(c.level, UINT64_MAX));
        const QueueBudget budget{.total_bytes = 8 * MIB, .queued = &queued};
        EXPECT_EQ(budget.take(c.take, c.held), c.taken);
        EXPECT_EQ(queued.get(), c.level + (c.taken ? c.take : 0));
    }
}

TEST(QueueBudget, ClientAddressesPastTheirShareAreLargeTogether) {
    constexpr std::uint64_t MIB = 1 << 20;
    struct Case {
        const char* name;
        std::uint64_t total;
        std::uint64_t level;        // already taken, by everyone
        std::uint64_t client_held;  // of that, by the taker's client address
        std::uint64_t take;         // by a small holder
        bool taken;
    };
    // Share: max(1 MiB, total / 8). 64 MiB: 8 MiB; 4 MiB: 1 MiB.
    const Case cases[] = {
        {"small holder of a client within its share, into the last quarter", 64 * MIB, 60 * MIB, 7 * MIB, MIB, true},
        {"small holder of a client past its share, into the last quarter", 64 * MIB, 48 * MIB, 8 * MIB, 1, false},
        {"small holder of a client past its share, below three quarters", 64 * MIB, 40 * MIB, 20 * MIB, MIB, true},
        {"a take that carries the client past its share", 64 * MIB, 48 * MIB, 8 * MIB - 1, 2, false},
        {"a take that leaves the client exactly at its share", 64 * MIB, 48 * MIB, 8 * MIB - 1, 1, true},
        {"a small total still shares 1 MiB", 4 * MIB, 3 * MIB, MIB - 10, 10, true},
        {"a small total, past 1 MiB", 4 * MIB, 3 * MIB, MIB - 10, 11, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gauge queued;
        ASSERT_TRUE(queued.try_add(c.level, UINT64_MAX));
        ClientHoldings client;
        client.bytes = c.client_held;
        const QueueBudget budget{.total_bytes = c.total, .queued = &queued, .client = &client};
        EXPECT_EQ(budget.take(c.take, c.take), c.taken);
        EXPECT_EQ(queued.get(), c.level + (c.taken ? c.take : 0));
        EXPECT_EQ(client.bytes.load(), c.client_held + (c.taken ? c.take : 0));
        if (c.taken) {
            budget.give(c.take);
            EXPECT_EQ(queued.get(), c.level);
            EXPECT_EQ(client.bytes.load(), c.client_held);
        }
    }
}

TEST(PeerQueue, QueuedBytesAndNoticesCountForTheClientUntilWritten) {
    Gauge queued;
    ClientHoldings client;
    auto [tx, rx] = create_peer_queue({.total_bytes = 64 << 20, .queued = &queued, .client = &client});
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::binary(std::string(1000, 'b'))));
    ASSERT_TRUE(send_notice(tx, PeerMessage::text(R"({"type":"peer_gone"})")));
    EXPECT_EQ(client.bytes.load(), 1000u + 20u);
    EXPECT_EQ(queued.get(), 1020u);
    ASSERT_TRUE(rx.try_receive());
    EXPECT_EQ(client.bytes.load(), 20u);
    { [[maybe_unused]] auto gone = std::move(rx); }
    EXPECT_EQ(client.bytes.load(), 0u);
    EXPECT_EQ(queued.get(), 0u);
}

TEST(PeerQueue, DefaultByteLimitTakesTheLargestMessage) {
    net::io_context ctx;
    auto [tx, rx] = create_peer_queue();
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::binary(std::string(64u << 20, 'x'))));
    EXPECT_TRUE(try_send_to_peer(tx, PeerMessage::text(R"({"type":"peer_gone"})")));
    EXPECT_FALSE(try_send_to_peer(tx, PeerMessage::binary(std::string(1u << 20, 'y'))));
}

TEST(PeerQueue, ReleasingTheLastSenderClosesAfterTheQueuedMessages) {
    net::io_context ctx;
    auto [tx, rx] = create_peer_queue();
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
    auto [tx, rx] = create_peer_queue();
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
        auto [tx, rx] = create_peer_queue();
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

/**
 * Drains its queue in batches on the context's thread, as a connection
 * does: take everything, check the order, finish the batch, arm, and stop
 * once the queue has closed.
 */
class BatchConsumer final : public QueueWaker, public std::enable_shared_from_this<BatchConsumer> {
public:
    explicit BatchConsumer(PeerReceiver rx) : rx_(std::move(rx)) {}

    void start(net::io_context& ctx) {
        rx_.set_waker(ctx.get_executor(), weak_from_this());
        net::post(ctx, [self = shared_from_this()] { self->on_queue(); });
    }

    void on_queue() override {
        for (;;) {
            std::vector<PeerMessage> batch;
            rx_.take_batch(batch);
            for (const auto& m : batch) {
                if (m.payload != std::to_string(received_)) return done_.set_value(-1);
                ++received_;
            }
            ++wake_ups_;
            rx_.finish_batch();
            if (rx_.closed()) return done_.set_value(received_);
            if (rx_.arm()) return;
        }
    }

    std::future<int> result() { return done_.get_future(); }
    int wake_ups() const { return wake_ups_; }

private:
    PeerReceiver rx_;
    int received_ = 0;
    int wake_ups_ = 0;
    std::promise<int> done_;
};

TEST_F(ThreadedQueue, BatchesFromAnotherThreadArriveInOrderAndEndOnClose) {
    for (const bool pauses : {false, true}) {
        SCOPED_TRACE(pauses ? "producer pauses" : "producer floods");
        auto consumer = std::make_shared<BatchConsumer>(start_producer(5000, pauses));
        auto result = consumer->result();
        consumer->start(ctx);
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(result.get(), 5000);
        producer.join();
    }
}

TEST(PeerQueue, ABatchCountsAgainstTheLimitsUntilItIsFinished) {
    test::LogCapture log;
    Gauge queued;
    auto [tx, rx] = create_peer_queue({.per_queue_bytes = 1000, .total_bytes = 10000, .queued = &queued});
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::binary(std::string(10, 'x'))));
    std::vector<PeerMessage> batch;
    rx.take_batch(batch);
    ASSERT_EQ(batch.size(), 64u);
    EXPECT_EQ(queued.get(), 640u);
    // The message being written is free; the other 63 still hold their places.
    EXPECT_TRUE(try_send_to_peer(tx, PeerMessage::binary("y")));
    EXPECT_FALSE(try_send_to_peer(tx, PeerMessage::binary("z")));
    // And their bytes: 641 held, so 359 more may come in, not 360.
    rx.finish_batch();
    EXPECT_EQ(queued.get(), 1u);
    EXPECT_TRUE(try_send_to_peer(tx, PeerMessage::binary(std::string(999, 'b'))));
    EXPECT_FALSE(try_send_to_peer(tx, PeerMessage::binary("c")));
    batch.clear();
    rx.take_batch(batch);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].payload, "y");
    EXPECT_EQ(batch[1].payload.size(), 999u);
    // A receiver that goes mid-batch gives the batch's bytes back too.
    { [[maybe_unused]] auto gone = std::move(rx); }
    EXPECT_EQ(queued.get(), 0u);
}

TEST(PeerQueue, AnArmedQueueWakesOnceForABurstAndOnClose) {
    net::io_context ctx;
    struct Counter final : QueueWaker {
        void on_queue() override { ++calls; }
        int calls = 0;
    };
    auto counter = std::make_shared<Counter>();
    auto [tx, rx] = create_peer_queue();
    rx.set_waker(ctx.get_executor(), counter);
    std::optional<PeerSender> sender(std::move(tx));
    ASSERT_TRUE(rx.arm());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(try_send_to_peer(*sender, PeerMessage::text("m")));
    ctx.run();
    ctx.restart();
    EXPECT_EQ(counter->calls, 1);
    // Something is waiting: arming refuses, so the receiver looks itself.
    EXPECT_FALSE(rx.arm());
    std::vector<PeerMessage> batch;
    rx.take_batch(batch);
    rx.finish_batch();
    ASSERT_TRUE(rx.arm());
    sender.reset();
    ctx.run();
    EXPECT_EQ(counter->calls, 2);
    EXPECT_TRUE(rx.closed());
    EXPECT_FALSE(rx.arm());
}

}  // namespace
}  // namespace oskrel::session
