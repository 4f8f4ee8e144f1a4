/*
 * Drives the relay's per-client admission limiter. Each check either admits the caller and records
 * the current time under its key, or refuses without recording anything; a key is admitted only
 * while fewer than the configured number of its times are younger than the window. Time comes from
 * a FakeClock whose source() is handed to the limiter's constructor, so each test moves time by
 * hand and knows exactly which times have left the window. Further tests cover IPv6 addresses
 * grouped by a network prefix, dropping keys whose times have all expired, and threads sharing one
 * allowance.
 */
#include "signaling/rate_limiter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace oskrel::signaling {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using Clock = RateLimiter::Clock;

/** A hand-driven monotonic clock; copies share one time. */
class FakeClock {
public:
    Clock::time_point now() const { return *now_; }
    void advance(Clock::duration d) { *now_ += d; }
    // The returned function holds its own copy of the shared pointer. The limiter therefore sees
    // every advance made through any copy of the clock, and still reads a valid time if the
    // FakeClock goes first.
    RateLimiter::NowFn source() const {
        return [now = now_] { return *now; };
    }

private:
    std::shared_ptr<Clock::time_point> now_ =
        std::make_shared<Clock::time_point>(Clock::time_point{} + 1000h);
};

/** Calls `check` `n` times and returns how many were admitted. */
std::size_t admitted_of(RateLimiter& limiter, const boost::asio::ip::address& ip, std::size_t n) {
    std::size_t admitted = 0;
    for (std::size_t i = 0; i < n; ++i)
        admitted += limiter.check(ip) ? 1 : 0;
    return admitted;
}

const auto CLIENT = make_address("198.51.100.23");

// The admissions are one second apart and all still inside the window, so the refusal comes from
// the count. A different address still has its whole allowance.
TEST(RateLimiter, AdmitsTheMaximumThenRefuses) {
    FakeClock clock;
    RateLimiter limiter(clock.source());
    for (std::size_t i = 0; i < RATE_LIMIT_MAX; ++i) {
        EXPECT_TRUE(limiter.check(CLIENT)) << "attempt " << i + 1;
        clock.advance(1s);
    }
    EXPECT_FALSE(limiter.check(CLIENT));
    EXPECT_FALSE(limiter.check(CLIENT));
    EXPECT_TRUE(limiter.check(make_address("198.51.100.24")));
}

TEST(RateLimiter, TimeLeavesTheWindowAtExactlyItsLength) {
    FakeClock clock;
    RateLimiter limiter(clock.source());
    ASSERT_EQ(admitted_of(limiter, CLIENT, RATE_LIMIT_MAX), RATE_LIMIT_MAX);

    // One millisecond short of the window, even the first admission is still inside it, so the
    // call is refused.
    clock.advance(RATE_LIMIT_WINDOW - 1ms);
    EXPECT_FALSE(limiter.check(CLIENT));
    clock.advance(1ms);
    // All ten times are now exactly one window old: ten fresh admissions.
    EXPECT_EQ(admitted_of(limiter, CLIENT, RATE_LIMIT_MAX + 1), RATE_LIMIT_MAX);
}

TEST(RateLimiter, WindowSlidesOneAdmissionAtATime) {
    FakeClock clock;
    RateLimiter limiter(clock.source());
    const auto start = clock.now();
    for (std::size_t i = 0; i < RATE_LIMIT_MAX; ++i) {
        ASSERT_TRUE(limiter.check(CLIENT));
        clock.advance(1s);
    }
    // Admitted at start+0s .. start+9s; each second past the window frees one slot.
    for (int second = 0; second < 3; ++second) {
        // This moves to exactly start + window + second, the moment the admission made at start +
        // second reaches the window's age. That one slot frees, the new admission takes it, and
        // the next call finds none.
        clock.advance(start + RATE_LIMIT_WINDOW + std::chrono::seconds(second) - clock.now());
        EXPECT_TRUE(limiter.check(CLIENT)) << "second " << second;
        EXPECT_FALSE(limiter.check(CLIENT)) << "second " << second;
    }
}

TEST(RateLimiter, RefusalsAreNotRecorded) {
    FakeClock clock;
    RateLimiter limiter(clock.source());
    const auto start = clock.now();
    ASSERT_EQ(admitted_of(limiter, CLIENT, RATE_LIMIT_MAX), RATE_LIMIT_MAX);
    clock.advance(30s);
    // If these fifty refusals were recorded, they would still be inside the window when the
    // original admissions expire.
    EXPECT_EQ(admitted_of(limiter, CLIENT, 50), 0u);

    clock.advance(start + RATE_LIMIT_WINDOW - clock.now());
    // At start + window every admission has expired; the full allowance returns only because the
    // refusals left no times behind.
    EXPECT_EQ(admitted_of(limiter, CLIENT, RATE_LIMIT_MAX + 5), RATE_LIMIT_MAX);
}

// The ring that holds an address's times grows up to the configured limit
// while times expire in between; a plain list is the model it must match.
TEST(RateLimiter, AgreesWithAPlainListOfAdmissionsOverAnIrregularRun) {
    // The default limit and four others, ranging from a single admission per second to a thousand
    // every two seconds.
    const RateLimit limits[] = {{}, {1, std::chrono::seconds(1)}, {37, std::chrono::seconds(5)},
                                {3, std::chrono::seconds(60)}, {1000, std::chrono::seconds(2)}};
    for (const RateLimit& limit : limits) {
        SCOPED_TRACE(testing::Message() << limit.admissions << " per " << limit.window.count() << "s");
        FakeClock clock;
        RateLimiter limiter(clock.source(), limit);
        const std::vector<boost::asio::ip::address> clients = {
            make_address("192.0.2.1"), make_address("192.0.2.2"), make_address("2001:db8::7")};
        // Each client's admissions; the window is applied by counting.
        std::map<boost::asio::ip::address, std::vector<Clock::time_point>> admitted;
        // A fixed seed makes every run issue the same calls, so a reported call number can be
        // reproduced.
        std::mt19937 random(20240611);
        std::uniform_int_distribution<int> pick(0, static_cast<int>(clients.size()) - 1);
        // Mostly bursts, sometimes gaps up to a third of the window, sometimes exactly one window.
        std::discrete_distribution<int> gap_kind({60, 30, 5, 5});
        const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit.window).count();
        // For a one-second window, the random gaps run from 0 to 333 ms.
        std::uniform_int_distribution<long> millis(0, window_ms / 3);

        for (int call = 0; call < 20'000; ++call) {
            switch (gap_kind(random)) {
            case 0: break;
            case 1: clock.advance(std::chrono::milliseconds(millis(random))); break;
            case 2: clock.advance(limit.window); break;
            default: clock.advance(limit.window - 1ms); break;
            }
            const auto& ip = clients[static_cast<std::size_t>(pick(random))];
            auto& times = admitted[ip];
            // The model drops a time once its age reaches the window, the same boundary the
            // exact-length test pins down.
            std::erase_if(times, [&](Clock::time_point t) { return clock.now() - t >= limit.window; });
            const bool expected = times.size() < limit.admissions;
            ASSERT_EQ(limiter.check(ip), expected) << "call " << call << " from " << ip;
            // Only admissions are recorded, matching the limiter's handling of refusals.
            if (expected)
                times.push_back(clock.now());
        }
    }
}

// An IPv4 address and its IPv4-mapped IPv6 form count as two clients, each with a full allowance,
// giving four entries for four addresses.
TEST(RateLimiter, AddressFamiliesAreSeparateClients) {
    FakeClock clock;
    RateLimiter limiter(clock.source());
    const std::vector<boost::asio::ip::address> clients = {
        make_address("192.0.2.1"),
        make_address("::ffff:192.0.2.1"),
        make_address("2001:db8::1"),
        make_address("192.0.2.2"),
    };
    for (const auto& ip : clients)
        EXPECT_EQ(admitted_of(limiter, ip, RATE_LIMIT_MAX), RATE_LIMIT_MAX) << ip;
    for (const auto& ip : clients)
        EXPECT_FALSE(limiter.check(ip)) << ip;
    EXPECT_EQ(limiter.entry_count(), clients.size());
}

TEST(RateLimiter, TheAddressesOfOneIpv6NetworkShareOneAllowance) {
    struct Case {
        const char* name;
        unsigned prefix;
        const char* other;      // an address tried once the first network's addresses are refused
        bool other_admitted;
    };
    const Case cases[] = {
        {"/64: another /64", 64, "2001:db8:1:3::1", true},
        {"/64: the same /64", 64, "2001:db8:1:2:ffff:ffff:ffff:ffff", false},
        {"/48: another /64 of the same /48", 48, "2001:db8:1:3::1", false},
        {"/48: another /48", 48, "2001:db8:2::1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        // With prefix 64, the hex hosts 2001:db8:1:2::1 onward all fall in one /64 and share one
        // allowance. With prefix 48, the wider 2001:db8:1::/48 also covers 2001:db8:1:3::1.
        RateLimiter limiter(clock.source(), RateLimit{}, c.prefix);
        // One address after another from 2001:db8:1:2::/64, as a host picking new ones at will.
        std::size_t admitted = 0;
        for (unsigned host = 1; host <= 3 * RATE_LIMIT_MAX; ++host)
            admitted += limiter.check(make_address(fmt::format("2001:db8:1:2::{:x}", host))) ? 1 : 0;
        EXPECT_EQ(admitted, RATE_LIMIT_MAX);
        EXPECT_EQ(limiter.check(make_address(c.other)), c.other_admitted);
        // A refused address from the same network adds no entry, while an admitted one from
        // another network adds a second.
        EXPECT_EQ(limiter.entry_count(), c.other_admitted ? 2u : 1u);
    }
    // Each address its own client: a prefix of 128, and IPv4 always.
    FakeClock clock;
    // With prefix 128, every distinct IPv6 host is admitted on its first call, as is every
    // distinct IPv4 host.
    RateLimiter whole(clock.source(), RateLimit{}, 128);
    for (unsigned host = 1; host <= 3 * RATE_LIMIT_MAX; ++host) {
        EXPECT_TRUE(whole.check(make_address(fmt::format("2001:db8:1:2::{:x}", host)))) << host;
        EXPECT_TRUE(whole.check(make_address(fmt::format("198.51.100.{}", host)))) << host;
    }
}

TEST(RateLimiter, ForgetsAddressesWhoseTimesHaveAllExpired) {
    FakeClock clock;
    RateLimiter limiter(clock.source());
    // i / 256 and i % 256 give a thousand distinct addresses; for example, i = 300 gives
    // 10.0.1.44.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(limiter.check(make_address("10.0." + std::to_string(i / 256) + "." +
                                               std::to_string(i % 256))));
    ASSERT_EQ(limiter.entry_count(), 1000u);

    clock.advance(RATE_LIMIT_WINDOW);
    // A full window on, every recorded time has expired. This single check admits CLIENT and also
    // removes the thousand stale keys, leaving one entry.
    EXPECT_TRUE(limiter.check(CLIENT));
    EXPECT_EQ(limiter.entry_count(), 1u);
}

TEST(RateLimiter, ForgettingNeverRestoresAnAllowance) {
    FakeClock clock;
    RateLimiter limiter(clock.source());
    const auto passer_by = make_address("10.9.8.7");
    ASSERT_TRUE(limiter.check(passer_by));
    clock.advance(RATE_LIMIT_WINDOW / 2);
    ASSERT_EQ(admitted_of(limiter, CLIENT, RATE_LIMIT_MAX), RATE_LIMIT_MAX);

    // Far enough on for the passer-by to be forgotten, not for the client's times to expire.
    clock.advance(RATE_LIMIT_WINDOW / 2);
    // The passer-by's only time is now one window old, while the client's are half a window old.
    // The client stays refused and is kept; the passer-by is removed, giving one entry, and is
    // then admitted afresh.
    EXPECT_FALSE(limiter.check(CLIENT));
    EXPECT_EQ(limiter.entry_count(), 1u);
    EXPECT_TRUE(limiter.check(passer_by));
}

TEST(RateLimiter, ConcurrentCallersShareOneAllowance) {
    FakeClock clock;
    RateLimiter limiter(clock.source());
    constexpr int threads = 8;
    constexpr int calls_per_thread = 200;
    std::atomic<std::size_t> admitted{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < calls_per_thread; ++i)
                if (limiter.check(CLIENT))
                    admitted.fetch_add(1, std::memory_order_relaxed);
        });
    for (auto& worker : workers)
        worker.join();
    // Eight threads make 1600 calls on a frozen clock and exactly the maximum are admitted, so no
    // two callers both take the same free slot; join orders the relaxed increments before this
    // load.
    EXPECT_EQ(admitted.load(), RATE_LIMIT_MAX);
}

TEST(RateLimiter, DefaultClockAdmitsAtFirst) {
    RateLimiter limiter;
    // With the real clock, this many back-to-back calls are expected to land inside one window, so
    // one of them is refused.
    EXPECT_EQ(admitted_of(limiter, CLIENT, RATE_LIMIT_MAX + 1), RATE_LIMIT_MAX);
}

}  // namespace
}  // namespace oskrel::signaling
