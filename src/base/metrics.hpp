#pragma once
// Process-wide counters and their Prometheus text exposition.

#include "base/process_stats.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oskrel {

/** One monotonically growing counter; updates are single relaxed atomic adds. */
class Counter {
public:
    void inc() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
    void add(std::uint64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

/** A level that goes up and down; updates are relaxed atomics. */
class Gauge {
public:
    void inc() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
    void dec() noexcept { value_.fetch_sub(1, std::memory_order_relaxed); }
    void add(std::uint64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    /** Adds `n` unless the level would pass `limit`; false, and unchanged, then. */
    bool try_add(std::uint64_t n, std::uint64_t limit) noexcept {
        std::uint64_t level = value_.load(std::memory_order_relaxed);
        do {
            if (n > limit || level > limit - n) return false;
        } while (!value_.compare_exchange_weak(level, level + n, std::memory_order_relaxed));
        return true;
    }
    void sub(std::uint64_t n) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
    /** For a level one owner reads elsewhere and reports whole. */
    void set(std::uint64_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
    std::uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

/**
 * The bounds on what one client may hold or take. Each time one stops a
 * connection or a message it counts in `relay_limit_hits_total`, labelled
 * with `limit_label`.
 */
enum class Limit : std::uint8_t {
    intake_per_address,     // a connection refused: its address has too many in the handshake
    intake_total,           // the oldest connection in the handshake closed to make room
    intake_timeout,         // the TLS handshake and the upgrade request took too long
    first_message_timeout,  // no first message in time after the upgrade
    message_timeout,        // a frame or message took too long to arrive
    idle_timeout,           // nothing at all came from the client for too long
    queue_budget,           // the process-wide byte budget refused a message
    connections_per_address,  // an upgrade refused: its client address holds as many connections as it may
    draining_total,           // the oldest lingering connection closed at once to make room
};
inline constexpr std::size_t LIMIT_COUNT = 9;

/** The `limit` label value of `limit`, e.g. "intake_timeout". */
std::string_view limit_label(Limit limit) noexcept;

/**
 * Why a connection ended before its upgrade, counted in
 * `relay_handshake_failures_total` under its `reason` label.
 */
enum class HandshakeFailure : std::uint8_t {
    tls,            // the TLS handshake failed (not TLS, no shared version or cipher, an alert)
    closed,         // the client ended the connection before the request was complete
    timeout,        // the TLS handshake and request took longer than the intake limit
    evicted,        // closed to make room: too many connections in the handshake
    not_websocket,  // an HTTP request, but not a WebSocket upgrade (a plain GET, a probe)
    malformed,      // not HTTP, or a request with a body or bytes after its head
    origin,         // an Origin that is not on the allowed list (answered 403)
    io,             // a socket error
    budget,         // the queue budget could not hold more of the request head
};
inline constexpr std::size_t HANDSHAKE_FAILURE_COUNT = 9;

/**
 * The relay's seven counters, its open-connections gauge, the level of
 * queued bytes and the hits of each limit. Shared by every task through a shared_ptr;
 * any thread updates any counter without a lock. Counters that different
 * threads hammer sit on their own cache lines.
 */
struct MetricsRegistry {
    alignas(64) Counter relay_connections_total;
    alignas(64) Counter relay_handshakes_total;
    alignas(64) Counter relay_bytes_forwarded_total;
    Counter relay_p2p_signal_frames_total;  // updated together with the bytes
    alignas(64) Counter relay_rate_limit_hits_total;
    Counter relay_errors_total;
    alignas(64) Counter relay_idle_ping_sent_total;
    alignas(64) Gauge relay_queued_bytes;  // every connection's queue and unfinished message, together
    /** Accepted and not yet closed, whatever the phase (TLS, upgrade, signaling). */
    alignas(64) Gauge relay_open_connections;
    alignas(64) std::array<Counter, LIMIT_COUNT> relay_limit_hits;
    std::array<Counter, HANDSHAKE_FAILURE_COUNT> relay_handshake_failures;

    Counter& limit_hits(Limit limit) noexcept { return relay_limit_hits[static_cast<std::size_t>(limit)]; }
    Counter& handshake_failures(HandshakeFailure failure) noexcept {
        return relay_handshake_failures[static_cast<std::size_t>(failure)];
    }
};

/**
 * The exposition text (format 0.0.4): the seven counters and two gauges, a
 * `relay_agent_token` sample per key prefix when there is any (its value
 * the number of Agents whose keys begin with it), then the queued
 * bytes, the hits of each limit and the failed handshakes by reason. The counts and
 * prefixes come from one snapshot of the session store; no lock is taken here.
 */
std::string render_metrics(const MetricsRegistry& metrics, std::size_t agent_count,
                           std::size_t app_count, std::span<const std::string> agent_key_prefixes);

/**
 * The families that follow `render_metrics` on the metrics page: the
 * standard process collector's (left out when `process` is nullopt), the
 * open-connections gauge and `relay_build_info{version="..."} 1`.
 */
std::string render_process_metrics(const MetricsRegistry& metrics, const std::optional<ProcessStats>& process,
                                   std::string_view version);

}  // namespace oskrel
