#include "app/config.hpp"

#include "base/runtime.hpp"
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

TEST(ClientTimeout, WholeSecondsWithZeroForNoneOrAStartUpError) {
    using std::chrono::seconds;
    struct Case {
        const char* value;
        std::optional<seconds> expected;  // nullopt: refused
    };
    const Case cases[] = {
        {nullptr, seconds(10)}, {"0", seconds(0)},       {"3", seconds(3)},  {"99999999", seconds(86400)},
        {"", std::nullopt},     {"-1", std::nullopt},    {"1.5", std::nullopt}, {"10s", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const auto timeout = read_client_timeout(INTAKE_TIMEOUT_VAR, c.value, seconds(10));
        if (!c.expected) {
            ASSERT_FALSE(timeout);
            EXPECT_EQ(timeout.error().message, std::string("invalid RELAY_INTAKE_TIMEOUT_SECONDS value \"") + c.value +
                                                   "\": expected a whole number of seconds");
            continue;
        }
        ASSERT_TRUE(timeout);
        EXPECT_EQ(*timeout, *c.expected);
    }
}

TEST(WorkerCount, UnsetMeansAutomaticOtherwiseAPositiveBoundedNumber) {
    EXPECT_EQ(read_worker_count(nullptr).value(), 0u);
    EXPECT_EQ(read_worker_count("3").value(), 3u);
    for (const char* bad : {"0", "-1", "two", "1025", " 2"}) {
        SCOPED_TRACE(bad);
        const auto workers = read_worker_count(bad);
        ASSERT_FALSE(workers);
        EXPECT_TRUE(workers.error().message.starts_with(std::string("invalid RELAY_WORKERS value \"") + bad + "\""))
            << workers.error().message;
    }
}

TEST(UsableCpus, CgroupQuotaRoundsUpAndNoQuotaMeansNone) {
    struct Case {
        const char* text;
        std::optional<std::size_t> cpus;
    };
    const Case cases[] = {
        {"max 100000\n", std::nullopt}, {"150000 100000\n", 2}, {"100000 100000", 1},
        {"50000 100000\n", 1},          {"400000 100000\n", 4}, {"", std::nullopt},
        {"0 100000", std::nullopt},      {"garbage", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cpus_from_quota(c.text), c.cpus);
    }
    EXPECT_GE(usable_cpus(), 1u);
}

TEST(RateLimitSetting, CountPerSecondsOrZeroForNone) {
    using std::chrono::seconds;
    struct Case {
        const char* value;
        bool valid;
        std::optional<std::pair<std::uint32_t, seconds>> limit;  // nullopt when valid: no limit
    };
    const Case cases[] = {
        {nullptr, true, std::pair{10u, seconds(60)}},
        {"10/60", true, std::pair{10u, seconds(60)}},
        {"1/1", true, std::pair{1u, seconds(1)}},
        {"1000/86400", true, std::pair{1000u, seconds(86400)}},
        {"0", true, std::nullopt},
        {"", false, {}}, {"10", false, {}}, {"10/", false, {}}, {"/60", false, {}}, {"0/60", false, {}},
        {"10/0", false, {}}, {"1001/60", false, {}}, {"10/86401", false, {}}, {"-1/60", false, {}},
        {"10/60s", false, {}}, {" 10/60", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const auto limit = read_rate_limit(c.value);
        ASSERT_EQ(bool(limit), c.valid) << (limit ? "" : limit.error().message);
        if (!c.valid) {
            EXPECT_TRUE(limit.error().message.starts_with("invalid RELAY_RATE_LIMIT value")) << limit.error().message;
            continue;
        }
        ASSERT_EQ(limit->has_value(), c.limit.has_value());
        if (!c.limit) continue;
        EXPECT_EQ((*limit)->admissions, c.limit->first);
        EXPECT_EQ((*limit)->window, c.limit->second);
    }
}

TEST(MetricsAgentTokensSetting, OnOrOff) {
    EXPECT_EQ(read_metrics_agent_tokens(nullptr).value(), true);
    EXPECT_EQ(read_metrics_agent_tokens("on").value(), true);
    EXPECT_EQ(read_metrics_agent_tokens("off").value(), false);
    for (const char* bad : {"", "yes", "OFF", "0"}) EXPECT_FALSE(read_metrics_agent_tokens(bad)) << bad;
    // An empty list means any origin, as unset does.
    EXPECT_FALSE(read_allowed_origins("").value());
    EXPECT_FALSE(read_allowed_origins(nullptr).value());
}

}  // namespace
}  // namespace oskrel
