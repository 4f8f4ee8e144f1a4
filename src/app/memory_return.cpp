/*
 * Each sample updates the peak of open connections and compares the departures since the last
 * return with that peak.
 */
#include "app/memory_return.hpp"

#include <algorithm>

namespace oskrel {

bool MemoryReturnRule::due(std::uint64_t accepted, std::uint64_t open) noexcept {
    // `min` keeps `ended` at 0 rather than wrapping when `open` exceeds `accepted`.
    const std::uint64_t ended = accepted - std::min(open, accepted);
    peak_ = std::max(peak_, open);
    const bool shrunk = ended >= ended_at_last_return_ + TRIM_AFTER_DEPARTURES && open <= peak_ / 2;
    const bool fell_idle = open == 0 && ended > ended_at_last_return_;
    if (!shrunk && !fell_idle) return false;
    peak_ = open;
    ended_at_last_return_ = ended;
    return true;
}

}  // namespace oskrel
