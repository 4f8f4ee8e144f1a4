// The write side of a connection against a fake transport: whatever the
// transport takes per call, and however often it refuses, the bytes on the
// wire are the frames in order, the Close last.

#include "signaling/outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace oskrel::signaling {
namespace {

using session::PeerMessage;
using namespace std::chrono_literals;

std::string frame(std::uint8_t first, std::string_view payload) {
    std::string out(1, static_cast<char>(first));
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else {
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    return out.append(payload);
}

/**
 * A transport that takes at most `take` bytes per call and refuses every
 * `refuse_every`th call. With `sealed`, it behaves as TLS does: a refused
 * call has sealed a record of what it was offered, and the next call must
 * offer the same bytes again.
 */
class FakeSink {
public:
    explicit FakeSink(std::size_t take, int refuse_every = 0, bool sealed = false)
        : take(take), refuse_every(refuse_every), sealed(sealed) {}

    std::size_t take;
    int refuse_every;
    bool sealed;

    std::string wire;
    int calls = 0;
    std::string sealed_record;
    bool offered_other_bytes = false;

    ws::IoResult write(std::span<const iovec> pieces, std::size_t size) {
        std::string offered;
        for (const iovec& p : pieces) offered.append(static_cast<const char*>(p.iov_base), p.iov_len);
        EXPECT_EQ(offered.size(), size);
        const std::string head = offered.substr(0, take);
        if (sealed && !sealed_record.empty()) {
            if (head.substr(0, sealed_record.size()) != sealed_record) offered_other_bytes = true;
            sealed_record.clear();
        }
        if (refuse_every > 0 && ++calls % refuse_every == 0) {
            if (sealed) sealed_record = head;
            return ws::IoResult{0, ws::IoResult::Wait::write, {}};
        }
        wire += head;
        return ws::IoResult{head.size(), ws::IoResult::Wait::none, {}};
    }
};

/** Writes everything the outbox (and `queue`) holds through `sink`, as a connection's flush does. */
std::uint32_t write_all(Outbox& outbox, FakeSink& sink, session::PeerReceiver* queue) {
    std::uint32_t pings = 0;
    while (outbox.in_flight() || outbox.take_next(queue)) {
        const ws::IoResult result = outbox.write_to(sink);
        if (result.blocked()) continue;  // the connection would wait for writability here
        if (outbox.advance(result.bytes)) pings += outbox.finish(queue);
    }
    return pings;
}

class OutboxTest : public testing::Test {
protected:
    /** Own frames, a batch of queued messages and a Close: what it must put on the wire, in order. */
    std::string fill(Outbox& outbox, session::PeerSender& to_queue) {
        outbox.text(R"({"type":"matched"})");
        outbox.ping();
        outbox.pong("first");
        outbox.pong("latest");  // replaces the first answer
        const std::string big(300, 'b');
        EXPECT_TRUE(try_send_to_peer(to_queue, PeerMessage::text(R"({"type":"p2p_offer"})")));
        EXPECT_TRUE(try_send_to_peer(to_queue, PeerMessage::binary(big)));
        EXPECT_TRUE(try_send_to_peer(to_queue, PeerMessage::binary("")));
        outbox.close_after(CloseWith{1001, "bye"});
        return frame(0x81, R"({"type":"matched"})") + frame(0x89, "\x01") + frame(0x8A, "latest") +
               frame(0x81, R"({"type":"p2p_offer"})") + frame(0x82, big) + frame(0x82, "") +
               frame(0x88, std::string("\x03\xe9", 2) + "bye");
    }

    boost::asio::io_context ctx;  // the queue's wake-ups need an executor to post to; none are armed here
};

TEST_F(OutboxTest, PartialWritesAtEveryOffsetPutTheFramesInOrderWithTheCloseLast) {
    std::size_t total = 0;
    for (std::size_t take = 1;; ++take) {
        SCOPED_TRACE(take);
        auto [tx, rx] = session::create_peer_queue();
        Outbox outbox;
        const std::string expected = fill(outbox, tx);
        total = expected.size();
        FakeSink sink(take, 3);
        EXPECT_EQ(write_all(outbox, sink, &rx), 1u) << "one Ping went out";
        ASSERT_EQ(sink.wire, expected);
        EXPECT_FALSE(rx.try_receive()) << "the batch left the queue";
        if (take > total) break;
    }
    EXPECT_GT(total, 300u);
}

TEST_F(OutboxTest, ACloseQueuedDuringAWriteFollowsTheBatchStillInFlight) {
    auto [tx, rx] = session::create_peer_queue();
    Outbox outbox;
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::binary(std::string(100, 'x'))));
    ASSERT_TRUE(outbox.take_next(&rx));
    FakeSink sink(10);
    ASSERT_FALSE(outbox.advance(outbox.write_to(sink).bytes));
    // Queued while the batch is half out: it still goes after the batch, and after what came to the queue meanwhile.
    outbox.close_after(CloseWith{1000});
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::text("late")));
    write_all(outbox, sink, &rx);
    EXPECT_EQ(sink.wire, frame(0x82, std::string(100, 'x')) + frame(0x81, "late") + frame(0x88, "\x03\xe8"));
}

TEST_F(OutboxTest, TlsStyleRefusalsAreOfferedTheSameBytesAgain) {
    for (const std::size_t record : {1u, 7u, 16384u}) {
        SCOPED_TRACE(record);
        auto [tx, rx] = session::create_peer_queue();
        Outbox outbox;
        const std::string expected = fill(outbox, tx);
        FakeSink sink(record, 2, /*sealed=*/true);
        write_all(outbox, sink, &rx);
        EXPECT_FALSE(sink.offered_other_bytes);
        EXPECT_EQ(sink.wire, expected);
    }
}

TEST_F(OutboxTest, ABlockedWriteTimesOutFromItsFirstRefusalUntilItIsOut) {
    auto [tx, rx] = session::create_peer_queue();
    Outbox outbox;
    outbox.ping();
    ASSERT_TRUE(outbox.take_next(&rx));
    const auto t0 = Outbox::Clock::time_point{} + 1h;
    outbox.blocked(t0);
    outbox.blocked(t0 + 5s);  // a later refusal of the same write keeps the first moment
    EXPECT_FALSE(outbox.stalled(t0 + 10s - 1ns, 10s));
    EXPECT_TRUE(outbox.stalled(t0 + 10s, 10s));
    EXPECT_TRUE(outbox.in_flight_pings_only());
    FakeSink sink(100);
    ASSERT_TRUE(outbox.advance(outbox.write_to(sink).bytes));
    EXPECT_EQ(outbox.finish(&rx), 1u);
    EXPECT_FALSE(outbox.blocked_since()) << "the next write has its own clock";
    EXPECT_FALSE(outbox.stalled(t0 + 1h, 10s));
}

TEST_F(OutboxTest, APongAskedForDuringAWriteWaitsForTheNextOne) {
    Outbox outbox;
    outbox.pong("a");
    ASSERT_TRUE(outbox.take_next(nullptr));
    outbox.pong("b");
    outbox.pong("c");
    EXPECT_TRUE(outbox.owes_own_frames());
    FakeSink sink(1000);
    write_all(outbox, sink, nullptr);
    EXPECT_EQ(sink.wire, frame(0x8A, "a") + frame(0x8A, "c"));
    EXPECT_FALSE(outbox.owes_own_frames());
}

TEST_F(OutboxTest, DiscardingFreesEverythingAndTheBatchNoLongerCounts) {
    Gauge queued;
    auto [tx, rx] = session::create_peer_queue(session::QueueBudget{.queued = &queued});
    Outbox outbox;
    ASSERT_TRUE(try_send_to_peer(tx, PeerMessage::binary(std::string(1000, 'x'))));
    outbox.text("owed");
    ASSERT_TRUE(outbox.take_next(&rx));
    EXPECT_EQ(queued.get(), 1000u) << "a batch counts until it is written";
    outbox.discard();
    { [[maybe_unused]] auto gone = std::move(rx); }  // as a connection that gives up does
    EXPECT_EQ(queued.get(), 0u);
    EXPECT_FALSE(outbox.in_flight());
    EXPECT_FALSE(outbox.owes_own_frames());
    EXPECT_FALSE(outbox.take_next(nullptr));
}

}  // namespace
}  // namespace oskrel::signaling
