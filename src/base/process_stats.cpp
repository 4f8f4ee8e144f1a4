/*
 * Gathers the process collector's figures on Linux from /proc/self/stat, the btime line of
 * /proc/stat, the entries of /proc/self/fd, sysconf and the soft RLIMIT_NOFILE. read_process_stats
 * reads each source, hands the two texts to parse_proc_stat and parse_boot_time, and converts the
 * raw kernel units with to_process_stats only when every source succeeded. The parsers and the
 * converter work on plain text and numbers, so they can run on fixed inputs without /proc. Any
 * failed read or parse gives nullopt for the whole set, never partial figures.
 */
#include "base/process_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

namespace oskrel {
namespace {

// 1-based field numbers of proc(5), counting the pid as 1 and the command as 2.
constexpr int UTIME_FIELD = 14;
constexpr int STIME_FIELD = 15;
constexpr int STARTTIME_FIELD = 22;
constexpr int VSIZE_FIELD = 23;
constexpr int RSS_FIELD = 24;

// Accepts only a whole word of decimal digits: "42" gives 42, while "", "4x", "-1" and a value
// above 2^64-1 give nullopt.
std::optional<std::uint64_t> to_number(std::string_view word) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc{} || end != word.data() + word.size() || word.empty()) return std::nullopt;
    return value;
}

/** The whole of a small /proc file; nullopt when it cannot be read. */
std::optional<std::string> read_small_file(const char* path) {
    // O_CLOEXEC keeps the descriptor from passing into a program started with exec.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    // Reads until end of file, since one read need not return the whole text; a read interrupted
    // by a signal is retried, and any other error drops the text.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

std::optional<std::uint64_t> count_open_fds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Every name not starting with a dot is one open descriptor; this skips "." and "..".
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    // The last ')' ends the command name, so a name such as "a) b" cannot shift the field count.
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    text.remove_prefix(close + 1);
    ProcStat stat;
    // The word right after ')' is field 3, the state letter; starting at 2 lets the increment
    // before the switch give each word its number.
    int field = 2;
    // Stops once field 24 (rss) is stored; anything after it is ignored, and a text that ends
    // earlier gives nullopt.
    while (field < RSS_FIELD) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
        if (text.empty()) return std::nullopt;
        const std::size_t end = std::min(text.find_first_of(" \n"), text.size());
        const std::string_view word = text.substr(0, end);
        text.remove_prefix(end);
        ++field;
        std::uint64_t* target = nullptr;
        switch (field) {
            case UTIME_FIELD: target = &stat.user_ticks; break;
            case STIME_FIELD: target = &stat.system_ticks; break;
            case STARTTIME_FIELD: target = &stat.start_ticks; break;
            case VSIZE_FIELD: target = &stat.virtual_bytes; break;
            case RSS_FIELD: target = &stat.resident_pages; break;
            // Unwanted fields, the state letter included, are skipped unchecked, so only the five
            // stored fields must be numbers.
            default: continue;
        }
        const auto value = to_number(word);
        if (!value) return std::nullopt;
        *target = *value;
    }
    return stat;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
    constexpr std::string_view KEY = "btime ";
    std::size_t at = 0;
    while (at < text.size()) {
        // With no line feed left, find gives npos and the line runs to the end; at then passes the
        // size and the loop stops.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        // The rest of the line must be digits only: "btime 100" gives 100.
        if (line.starts_with(KEY)) return to_number(line.substr(KEY.size()));
        at = end + 1;
    }
    return std::nullopt;
}

ProcessStats to_process_stats(const ProcStat& stat, std::uint64_t ticks_per_second, std::uint64_t page_size,
                              std::uint64_t boot_time, std::uint64_t open_fds, std::uint64_t max_fds) {
    // With 100 ticks a second, user 150 and system 50 give 2.0 CPU seconds; start 250 ticks after
    // a boot time of 1000 gives 1002.5; 1000 resident pages of 4096 bytes give 4096000 bytes.
    const auto ticks = static_cast<double>(ticks_per_second);
    return ProcessStats{
        .cpu_seconds = static_cast<double>(stat.user_ticks + stat.system_ticks) / ticks,
        .resident_memory_bytes = stat.resident_pages * page_size,
        .virtual_memory_bytes = stat.virtual_bytes,
        .open_fds = open_fds,
        .max_fds = max_fds,
        .start_time_seconds = static_cast<double>(boot_time) + static_cast<double>(stat.start_ticks) / ticks,
    };
}

std::optional<ProcessStats> read_process_stats() {
    const auto stat_text = read_small_file("/proc/self/stat");
    const auto system_text = read_small_file("/proc/stat");
    if (!stat_text || !system_text) return std::nullopt;
    const auto stat = parse_proc_stat(*stat_text);
    const auto boot_time = parse_boot_time(*system_text);
    const auto open_fds = count_open_fds();
    // sysconf gives -1 when it cannot tell; the check below rejects that and zero, so
    // to_process_stats never divides by zero ticks.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    rlimit limit{};
    // getrlimit sits last in the chain, so it runs only when every earlier value was read.
    if (!stat || !boot_time || !open_fds || ticks <= 0 || page_size <= 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    return to_process_stats(*stat, static_cast<std::uint64_t>(ticks), static_cast<std::uint64_t>(page_size), *boot_time,
                            *open_fds, static_cast<std::uint64_t>(limit.rlim_cur));
}

}  // namespace oskrel
