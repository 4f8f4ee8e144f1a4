#pragma once
// A process-wide bound on the log lines that clients can make the relay
// write at will: by connecting, by failing their handshake, by being
// refused. A per-connection cap (`LineCap`) cannot bound these, since each
// connection writes them once and a client opens as many as it likes.

#include "base/logging.hpp"
#include "signaling/client_ip.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace oskrel::signaling {

/** The kinds of line a client triggers by connecting or misbehaving. */
enum class ClientLine : std::uint8_t {
    new_connection,   // "New connection from {}"
    handshake_error,  // "Connection {} error: {}"
    rate_limited,     // "Rate limit exceeded for client {} via {} ..."
    bad_first_message,  // a first message that is not a handshake, or a protocol error before it
    intake_full,      // "Too many connections in handshake ..."
    timed_out,        // no first message, or a message not finished, in time; or silent too long
    connections_full,  // "Too many connections from client ..."
};
inline constexpr std::size_t CLIENT_LINE_KINDS = 7;

/** How often one kind may be logged within one window. */
struct LineAllowance {
    std::string_view what;  // names the kind in the summary
    log::Level level;
    std::uint32_t per_address;
    std::uint32_t total;  // addresses' further lines and loopback peers' together; as many first lines again
};

/** The allowance of each kind, in `ClientLine` order. */
extern const std::array<LineAllowance, CLIENT_LINE_KINDS> CLIENT_LINE_ALLOWANCES;

/** The window the allowances count in; a summary follows each window that suppressed lines. */
inline constexpr std::chrono::seconds LINE_BUDGET_WINDOW{10};

/**
 * Decides which client-triggered lines are written. Within each window of
 * `LINE_BUDGET_WINDOW`, the first lines of a kind from one address are
 * logged up to the kind's per-address allowance. An address's first line
 * is taken from a pool of `total` first lines, its further ones from the
 * shared `total`: so a few addresses' repeated lines (or a local proxy's)
 * cannot suppress another client's first one; only `total` other addresses
 * with a line of their own in the same window can. The rest are counted and
 * told in one summary per kind and window. So the first of each kind always
 * appears exactly as it would without the budget, and a flood costs at most
 * twice the total.
 *
 * An address is counted as its client (`client_identity`: an IPv6 address
 * as its network of `ipv6_prefix` bits). Loopback peers are a local proxy
 * that many clients come through; they are bounded by the total only.
 *
 * All members may be called from any thread; one short lock per call.
 */
class LineBudget {
public:
    using Clock = std::chrono::steady_clock;

    /** One window's suppressed lines of one kind. */
    struct Summary {
        ClientLine line;
        std::uint64_t suppressed;
    };

    explicit LineBudget(unsigned ipv6_prefix = IPV6_CLIENT_PREFIX) noexcept : ipv6_prefix_(ipv6_prefix) {}

    /** Whether this occurrence of `line`, from `address`, is to be logged. */
    bool admit(ClientLine line, const boost::asio::ip::address& address, Clock::time_point now = Clock::now());

    /** The summaries of every window that has ended since the last call, and ends them. */
    std::vector<Summary> take_summaries(Clock::time_point now = Clock::now());

private:
    struct Window {
        Clock::time_point end{};
        std::uint32_t logged = 0;  // from the shared total
        std::uint32_t firsts = 0;  // addresses' first lines
        std::uint64_t suppressed = 0;
        std::unordered_map<boost::asio::ip::address, std::uint32_t> per_address;
    };

    /** Ends `window` if its time is up, keeping what it suppressed for the next summary. */
    void roll(std::size_t kind, Clock::time_point now);

    const unsigned ipv6_prefix_;
    std::mutex mutex_;
    std::array<Window, CLIENT_LINE_KINDS> windows_;
    std::array<std::uint64_t, CLIENT_LINE_KINDS> unreported_{};
};

/**
 * Logs one client-triggered line at its kind's level (target signaling)
 * when the level is enabled and `budget` admits it; formats nothing
 * otherwise.
 */
template <class... Args>
void log_client_line(LineBudget& budget, ClientLine line, const boost::asio::ip::address& address,
                     fmt::format_string<Args...> format, Args&&... args) {
    const log::Level level = CLIENT_LINE_ALLOWANCES[static_cast<std::size_t>(line)].level;
    if (!log::enabled(level, log::Target::signaling) || !budget.admit(line, address)) return;
    log::emit(level, log::Target::signaling, format, std::forward<Args>(args)...);
}

/** Writes one summary line: "Suppressed 1234 'Connection … error' lines in the last 10s". */
void log_summary(const LineBudget::Summary& summary);

}  // namespace oskrel::signaling
