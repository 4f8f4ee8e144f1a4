#include "signaling/rate_limiter.hpp"

#include <iterator>
#include <utility>

namespace oskrel::signaling {

static_assert(RATE_LIMIT_MAX_ADMISSIONS <= UINT16_MAX, "Window counts admissions in two bytes");

void RateLimiter::Window::expire(Clock::time_point now, const RateLimit& limit) noexcept {
    // No slot is read while the window is empty, so a ring not yet allocated is never touched.
    const Clock::time_point* times = slots(limit);
    while (size > 0 && now - times[oldest] >= limit.window) {
        oldest = static_cast<std::uint16_t>((oldest + 1) % limit.admissions);
        --size;
    }
}

void RateLimiter::Window::record(Clock::time_point now, const RateLimit& limit) {
    if (limit.admissions > local.size() && !spilled) spilled = std::make_unique<Clock::time_point[]>(limit.admissions);
    slots(limit)[(oldest + size) % limit.admissions] = now;
    ++size;
}

RateLimiter::RateLimiter(RateLimit limit, unsigned ipv6_prefix)
    : RateLimiter([] { return Clock::now(); }, limit, ipv6_prefix) {}

RateLimiter::RateLimiter(NowFn now, RateLimit limit, unsigned ipv6_prefix)
    : now_(std::move(now)), limit_(limit), ipv6_prefix_(ipv6_prefix), last_sweep_(now_()) {}

bool RateLimiter::check(const boost::asio::ip::address& ip) {
    const std::lock_guard lock(mutex_);
    // Read under the lock so that times enter every window in order.
    const Clock::time_point now = now_();
    // A full pass once per window keeps the map to the addresses of the last
    // two windows while costing each call a constant share on average.
    if (now - last_sweep_ >= limit_.window)
        sweep(now);

    Window& window = windows_[client_identity(ip, ipv6_prefix_)];
    window.expire(now, limit_);
    if (window.size >= limit_.admissions)
        return false;
    window.record(now, limit_);
    return true;
}

std::size_t RateLimiter::entry_count() const {
    const std::lock_guard lock(mutex_);
    return windows_.size();
}

void RateLimiter::sweep(Clock::time_point now) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        it->second.expire(now, limit_);
        it = it->second.size == 0 ? windows_.erase(it) : std::next(it);
    }
    last_sweep_ = now;
}

}  // namespace oskrel::signaling
