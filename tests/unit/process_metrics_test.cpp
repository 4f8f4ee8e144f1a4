// The process collector's families, the open-connections gauge and the
// build info, appended after the relay's own families.

#include "base/metrics.hpp"
#include "base/process_stats.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <vector>

namespace oskrel {
namespace {

// A real /proc/<pid>/stat line with a command name that holds ") (" and spaces.
const std::string STAT_LINE =
    "4242 (relay ) (x) R 1 4242 4242 0 -1 4194560 1032 0 0 0 250 130 0 0 20 0 3 0 987654 "
    "123456789 2048 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";

// Fields are counted from the last ')', so a command name holding ') (' and spaces cannot shift
// them. After that parenthesis, R is field 3, and fields 14, 15, 22, 23 and 24 hold 250, 130,
// 987654, 123456789 and 2048. Counting from the first ')' would make '(x)' field 3 and move every
// later field by one.
TEST(ProcStat, FieldsAreCountedFromTheLastParenthesis) {
    const auto stat = parse_proc_stat(STAT_LINE);
    ASSERT_TRUE(stat);
    EXPECT_EQ(*stat, (ProcStat{.user_ticks = 250, .system_ticks = 130, .start_ticks = 987654,
                               .virtual_bytes = 123456789, .resident_pages = 2048}));
}

// Each text must give no result at all rather than a partial one: empty text, no parenthesis, text
// cut off just before the resident size, a non-digit inside the user ticks, and a negative system
// tick count.
TEST(ProcStat, DamagedTextIsRefused) {
    const std::vector<std::string> damaged = {
        "",
        "4242 relay R 1",                                      // no parenthesis
        STAT_LINE.substr(0, STAT_LINE.find(" 2048 ")),        // ends before the resident set size
        "4242 (relay) R 1 4242 4242 0 -1 4194560 1032 0 0 0 2x0 130 0 0 20 0 3 0 987654 123456789 2048\n",
        "4242 (relay) R 1 4242 4242 0 -1 4194560 1032 0 0 0 250 -130 0 0 20 0 3 0 987654 123456789 2048\n",
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_proc_stat(text));
    }
}

// The boot time comes only from a line whose key is exactly btime, with or without a trailing
// newline. A longer key such as xbtime is not matched, and a non-numeric value gives nothing.
TEST(ProcStat, BootTimeIsTheBtimeLine) {
    EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1765780000\nprocesses 9\n"), 1765780000u);
    EXPECT_EQ(parse_boot_time("btime 12"), 12u);
    EXPECT_FALSE(parse_boot_time("cpu 1\nxbtime 5\n"));
    EXPECT_FALSE(parse_boot_time("btime soon\n"));
}

TEST(ProcStat, KernelUnitsBecomeSecondsAndBytes) {
    const ProcStat stat{.user_ticks = 250, .system_ticks = 130, .start_ticks = 987654,
                        .virtual_bytes = 123456789, .resident_pages = 2048};
    // The expectations fix the arguments as ticks per second, page size, boot time, open
    // descriptors and descriptor limit. CPU time is (250 + 130) / 100 = 3.8 s, resident memory is
    // 2048 pages of 4096 bytes, and the start is the boot time plus 987654 / 100 = 9876.54 s.
    const ProcessStats p = to_process_stats(stat, 100, 4096, 1765780000, 17, 1024);
    EXPECT_DOUBLE_EQ(p.cpu_seconds, 3.8);
    EXPECT_EQ(p.resident_memory_bytes, 2048u * 4096u);
    EXPECT_EQ(p.virtual_memory_bytes, 123456789u);
    EXPECT_EQ(p.open_fds, 17u);
    EXPECT_EQ(p.max_fds, 1024u);
    EXPECT_DOUBLE_EQ(p.start_time_seconds, 1765780000 + 9876.54);
}

TEST(ProcessStatsOfThisProcess, FollowOpenedDescriptorsAndTheLimit) {
    const auto before = read_process_stats();
    ASSERT_TRUE(before);
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const auto after = read_process_stats();
    // The five descriptors are closed before the second result is asserted, so a failed assertion
    // cannot leave them open.
    for (const int fd : fds) ::close(fd);
    ASSERT_TRUE(after);
    // Exactly five more, so nothing else in the process may open or close a descriptor between the
    // two reads.
    EXPECT_EQ(after->open_fds, before->open_fds + 5);

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The reported limit is the soft limit, rlim_cur.
    EXPECT_EQ(after->max_fds, limit.rlim_cur);
    // Started within the last day, in the past; resident no larger than virtual.
    const double now = static_cast<double>(std::time(nullptr));
    // One second of slack, because std::time truncates to whole seconds while the start time keeps
    // a fraction.
    EXPECT_LE(after->start_time_seconds, now + 1);
    EXPECT_GT(after->start_time_seconds, now - 86400);
    EXPECT_GT(after->resident_memory_bytes, 0u);
    EXPECT_LE(after->resident_memory_bytes, after->virtual_memory_bytes);
    EXPECT_GE(after->cpu_seconds, before->cpu_seconds);
}

TEST(ProcessMetrics, ExactTextAfterTheRelayFamilies) {
    MetricsRegistry m;
    // Three increments and one decrement leave the gauge at 2.
    m.relay_open_connections.inc();
    m.relay_open_connections.inc();
    m.relay_open_connections.inc();
    m.relay_open_connections.dec();
    const ProcessStats p{.cpu_seconds = 3.8, .resident_memory_bytes = 8388608, .virtual_memory_bytes = 123456789,
                         .open_fds = 17, .max_fds = 1024, .start_time_seconds = 1765789876.54};
    // The process families come first, in alphabetical order of name, each with HELP and TYPE
    // lines. They are followed by the open-connections gauge and then the build info, which
    // carries the version as a label.
    EXPECT_EQ(render_process_metrics(m, p, "1.2.3"),
              "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
              "# TYPE process_cpu_seconds_total counter\n"
              "process_cpu_seconds_total 3.8\n"
              "# HELP process_max_fds Maximum number of open file descriptors.\n"
              "# TYPE process_max_fds gauge\n"
              "process_max_fds 1024\n"
              "# HELP process_open_fds Number of open file descriptors.\n"
              "# TYPE process_open_fds gauge\n"
              "process_open_fds 17\n"
              "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
              "# TYPE process_resident_memory_bytes gauge\n"
              "process_resident_memory_bytes 8388608\n"
              "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
              "# TYPE process_start_time_seconds gauge\n"
              "process_start_time_seconds 1765789876.54\n"
              "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
              "# TYPE process_virtual_memory_bytes gauge\n"
              "process_virtual_memory_bytes 123456789\n"
              "# HELP relay_open_connections Currently open client connections (accepted, not yet closed)\n"
              "# TYPE relay_open_connections gauge\n"
              "relay_open_connections 2\n"
              "# HELP relay_build_info Build information of the running relay\n"
              "# TYPE relay_build_info gauge\n"
              "relay_build_info{version=\"1.2.3\"} 1\n");
}

TEST(ProcessMetrics, WithoutProcFiguresOnlyTheRelayFamiliesRemain) {
    const MetricsRegistry m;
    // Without process figures, no process family is written at all, not even with zeros. The
    // quotes in the version are escaped as \" inside the label value.
    EXPECT_EQ(render_process_metrics(m, std::nullopt, "0.1.0-\"rc\""),
              "# HELP relay_open_connections Currently open client connections (accepted, not yet closed)\n"
              "# TYPE relay_open_connections gauge\n"
              "relay_open_connections 0\n"
              "# HELP relay_build_info Build information of the running relay\n"
              "# TYPE relay_build_info gauge\n"
              "relay_build_info{version=\"0.1.0-\\\"rc\\\"\"} 1\n");
}

}  // namespace
}  // namespace oskrel
