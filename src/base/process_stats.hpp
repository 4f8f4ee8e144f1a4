#pragma once
// What the process itself costs, as the standard Prometheus process
// collector reports it, read from /proc and getrlimit on every scrape.

#include <cstdint>
#include <optional>
#include <string_view>

namespace oskrel {

/** The fields of /proc/<pid>/stat that the process metrics need, in kernel units. */
struct ProcStat {
    std::uint64_t user_ticks = 0;    // utime, clock ticks
    std::uint64_t system_ticks = 0;  // stime, clock ticks
    std::uint64_t start_ticks = 0;   // starttime, clock ticks after boot
    std::uint64_t virtual_bytes = 0;
    std::uint64_t resident_pages = 0;
    bool operator==(const ProcStat&) const = default;
};

/**
 * Reads /proc/<pid>/stat text. The command name may hold spaces and
 * parentheses, so fields are counted from the last ')'. nullopt when the
 * text is cut short or a field is not a number.
 */
std::optional<ProcStat> parse_proc_stat(std::string_view text);

/** The "btime" line of /proc/stat: boot time in seconds since the epoch. */
std::optional<std::uint64_t> parse_boot_time(std::string_view text);

/** The process collector's values in its units (seconds, bytes, counts). */
struct ProcessStats {
    double cpu_seconds = 0;
    std::uint64_t resident_memory_bytes = 0;
    std::uint64_t virtual_memory_bytes = 0;
    std::uint64_t open_fds = 0;
    std::uint64_t max_fds = 0;  // the soft RLIMIT_NOFILE
    double start_time_seconds = 0;
};

/** Converts kernel units with the system's tick rate, page size and boot time. */
ProcessStats to_process_stats(const ProcStat& stat, std::uint64_t ticks_per_second, std::uint64_t page_size,
                              std::uint64_t boot_time, std::uint64_t open_fds, std::uint64_t max_fds);

/** This process's figures now; nullopt when /proc cannot be read. Thread-safe. */
std::optional<ProcessStats> read_process_stats();

}  // namespace oskrel
