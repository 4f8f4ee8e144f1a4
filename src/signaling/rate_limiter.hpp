#pragma once
// The per-client-IP limit on new signaling connections.

#include "signaling/client_ip.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace oskrel::signaling {

/** Admissions one client IP may have within one window, unless configured otherwise. */
inline constexpr std::size_t RATE_LIMIT_MAX = 10;
/** The sliding window the admissions are counted in, unless configured otherwise. */
inline constexpr std::chrono::seconds RATE_LIMIT_WINDOW{60};
/**
 * The most admissions a window may be configured to hold: each client IP
 * keeps one time per admission, so this bounds an address's memory.
 */
inline constexpr std::size_t RATE_LIMIT_MAX_ADMISSIONS = 1000;

/** How many connections one client IP may open within how long. */
struct RateLimit {
    std::uint32_t admissions = RATE_LIMIT_MAX;
    std::chrono::seconds window = RATE_LIMIT_WINDOW;
};

/**
 * Admits at most `limit.admissions` connections per client within any
 * `limit.window`, by a monotonic clock. A client is its address as
 * `client_identity` counts it: an IPv4 address, or the IPv6 network of
 * `ipv6_prefix` bits, since one host has a whole /64 to pick addresses
 * from. One process-wide instance is shared by every connection task; all
 * members may be called from any thread.
 */
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    /** The source of "now"; must never go backwards. */
    using NowFn = std::function<Clock::time_point()>;

    /** An empty limiter on the steady clock. */
    explicit RateLimiter(RateLimit limit = {}, unsigned ipv6_prefix = IPV6_CLIENT_PREFIX);
    /** An empty limiter reading `now`, for tests that drive time by hand. */
    explicit RateLimiter(NowFn now, RateLimit limit = {}, unsigned ipv6_prefix = IPV6_CLIENT_PREFIX);

    const RateLimit& limit() const noexcept { return limit_; }

    /**
     * Whether a new connection from `ip` (counted under its client identity) is admitted. Times at least one
     * window old no longer count; an admission is recorded, a refusal is
     * not. Takes an internal lock for the duration of the call only.
     */
    bool check(const boost::asio::ip::address& ip);

    /**
     * How many client identities the limiter holds. An IP whose admissions have
     * all aged out is forgotten within one further window, so the count
     * stays bounded by the addresses seen recently.
     */
    std::size_t entry_count() const;

private:
    /**
     * One IP's admission times, oldest first, in a ring of `admissions`
     * slots: in place up to the default limit, so that an address costs no
     * allocation of its own, and allocated once beyond it.
     */
    struct Window {
        std::array<Clock::time_point, RATE_LIMIT_MAX> local;
        std::unique_ptr<Clock::time_point[]> spilled;
        std::uint16_t oldest = 0;
        std::uint16_t size = 0;

        Clock::time_point* slots(const RateLimit& limit) noexcept {
            return limit.admissions <= local.size() ? local.data() : spilled.get();
        }
        void expire(Clock::time_point now, const RateLimit& limit) noexcept;
        void record(Clock::time_point now, const RateLimit& limit);
    };

    void sweep(Clock::time_point now);

    NowFn now_;
    RateLimit limit_;
    unsigned ipv6_prefix_;
    mutable std::mutex mutex_;
    std::unordered_map<boost::asio::ip::address, Window> windows_;
    Clock::time_point last_sweep_;
};

}  // namespace oskrel::signaling
