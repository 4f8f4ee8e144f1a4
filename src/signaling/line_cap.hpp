#pragma once
// A budget for log lines that one client can trigger as often as it likes.

#include <cstddef>
#include <cstdint>

namespace oskrel::signaling {

/** Times one connection logs the same client-triggered line before it is suppressed. */
inline constexpr std::size_t REPEATED_LINE_LIMIT = 10;

/**
 * Counts the occurrences of one log line on one connection. The first
 * `limit` are logged as usual; the next one is replaced by a single notice
 * that the rest are suppressed; after that the line is not logged again on
 * this connection. A client that floods the relay with frames then costs
 * the log a bounded number of lines, however long it keeps going.
 * Belongs to one connection's handler; not thread-safe.
 */
class LineCap {
public:
    enum class Verdict : std::uint8_t { log, notice, suppress };

    explicit LineCap(std::size_t limit = REPEATED_LINE_LIMIT) noexcept : limit_(static_cast<std::uint32_t>(limit)) {}

    /** What to do about the next occurrence of the line. */
    Verdict next() noexcept {
        // `seen_` stops one past the limit: that occurrence was the notice.
        if (seen_ > limit_) return Verdict::suppress;
        return ++seen_ <= limit_ ? Verdict::log : Verdict::notice;
    }

    std::size_t limit() const noexcept { return limit_; }

private:
    // Narrow: every connection carries a few of these for its whole life.
    std::uint32_t limit_;
    std::uint32_t seen_ = 0;
};

}  // namespace oskrel::signaling
