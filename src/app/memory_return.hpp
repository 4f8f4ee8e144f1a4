#pragma once
// When the relay gives freed heap pages back to the system.

#include <cstdint>

namespace oskrel {

/** Connections that must have ended since memory was last given back before a shrink counts. */
inline constexpr std::uint64_t TRIM_AFTER_DEPARTURES = 1000;

/**
 * Decides, from the connection gauges sampled now and then, when freed
 * memory should go back to the system: once the relay has shrunk to half of
 * its peak since the last time and many connections have ended meanwhile,
 * and whenever it falls idle after any traffic. A crowd that came and went,
 * at once or over hours of churn, then does not keep the relay at its peak
 * size for good, while steady load never acts, since it neither halves nor
 * empties.
 */
class MemoryReturnRule {
public:
    /**
     * Whether to give memory back now, given the connections accepted so
     * far and those open; read `accepted` first, so that a connection
     * accepted in between counts as open and not as ended. A yes starts
     * the next round.
     */
    bool due(std::uint64_t accepted, std::uint64_t open) noexcept;

private:
    std::uint64_t peak_ = 0;
    std::uint64_t ended_at_last_return_ = 0;
};

}  // namespace oskrel
