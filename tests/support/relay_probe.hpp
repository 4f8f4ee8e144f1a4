#pragma once
// What a running relay shows from outside: its gauges and Agents listing on
// the health endpoint, and its descriptors and memory in /proc. The fault
// tests and the soak command judge a relay by these alone.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oskrel::test {

/** The gauges that must read 0 once every client has gone, and the listing's counts. */
struct RelayGauges {
    std::uint64_t open_connections = 0;
    std::uint64_t active_agents = 0;
    std::uint64_t active_apps = 0;
    std::uint64_t queued_bytes = 0;
    std::uint64_t listed_agents = 0;  // "Active agents:" of /debug/connections
    std::uint64_t listed_apps = 0;    // "Active apps:"
    bool idle() const {
        return open_connections == 0 && active_agents == 0 && active_apps == 0 && queued_bytes == 0 &&
               listed_agents == 0 && listed_apps == 0;
    }
};

/** The body of GET `path` on the loopback health port (blocking); nullopt when there is no complete answer. */
std::optional<std::string> health_get(std::uint16_t health_port, std::string_view path);

/** The value of the unlabelled sample `name` in a metrics page. */
std::optional<std::uint64_t> metric_sample(std::string_view page, std::string_view name);

/** The gauges and the listing's counts; nullopt when either page is missing or incomplete. */
std::optional<RelayGauges> read_gauges(std::uint16_t health_port);

/**
 * Bytes on established loopback connections to `port` that its server has
 * not read yet: the receive queues of the sockets on `port`, and the send
 * queues of their peers (sent and not yet taken). 0 says the server has
 * read everything its clients sent; nullopt when the tables cannot be read.
 */
std::optional<std::uint64_t> unread_bytes(std::uint16_t port);

/** Entries of /proc/PID/fd; nullopt when the process is gone. */
std::optional<std::size_t> open_descriptors(pid_t pid);

/**
 * How many TCP sockets of the process listen (IPv4 and IPv6): its own
 * descriptors matched against the kernel's socket tables; nullopt when the
 * process is gone.
 */
std::optional<std::size_t> listening_sockets(pid_t pid);

/** A "Vm...:" line of /proc/PID/status in KiB (VmRSS now, VmHWM the peak so far). */
std::optional<std::uint64_t> status_kib(pid_t pid, std::string_view field);

/** What `wait_settled` found. */
struct Settled {
    bool reached = false;
    std::optional<RelayGauges> gauges;
    std::optional<std::size_t> descriptors;
};

/**
 * Polls (bounded by `timeout`) until the gauges read idle and the relay holds
 * `descriptors` descriptors (any number when not given): closing connections
 * linger for seconds by design (the relay drains what a client still sends
 * before it closes a socket).
 */
Settled wait_settled(std::uint16_t health_port, pid_t pid, std::optional<std::size_t> descriptors,
                     std::chrono::milliseconds timeout);

/**
 * The relay's descriptor count once it has stopped changing (three equal
 * reads 20 ms apart, at most a few seconds): a health request just answered
 * can still hold its socket for a moment.
 */
std::optional<std::size_t> steady_descriptors(pid_t pid);

/** "open=... agents=... apps=... queued=... listed=.../... fds=..." for failure messages and reports. */
std::string describe(const Settled& settled);

}  // namespace oskrel::test
