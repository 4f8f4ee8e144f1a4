#include "app/config.hpp"

#include "session/peer_queue.hpp"

#include <gtest/gtest.h>

namespace oskrel {
namespace {

TEST(QueueLimits, PositiveByteCountsOrAStartUpError) {
    struct Case {
        const char* per_queue;
        const char* total;
        std::optional<std::uint64_t> per_queue_bytes;  // nullopt: refused
        const char* error = "";
    };
    const Case cases[] = {
        {"1048576", "2000000000", 1048576},
        {"1", "1", 1},
        {"0", nullptr, std::nullopt, "invalid RELAY_QUEUE_MAX_BYTES value \"0\": expected a positive number of bytes"},
        {"64M", nullptr, std::nullopt, "invalid RELAY_QUEUE_MAX_BYTES value \"64M\": expected a positive number of bytes"},
        {"", nullptr, std::nullopt, "invalid RELAY_QUEUE_MAX_BYTES value \"\": expected a positive number of bytes"},
        {nullptr, "-5", std::nullopt, "invalid RELAY_QUEUE_BUDGET_BYTES value \"-5\": expected a positive number of bytes"},
        {nullptr, "99999999999999999999", std::nullopt,
         "invalid RELAY_QUEUE_BUDGET_BYTES value \"99999999999999999999\": expected a positive number of bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.per_queue ? c.per_queue : "(unset)");
        const auto limits = read_queue_limits(c.per_queue, c.total);
        if (!c.per_queue_bytes) {
            ASSERT_FALSE(limits);
            EXPECT_EQ(limits.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(limits);
        EXPECT_EQ(limits->per_queue_bytes, *c.per_queue_bytes);
    }
}

TEST(QueueLimits, UnsetMeansOneLargestMessagePerQueueAndAShareOfMemory) {
    const auto limits = read_queue_limits(nullptr, nullptr);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->per_queue_bytes, session::PEER_QUEUE_MAX_BYTES);
    EXPECT_GE(limits->per_queue_bytes, 64u << 20);
    // Enough for a few largest messages, yet far below the address space.
    EXPECT_GE(limits->total_bytes, 128u << 20);
    EXPECT_LT(limits->total_bytes, 1ull << 44);
}

}  // namespace
}  // namespace oskrel
