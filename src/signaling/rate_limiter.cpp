#include "signaling/rate_limiter.hpp"

#include <iterator>
#include <utility>

namespace oskrel::signaling {

static_assert(RATE_LIMIT_MAX <= UINT8_MAX, "Window counts admissions in one byte");

void RateLimiter::Window::expire(Clock::time_point now) noexcept {
    while (size > 0 && now - times[oldest] >= RATE_LIMIT_WINDOW) {
        oldest = static_cast<std::uint8_t>((oldest + 1) % RATE_LIMIT_MAX);
        --size;
    }
}

void RateLimiter::Window::record(Clock::time_point now) noexcept {
    times[(oldest + size) % RATE_LIMIT_MAX] = now;
    ++size;
}

RateLimiter::RateLimiter() : RateLimiter([] { return Clock::now(); }) {}

RateLimiter::RateLimiter(NowFn now) : now_(std::move(now)), last_sweep_(now_()) {}

bool RateLimiter::check(const boost::asio::ip::address& ip) {
    const std::lock_guard lock(mutex_);
    // Read under the lock so that times enter every window in order.
    const Clock::time_point now = now_();
    // A full pass once per window keeps the map to the addresses of the last
    // two windows while costing each call a constant share on average.
    if (now - last_sweep_ >= RATE_LIMIT_WINDOW)
        sweep(now);

    Window& window = windows_[ip];
    window.expire(now);
    if (window.size >= RATE_LIMIT_MAX)
        return false;
    window.record(now);
    return true;
}

std::size_t RateLimiter::entry_count() const {
    const std::lock_guard lock(mutex_);
    return windows_.size();
}

void RateLimiter::sweep(Clock::time_point now) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        it->second.expire(now);
        it = it->second.size == 0 ? windows_.erase(it) : std::next(it);
    }
    last_sweep_ = now;
}

}  // namespace oskrel::signaling
