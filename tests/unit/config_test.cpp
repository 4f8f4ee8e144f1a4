/*
 * Table tests for the readers that turn raw environment text into start-up settings, plus the CPU
 * quota parser. Each reader takes the raw C string, with nullptr standing for an unset variable,
 * and returns a result that either holds the value or an error whose message names the variable
 * and quotes the value. Many rows compare the whole message, so any change to the wording must be
 * made here too. Unset values fall back to defaults that the tests pin down, such as 128
 * connections per address, 10/60 for the rate limit and a /64 prefix.
 */
#include "app/config.hpp"

#include "base/runtime.hpp"
#include "session/peer_queue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace oskrel {
namespace {

// Zero, a unit suffix, empty text, a minus sign and a number too large for 64 bits are all refused
// with the same wording. The message names whichever variable was bad, and a row whose per-queue
// value is null tests only the total.
TEST(QueueLimits, PositiveByteCountsOrAStartUpError) {
    struct Case {
        const char* per_queue;
        const char* total;
        // nullopt marks rows where the whole call must fail. In every other row only the per-queue
        // bound is compared.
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

// With both variables unset, the per-queue bound equals PEER_QUEUE_MAX_BYTES and is at least 64
// MiB. The total is only bracketed, from 128 MiB up to just under 2^44 bytes (16 TiB), so its
// exact value can vary between machines.
TEST(QueueLimits, UnsetMeansOneLargestMessagePerQueueAndAShareOfMemory) {
    const auto limits = read_queue_limits(nullptr, nullptr);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->per_queue_bytes, session::PEER_QUEUE_MAX_BYTES);
    EXPECT_GE(limits->per_queue_bytes, 64u << 20);
    // Enough for a few largest messages, yet far below the address space.
    EXPECT_GE(limits->total_bytes, 128u << 20);
    EXPECT_LT(limits->total_bytes, 1ull << 44);
}

// An unset value takes the default that is passed in, ten seconds here. Zero is a value of its
// own. A value above a day is clamped rather than refused, so 99999999 gives 86400. Empty,
// negative, fractional and suffixed text is refused.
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
        // The variable name is an argument, and it is the name the error message quotes.
        const auto timeout = read_client_timeout(INTAKE_TIMEOUT_VAR, c.value, seconds(10));
        if (!c.expected) {
            ASSERT_FALSE(timeout);
            // Every refused row has a non-null value, which this string concatenation relies on.
            EXPECT_EQ(timeout.error().message, std::string("invalid RELAY_INTAKE_TIMEOUT_SECONDS value \"") + c.value +
                                                   "\": expected a whole number of seconds");
            continue;
        }
        ASSERT_TRUE(timeout);
        EXPECT_EQ(*timeout, *c.expected);
    }
}

// Unset gives 0, which stands for the automatic count. An explicit count must be positive, leading
// whitespace is not skipped, and 1025 is already too many. Only the start of the message is
// checked.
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

TEST(MaxConnectionsPerIp, WholeNumberWithZeroForNoneOrAStartUpError) {
    struct Case {
        const char* value;
        std::optional<std::size_t> expected;  // nullopt: refused
    };
    // Unset gives 128 and zero means no bound. 1'000'000 is accepted and one more is refused.
    // Signs, words and leading spaces are refused.
    const Case cases[] = {
        {nullptr, 128},         {"0", 0},         {"1", 1},          {"1000000", 1'000'000}, {"1000001", std::nullopt},
        {"", std::nullopt},     {"-1", std::nullopt}, {"ten", std::nullopt}, {" 8", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const auto most = read_max_connections_per_ip(c.value);
        if (!c.expected) {
            ASSERT_FALSE(most);
            EXPECT_TRUE(most.error().message.starts_with(
                fmt::format("invalid RELAY_MAX_CONNECTIONS_PER_IP value \"{}\": ", c.value)))
                << most.error().message;
            continue;
        }
        ASSERT_TRUE(most) << most.error().message;
        EXPECT_EQ(*most, *c.expected);
    }
}

// The text is a quota followed by a period, and the count is the quota divided by the period,
// rounded up. So 150000 over 100000 gives 2, and 50000 over 100000 gives 1. "max", a zero quota,
// empty text and unparsable text all give nullopt, and the trailing newline is optional.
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
    // usable_cpus reads the real machine, so only its lower bound of one is checked.
    EXPECT_GE(usable_cpus(), 1u);
}

// The form is admissions/seconds, and unset gives 10/60. "0" on its own turns limiting off.
// Admissions may run from 1 to 1000 and the window from 1 to 86400 seconds. A missing half, a unit
// suffix or leading whitespace is refused.
TEST(RateLimitSetting, CountPerSecondsOrZeroForNone) {
    using std::chrono::seconds;
    struct Case {
        const char* value;
        bool valid;
        // The outer result says whether the text parsed, and this inner optional says whether any
        // limit applies.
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
        // A valid "0" must give a successful result that holds an empty optional, not an error.
        ASSERT_EQ(limit->has_value(), c.limit.has_value());
        if (!c.limit) continue;
        EXPECT_EQ((*limit)->admissions, c.limit->first);
        EXPECT_EQ((*limit)->window, c.limit->second);
    }
}

// Unset gives 64, and any whole number from 1 to 128 inclusive is accepted. Trailing spaces, a
// leading slash, a sign and a number past 64 bits are refused with the exact wording checked
// below.
TEST(Ipv6PrefixSetting, BitsFromOneTo128) {
    struct Case {
        const char* value;
        std::optional<unsigned> bits;  // nullopt: refused
    };
    const Case cases[] = {
        {nullptr, 64}, {"64", 64}, {"1", 1}, {"48", 48}, {"128", 128},
        {"0", std::nullopt}, {"129", std::nullopt}, {"", std::nullopt}, {"/64", std::nullopt},
        {"64 ", std::nullopt}, {"-1", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const auto bits = read_ipv6_prefix(c.value);
        ASSERT_EQ(bool(bits), c.bits.has_value()) << (bits ? "" : bits.error().message);
        if (bits) {
            EXPECT_EQ(*bits, *c.bits);
            continue;
        }
        EXPECT_EQ(bits.error().message,
                  fmt::format("invalid RELAY_IPV6_PREFIX value \"{}\": expected a whole number from 1 to 128", c.value));
    }
}

TEST(MetricsAgentTokensSetting, OnOrOff) {
    EXPECT_EQ(read_metrics_agent_tokens(nullptr).value(), true);
    EXPECT_EQ(read_metrics_agent_tokens("on").value(), true);
    EXPECT_EQ(read_metrics_agent_tokens("off").value(), false);
    // Only the exact lower-case words are accepted, so "OFF", "yes", "0" and empty text fail.
    for (const char* bad : {"", "yes", "OFF", "0"}) EXPECT_FALSE(read_metrics_agent_tokens(bad)) << bad;
    // An empty list means any origin, as unset does.
    EXPECT_FALSE(read_allowed_origins("").value());
    EXPECT_FALSE(read_allowed_origins(nullptr).value());
}

// Without a URL, or with an empty one, clustering is off and the node and replica values are never
// validated, which is why "bad.name" and "9" pass. With a URL, a given node name of up to 32
// characters is kept as it is. When no node is given, a valid name ending in "-" and the process
// id is made up. Replicas default to 1.
TEST(ClusterSettings, OffWithoutAUrlOtherwiseANamedNodeAndItsReplicas) {
    const std::string pid_suffix = fmt::format("-{}", getpid());
    const std::string node32(32, 'n');
    struct Case {
        const char* url;
        const char* node;
        const char* replicas;
        bool on;
        int expected_replicas = 1;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false},
        {"", nullptr, nullptr, false},
        // Without a URL the other variables are not looked at.
        {"", "bad.name", "9", false},
        {"nats://user:secret@h1:4222,nats://h2:4222", "node-1", "3", true, 3},
        {"tls://h:4222", nullptr, nullptr, true},
        {"nats://h:4222", node32.c_str(), "5", true, 5},
        {"nats://h:4222", "n", "1", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url ? c.url : "(unset)");
        const auto settings = read_cluster_settings(c.url, c.node, c.replicas);
        ASSERT_TRUE(settings) << settings.error().message;
        ASSERT_EQ(settings->has_value(), c.on);
        if (!c.on) continue;
        const cluster::ClusterSettings& s = **settings;
        // The credentials are what the node connects with: only logs drop them.
        EXPECT_EQ(s.nats_url, c.url);
        if (c.node) {
            EXPECT_EQ(s.node, c.node);
        } else {
            EXPECT_TRUE(cluster::valid_node_name(s.node)) << s.node;
            EXPECT_TRUE(s.node.ends_with(pid_suffix)) << s.node;
        }
        EXPECT_EQ(s.replicas, c.expected_replicas);
    }
}

// The user and password before "@" are stripped from the quoted URL, even when the scheme is
// wrong, when no scheme is given, or when the "@" sits in the first of several comma-separated
// URLs. Node names take 1 to 32 letters, digits, underscores or hyphens. Replicas take 1 to 5,
// with no whitespace or sign.
TEST(ClusterSettings, RefusedValuesNameTheirVariableAndNeverShowAPassword) {
    const std::string node33(33, 'n');
    struct Case {
        const char* url;
        const char* node;
        const char* replicas;
        std::string error;
    };
    const Case cases[] = {
        {"http://user:hunter2@h:4222", "n", nullptr,
         "invalid RELAY_CLUSTER_NATS_URL value \"http://h:4222\": expected nats://host:port"},
        {"user:hunter2@h:4222", "n", nullptr,
         "invalid RELAY_CLUSTER_NATS_URL value \"h:4222\": expected nats://host:port"},
        {"hunter2@h:4222,nats://h2:4222", nullptr, nullptr,
         "invalid RELAY_CLUSTER_NATS_URL value \"h:4222,nats://h2:4222\": expected nats://host:port"},
        {"nats://user:hunter2@h:4222", "", nullptr,
         "invalid RELAY_CLUSTER_NODE value \"\": expected 1 to 32 of A-Z, a-z, 0-9, _ and -"},
        {"nats://user:hunter2@h:4222", "node.1", nullptr,
         "invalid RELAY_CLUSTER_NODE value \"node.1\": expected 1 to 32 of A-Z, a-z, 0-9, _ and -"},
        {"nats://h:4222", node33.c_str(), nullptr,
         "invalid RELAY_CLUSTER_NODE value \"" + node33 + "\": expected 1 to 32 of A-Z, a-z, 0-9, _ and -"},
        {"nats://user:hunter2@h:4222", "n", "0", "invalid RELAY_CLUSTER_REPLICAS value \"0\": expected 1 to 5"},
        {"nats://h:4222", "n", "6", "invalid RELAY_CLUSTER_REPLICAS value \"6\": expected 1 to 5"},
        {"nats://h:4222", "n", "x", "invalid RELAY_CLUSTER_REPLICAS value \"x\": expected 1 to 5"},
        {"nats://h:4222", "n", "", "invalid RELAY_CLUSTER_REPLICAS value \"\": expected 1 to 5"},
        {"nats://h:4222", "n", "3 ", "invalid RELAY_CLUSTER_REPLICAS value \"3 \": expected 1 to 5"},
        {"nats://h:4222", "n", "-1", "invalid RELAY_CLUSTER_REPLICAS value \"-1\": expected 1 to 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto settings = read_cluster_settings(c.url, c.node, c.replicas);
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().message, c.error);
        // A plain search for the password text in the message, on top of the exact comparison
        // above.
        EXPECT_EQ(settings.error().message.find("hunter2"), std::string::npos);
    }
}

}  // namespace
}  // namespace oskrel
