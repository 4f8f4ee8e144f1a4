/*
 * Tests the process-wide logger from filter text to the written line. parse_filter turns a filter
 * string into directives, an optional message pattern and warnings, and limit_for picks a level
 * per target. install puts a filter, a colour choice and a sink in place, after which the LOG_*
 * macros decide per record whether to format and write it. Formatting is checked against exact
 * text and colour resolution against environment tables. init_logging is run end to end with real
 * environment variables and captured standard error. The fixture reinstalls an info filter after
 * each test because this state is shared by the whole process.
 */
#include "base/logging.hpp"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace oskrel::log {

// Readable failure output for the tables below.
void PrintTo(Level level, std::ostream* os) {
    // The level's value is used as the index, so this array must list names in the same order as
    // Level's enumerators.
    constexpr std::array<const char*, 6> NAMES{"off", "error", "warn", "info", "debug", "trace"};
    *os << NAMES[static_cast<std::size_t>(level)];
}

// Prints a bare directive as <bare> and a named one in quotes, followed by its level, for example
// 'oskrel_relay'=debug.
void PrintTo(const Directive& directive, std::ostream* os) {
    *os << (directive.name ? "'" + *directive.name + "'" : std::string("<bare>")) << '=';
    PrintTo(directive.limit, os);
}

namespace {

// Builders for expected directive lists. A bare directive has no name and gives the level for
// targets that no named directive covers.
Directive bare(Level limit) { return {std::nullopt, limit}; }
Directive named(std::string name, Level limit) { return {std::move(name), limit}; }

/** Collects every line handed to the sink, from any thread. */
struct Capture {
    std::mutex mutex;
    std::vector<std::string> lines;

    // The returned sink holds a pointer to this Capture, so records must stop reaching it before
    // the Capture is destroyed.
    Sink sink() {
        return [this](std::string_view line) {
            // Sinks can be called from several threads at once, as in the concurrency test, so
            // appends are serialized.
            const std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
};

/** Every test leaves the process-wide logger as an unconfigured process has it. */
class LoggingTest : public ::testing::Test {
protected:
    void TearDown() override { install(parse_filter("info").filter, false); }
};

// Returns the message boost::regex gives when a pattern fails to compile in perl mode, so expected
// warnings follow the library's own wording. It throws if the pattern compiles, because such a row
// would test nothing.
std::string boost_regex_error(const char* pattern) {
    try {
        boost::regex compiled(pattern, boost::regex::perl);
    } catch (const boost::regex_error& e) {
        return e.what();
    }
    throw std::logic_error("test pattern unexpectedly compiles");
}

TEST(FilterParsing, DirectivesPatternAndWarnings) {
    using enum Level;
    struct Case {
        const char* filter;
        std::vector<Directive> directives;
        bool pattern;
        std::vector<std::string> warnings;
    };
    // An empty filter means error only, and level words ignore case. A name with no '=' or an
    // empty level gets trace. Whitespace, including U+3000 and U+00A0, and empty comma entries are
    // skipped. A later bare level or a repeated name replaces the earlier one, and named
    // directives are reordered. Invalid entries are dropped with a warning. When no directive
    // remains, the result is a bare error.
    const Case cases[] = {
        {"info", {bare(info)}, false, {}},
        {"", {bare(error)}, false, {}},
        {"debug", {bare(debug)}, false, {}},
        {"INFO", {bare(info)}, false, {}},
        {"TrAcE", {bare(trace)}, false, {}},
        {"off", {bare(off)}, false, {}},
        {"warn,oskrel_relay=debug", {bare(warn), named("oskrel_relay", debug)}, false, {}},
        {"oskrel_relay::session=debug", {named("oskrel_relay::session", debug)}, false, {}},
        {"oskrel_relay::session=debug,oskrel_relay=WARN",
         {named("oskrel_relay", warn), named("oskrel_relay::session", debug)}, false, {}},
        {"oskrel_relay", {named("oskrel_relay", trace)}, false, {}},
        {"name=", {named("name", trace)}, false, {}},
        {"name=  ", {named("name", trace)}, false, {}},
        {"oskrel_relay=\tdebug ", {named("oskrel_relay", debug)}, false, {}},
        {" ,, \u3000debug ,\t,\u00a0oskrel_relay=warn\u3000,", {bare(debug), named("oskrel_relay", warn)},
         false, {}},
        {"info,oskrel_relay=warn,debug,oskrel_relay=trace",
         {bare(debug), named("oskrel_relay", trace)}, false, {}},
        {"oskrel_relay=loud", {bare(error)}, false, {"invalid logging spec 'loud'"}},
        {"debug,oskrel_relay= loud ", {bare(debug)}, false, {"invalid logging spec 'loud'"}},
        {"x=y=z", {bare(error)}, false, {"invalid logging spec 'x=y=z'"}},
        {" a==b ,warn,c=nope", {bare(warn)}, false,
         {"invalid logging spec 'a==b'", "invalid logging spec 'nope'"}},
        {"a/b/c", {bare(error)}, false, {"invalid logging spec 'a/b/c' (too many '/'s)"}},
        {"debug/x/", {bare(error)}, false, {"invalid logging spec 'debug/x/' (too many '/'s)"}},
        {"debug/Health", {bare(debug)}, true, {}},
        {"/Health", {bare(error)}, true, {}},
        {"debug/(", {bare(debug)}, false, {"invalid regex filter - " + boost_regex_error("(")}},
        {"x=y=z/[a", {bare(error)}, false,
         {"invalid logging spec 'x=y=z'", "invalid regex filter - " + boost_regex_error("[a")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "filter '" << c.filter << "'");
        // Text after a single '/' is compiled as the message pattern. If it fails, only the
        // pattern is dropped with a warning and the directives before it still apply. More than
        // one '/' rejects the whole filter.
        const ParsedFilter parsed = parse_filter(c.filter);
        EXPECT_EQ(parsed.filter.directives(), c.directives);
        EXPECT_EQ(parsed.filter.has_pattern(), c.pattern);
        EXPECT_EQ(parsed.warnings, c.warnings);
    }
}

TEST(FilterParsing, PatternIsReadOnlyWithinItsText) {
    // Patterns that end inside a bracket expression, after a backslash: a
    // parser looking for an escaped character reads the byte after the text.
    struct Case {
        // Held as string_view because the text must end exactly at its last byte, with no
        // terminator after it.
        std::string_view filter;
        const char* pattern;
    };
    const Case cases[] = {
        {"debug/[\\", "[\\"},
        {"/x[a-\\", "x[a-\\"},
        {"oskrel_relay=info/(y[^\\", "(y[^\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "filter '" << c.filter << "'");
        // A heap block of exactly the text's size, so that AddressSanitizer reports any read past it.
        const auto text = std::make_unique<char[]>(c.filter.size());
        std::memcpy(text.get(), c.filter.data(), c.filter.size());
        // Each pattern ends in an unfinished escape, so it fails to compile. The warning must
        // match what boost::regex reports for the same pattern on its own.
        const ParsedFilter parsed = parse_filter(std::string_view(text.get(), c.filter.size()));
        EXPECT_FALSE(parsed.filter.has_pattern());
        EXPECT_EQ(parsed.warnings, std::vector<std::string>{"invalid regex filter - " + boost_regex_error(c.pattern)});
    }
}

TEST(FilterParsing, LimitIsTakenFromTheLongestCoveringName) {
    using enum Level;
    struct Case {
        const char* filter;
        const char* target;
        Level limit;
    };
    // A target takes the limit of the longest directive name that is a plain string prefix of it,
    // not only at '::' boundaries. For example, 'oskrel_relay::sig' covers
    // 'oskrel_relay::signaling' and 'oskrel' covers 'oskrel_web'. With only named directives,
    // uncovered targets are off. The reordered session rows show that directive order does not
    // matter.
    const Case cases[] = {
        {"warn,oskrel_relay=debug", "oskrel_relay", debug},
        {"warn,oskrel_relay=debug", "oskrel_relay::session", debug},
        {"warn,oskrel_relay=debug", "tungstenite::protocol", warn},
        {"warn,oskrel_relay=debug", "oskrel", warn},
        {"oskrel_relay::session=debug", "oskrel_relay", off},
        {"oskrel_relay::session=debug", "oskrel_relay::signaling", off},
        {"oskrel_relay::sig=trace,info", "oskrel_relay::signaling", trace},
        {"oskrel=info,oskrel_relay=trace,oskrel_relay::session=off", "oskrel_relay::session", off},
        {"oskrel=info,oskrel_relay=trace,oskrel_relay::session=off", "oskrel_relay::signaling", trace},
        {"oskrel=info,oskrel_relay=trace,oskrel_relay::session=off", "oskrel_web", info},
        {"oskrel_relay::session=off,oskrel=info,oskrel_relay=trace", "oskrel_relay::session", off},
        {"", "anything", error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "filter '" << c.filter << "', target " << c.target);
        EXPECT_EQ(parse_filter(c.filter).filter.limit_for(c.target), c.limit);
    }
}

TEST_F(LoggingTest, InstalledFilterDecidesWhichRecordsAreWritten) {
    using enum Level;
    using enum Target;
    struct Case {
        const char* filter;
        Target target;
        Level level;
        const char* message;
        bool written;
    };
    // A record is written only when its level is within the target's limit and, if a pattern is
    // present, its message matches that pattern. An invalid pattern such as '(' is dropped and
    // filters nothing. A record at level off is never written, even under trace.
    const Case cases[] = {
        {"info", relay, info, "Listening on 0.0.0.0:9877", true},
        {"info", signaling, warn, "m", true},
        {"info", session, error, "m", true},
        {"info", relay, debug, "Health/metrics probe from a → b", false},
        {"", relay, error, "m", true},
        {"", signaling, warn, "m", false},
        {"debug", relay, debug, "Health/metrics probe from a → b", true},
        {"debug", relay, trace, "m", false},
        {"trace", relay, off, "m", false},
        {"warn,oskrel_relay=debug", session, debug, "m", true},
        {"oskrel_relay::session=debug", session, debug, "m", true},
        {"oskrel_relay::session=debug", relay, info, "m", false},
        {"oskrel_relay::session=debug", signaling, error, "m", false},
        {"INFO", signaling, info, "m", true},
        {"INFO", signaling, debug, "m", false},
        {"oskrel_relay=loud", relay, error, "m", true},
        {"oskrel_relay=loud", relay, warn, "m", false},
        {"a/b/c", relay, error, "m", true},
        {"a/b/c", relay, warn, "m", false},
        {"off", relay, error, "m", false},
        {"trace,oskrel_relay::signaling=off", signaling, error, "m", false},
        {"trace,oskrel_relay::signaling=off", session, trace, "m", true},
        {"debug/Health", relay, debug, "Health/metrics probe from a → b", true},
        {"debug/Health", signaling, info, "New connection from a", false},
        {"debug/Health", relay, trace, "Health/metrics probe from a → b", false},
        {"error/Health", relay, warn, "Health address unusable", false},
        // The pattern sees the message alone, not the target or level around it.
        {"info/oskrel", relay, info, "hello", false},
        {"info/^New", signaling, info, "New connection from a", true},
        {"info/INFO", signaling, info, "m", false},
        {"info/(", relay, info, "m", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "filter '" << c.filter << "', target "
                                          << target_name(c.target) << ", level "
                                          << ::testing::PrintToString(c.level) << ", message '"
                                          << c.message << "'");
        Capture capture;
        install(parse_filter(c.filter).filter, false, capture.sink());
        // Level and target are run-time values here, so every row goes through the same macro
        // call.
        OSKREL_LOG(c.level, c.target, "{}", c.message);
        EXPECT_EQ(capture.lines.size(), c.written ? 1U : 0U);
    }
}

TEST(LineFormat, PlainAndColouredLines) {
    using enum Level;
    constexpr std::time_t NOON_AND_FIVE = 1738324805;  // 2025-01-31 12:00:05 UTC
    constexpr std::time_t LEAP_DAY = 951782400;        // 2000-02-29 00:00:00 UTC
    constexpr std::time_t YEAR_END = 1704067199;       // 2023-12-31 23:59:59 UTC
    constexpr std::time_t YEAR_10000 = 253402300800;   // 10000-01-01 00:00:00 UTC
    struct Case {
        std::time_t now;
        Level level;
        const char* target;
        const char* message;
        bool colour;
        const char* line;
    };
    // The level is padded to five characters. Each line feed in the message is followed by a
    // four-space indent, so a trailing feed yields an indented empty line. An empty target drops
    // the space before ']'. Years beyond four digits are written in full.
    const Case cases[] = {
        {NOON_AND_FIVE, info, "oskrel_relay", "hello", false,
         "[2025-01-31T12:00:05Z INFO  oskrel_relay] hello\n"},
        {NOON_AND_FIVE, error, "oskrel_relay::signaling", "failed", false,
         "[2025-01-31T12:00:05Z ERROR oskrel_relay::signaling] failed\n"},
        {NOON_AND_FIVE, warn, "oskrel_relay::session", "full", false,
         "[2025-01-31T12:00:05Z WARN  oskrel_relay::session] full\n"},
        {LEAP_DAY, debug, "oskrel_relay", "probe", false,
         "[2000-02-29T00:00:00Z DEBUG oskrel_relay] probe\n"},
        {0, trace, "oskrel_relay", "", false, "[1970-01-01T00:00:00Z TRACE oskrel_relay] \n"},
        {YEAR_END, info, "oskrel_relay", "m", false, "[2023-12-31T23:59:59Z INFO  oskrel_relay] m\n"},
        {YEAR_10000, info, "t", "m", false, "[10000-01-01T00:00:00Z INFO  t] m\n"},
        {NOON_AND_FIVE, info, "", "no target", false, "[2025-01-31T12:00:05Z INFO ] no target\n"},
        {NOON_AND_FIVE, info, "oskrel_relay", "first\nsecond\n\nfourth", false,
         "[2025-01-31T12:00:05Z INFO  oskrel_relay] first\n    second\n    \n    fourth\n"},
        {NOON_AND_FIVE, warn, "oskrel_relay", "ends with a feed\n", false,
         "[2025-01-31T12:00:05Z WARN  oskrel_relay] ends with a feed\n    \n"},
        {NOON_AND_FIVE, error, "oskrel_relay", "e", true,
         "\x1b[90m[\x1b[0m2025-01-31T12:00:05Z \x1b[1m\x1b[31mERROR\x1b[0m oskrel_relay"
         "\x1b[90m]\x1b[0m e\n"},
        {NOON_AND_FIVE, warn, "oskrel_relay", "w", true,
         "\x1b[90m[\x1b[0m2025-01-31T12:00:05Z \x1b[33mWARN \x1b[0m oskrel_relay\x1b[90m]\x1b[0m w\n"},
        {NOON_AND_FIVE, info, "oskrel_relay", "i", true,
         "\x1b[90m[\x1b[0m2025-01-31T12:00:05Z \x1b[32mINFO \x1b[0m oskrel_relay\x1b[90m]\x1b[0m i\n"},
        {NOON_AND_FIVE, debug, "oskrel_relay", "d", true,
         "\x1b[90m[\x1b[0m2025-01-31T12:00:05Z \x1b[34mDEBUG\x1b[0m oskrel_relay\x1b[90m]\x1b[0m d\n"},
        {NOON_AND_FIVE, trace, "oskrel_relay", "t\nu", true,
         "\x1b[90m[\x1b[0m2025-01-31T12:00:05Z \x1b[36mTRACE\x1b[0m oskrel_relay\x1b[90m]\x1b[0m t\n"
         "    u\n"},
        {NOON_AND_FIVE, info, "", "x", true,
         "\x1b[90m[\x1b[0m2025-01-31T12:00:05Z \x1b[32mINFO \x1b[0m\x1b[90m]\x1b[0m x\n"},
    };
    // In colour, the brackets and the level each get their own escape sequence with a reset after
    // it, and the level's padding space stays inside its sequence.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "message '" << c.message << "', colour " << c.colour);
        fmt::memory_buffer out;
        // The buffer already holds other text, which shows that format_line appends to it rather
        // than overwriting it.
        out.append(std::string_view("earlier"));
        format_line(out, c.now, c.level, c.target, c.message, c.colour);
        EXPECT_EQ(fmt::to_string(out), std::string("earlier") + c.line);
    }
}

TEST(ColourStyle, ParsesOnlyTheExactWords) {
    struct Case {
        const char* value;
        Style style;
    };
    const Case cases[] = {
        {nullptr, Style::auto_}, {"always", Style::always}, {"never", Style::never},
        {"auto", Style::auto_},  {"", Style::auto_},         {"Always", Style::auto_},
        {"NEVER", Style::auto_}, {"never ", Style::auto_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "<unset>" : c.value);
        // Only the exact lowercase words always and never change the style; everything else,
        // including unset, gives auto.
        EXPECT_EQ(parse_style(c.value), c.style);
    }
}

TEST(ColourStyle, ResolvesAutoByTerminalConventions) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Style style;
        Env env;
        bool terminal;
        bool colour;
    };
    // always and never ignore every variable. Under auto, a non-empty NO_COLOR wins. A non-empty
    // CLICOLOR_FORCE colours even off a terminal and overrides CLICOLOR=0; without it, no terminal
    // means no colour. On a terminal, CLICOLOR exactly '0' turns colour off. TERM unset or exactly
    // 'dumb' does too, unless CLICOLOR or CI is present, even empty. Matches are exact: '00' and
    // 'DUMB' do not count.
    const Case cases[] = {
        {Style::always, {{"NO_COLOR", "1"}}, false, true},
        {Style::never, {{"CLICOLOR_FORCE", "1"}, {"TERM", "xterm"}}, true, false},
        {Style::auto_, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, true, false},
        {Style::auto_, {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, true, false},
        {Style::auto_, {{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true},
        {Style::auto_, {{"CLICOLOR_FORCE", "1"}}, false, true},
        {Style::auto_, {{"CLICOLOR_FORCE", ""}, {"CI", "1"}}, false, false},
        {Style::auto_, {{"CLICOLOR_FORCE", "1"}, {"CLICOLOR", "0"}}, false, true},
        {Style::auto_, {{"CLICOLOR", "0"}, {"TERM", "xterm"}}, true, false},
        {Style::auto_, {{"CLICOLOR", "00"}}, true, true},
        {Style::auto_, {{"TERM", "xterm"}, {"CLICOLOR", "1"}, {"CI", ""}}, false, false},
        {Style::auto_, {{"TERM", "xterm"}}, true, true},
        {Style::auto_, {{"TERM", ""}}, true, true},
        {Style::auto_, {{"TERM", "dumb"}}, true, false},
        {Style::auto_, {{"TERM", "DUMB"}}, true, true},
        {Style::auto_, {{"TERM", "dumb"}, {"CLICOLOR", ""}}, true, true},
        {Style::auto_, {{"TERM", "dumb"}, {"CI", ""}}, true, true},
        {Style::auto_, {}, true, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.env) shown += name + "='" + value + "' ";
        SCOPED_TRACE(::testing::Message() << "style " << static_cast<int>(c.style) << ", " << shown
                                          << "terminal " << c.terminal);
        // The lookup reads only the row's map, so the real environment cannot affect the result.
        // nullptr means unset, which differs from an empty value.
        const EnvLookup env = [&c](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(resolve_colour(c.style, env, c.terminal), c.colour);
    }
}

TEST_F(LoggingTest, RecordReachesTheSinkAsOneLine) {
    Capture capture;
    install(parse_filter("info").filter, false, capture.sink());

    const std::time_t before = std::time(nullptr);
    LOG_INFO(Target::signaling, "New connection from {}", "192.0.2.7:50312");
    LOG_WARN(Target::session, "two\nlines {}", 2);
    const std::time_t after = std::time(nullptr);

    ASSERT_EQ(capture.lines.size(), 2U);
    const std::string& line = capture.lines[0];
    // '[' plus the 20 characters of YYYY-MM-DDTHH:MM:SSZ make 21, so the rest of the line can be
    // compared exactly from index 21. The timestamp must also fall between the clock readings
    // taken around the calls.
    ASSERT_GT(line.size(), 21U);
    EXPECT_EQ(line.substr(21), " INFO  oskrel_relay::signaling] New connection from 192.0.2.7:50312\n");
    EXPECT_EQ(line.front(), '[');
    std::tm parsed{};
    const char* end = strptime(line.c_str() + 1, "%Y-%m-%dT%H:%M:%SZ", &parsed);
    ASSERT_EQ(end, line.c_str() + 21) << "timestamp not in the expected form: " << line;
    const std::time_t stamped = timegm(&parsed);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);

    // A message with a line feed still reaches the sink as one call, with the indent after the
    // feed.
    EXPECT_EQ(capture.lines[1].substr(21), " WARN  oskrel_relay::session] two\n    lines 2\n");
}

TEST_F(LoggingTest, InstalledColourReachesTheLine) {
    Capture capture;
    install(parse_filter("info").filter, true, capture.sink());
    LOG_ERROR(Target::relay, "bad");
    ASSERT_EQ(capture.lines.size(), 1U);
    // Only the level and the closing bracket are compared, since the timestamp in front varies.
    EXPECT_NE(capture.lines[0].find(" \x1b[1m\x1b[31mERROR\x1b[0m oskrel_relay\x1b[90m]\x1b[0m bad\n"),
              std::string::npos)
        << capture.lines[0];
}

TEST_F(LoggingTest, DisabledRecordDoesNotEvaluateItsArguments) {
    Capture capture;
    install(parse_filter("warn,oskrel_relay::session=debug").filter, false, capture.sink());
    int evaluated = 0;

    // Neither record passes the filter, so the macro must skip evaluating its arguments; the
    // increment would show it if they ran.
    LOG_INFO(Target::relay, "{}", ++evaluated);
    LOG_DEBUG(Target::signaling, "{}", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.lines.empty());

    // The named directive raises session to debug, so this record is written and its argument is
    // evaluated once.
    LOG_DEBUG(Target::session, "{}", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(capture.lines.size(), 1U);
}

TEST_F(LoggingTest, FailuresNeverReachTheCaller) {
    Capture capture;
    bool throw_from_sink = true;
    // The sink throws on every record until the flag is cleared, and the logger must not let that
    // reach the caller.
    install(parse_filter("info").filter, false, [&](std::string_view line) {
        if (throw_from_sink) throw std::runtime_error("sink broke");
        capture.lines.emplace_back(line);
    });
    EXPECT_NO_THROW(LOG_ERROR(Target::relay, "lost"));

    throw_from_sink = false;
    const int only_one = 1;
    // A format string checked only at run time can still be wrong.
    EXPECT_NO_THROW(detail::emit(Level::error, Target::relay, "{} {}", fmt::make_format_args(only_one)));
    // Neither failure produced a line: the throw came before the append, and the bad format string
    // yielded nothing.
    EXPECT_TRUE(capture.lines.empty());

    // Logging still works after both failures.
    LOG_ERROR(Target::relay, "still {}", "logging");
    ASSERT_EQ(capture.lines.size(), 1U);
    EXPECT_EQ(capture.lines[0].substr(21), " ERROR oskrel_relay] still logging\n");
}

TEST_F(LoggingTest, RecordLoggedFromTheSinkDoesNotCorruptTheOuterOne) {
    Capture capture;
    // The sink logs again while the outer record is being written. Exactly one captured line means
    // the nested record never reaches the sink, which also stops the sink from recursing without
    // end. The outer line must arrive unchanged.
    install(parse_filter("info").filter, false, [&](std::string_view line) {
        LOG_ERROR(Target::session, "nested");
        capture.lines.emplace_back(line);
    });
    LOG_INFO(Target::relay, "outer");
    ASSERT_EQ(capture.lines.size(), 1U);
    EXPECT_EQ(capture.lines[0].substr(21), " INFO  oskrel_relay] outer\n");
}

TEST_F(LoggingTest, ConcurrentRecordsArriveWhole) {
    constexpr int THREADS = 4;
    constexpr int RECORDS = 300;
    Capture capture;
    install(parse_filter("info").filter, false, capture.sink());

    // The padding makes each line long enough that any interleaving of writes would show up.
    const std::string padding(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < RECORDS; ++i) {
                LOG_INFO(Target::signaling, "thread {} record {} {}", t, i, padding);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    // Compared as multisets after the timestamp, so order across threads does not matter, but
    // every record must arrive exactly once and whole.
    std::multiset<std::string> expected;
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < RECORDS; ++i) {
            expected.insert(fmt::format(" INFO  oskrel_relay::signaling] thread {} record {} {}\n", t,
                                        i, padding));
        }
    }
    std::multiset<std::string> seen;
    // Lines of 21 bytes or fewer are kept whole, so a truncated line still counts as a mismatch.
    for (const std::string& line : capture.lines) seen.insert(line.size() > 21 ? line.substr(21) : line);
    EXPECT_TRUE(seen == expected);
}

/** Sets (or unsets, for nullptr) environment variables and restores them on exit. */
class EnvOverride {
public:
    // Saves each variable's prior value before setting it, with nullopt for unset, so the
    // destructor restores the earlier state, including absence.
    EnvOverride(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    ~EnvOverride() {
        for (const auto& [name, value] : saved_) set(name.c_str(), value ? value->c_str() : nullptr);
    }
    // Copying is deleted so that two objects never restore the same variables.
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    static void set(const char* name, const char* value) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LoggingTest, InitReadsTheVariablesAndPrintsWarnings) {
    using enum Level;
    struct Case {
        const char* filter;
        const char* style;
        const char* clicolor_force;
        const char* printed;
        std::array<Level, TARGET_COUNT> limits;
        bool coloured;
    };
    // limits gives the installed level per target in Target order, with session third, as the
    // session=debug row shows. Any invalid entry leaves error for all targets and prints one
    // warning line per entry.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "", {info, info, info}, false},
        {"", nullptr, nullptr, "", {error, error, error}, false},
        {"debug", nullptr, nullptr, "", {debug, debug, debug}, false},
        {"oskrel_relay::session=debug", nullptr, nullptr, "", {off, off, debug}, false},
        {"oskrel_relay=loud", nullptr, nullptr,
         "warning: invalid logging spec 'loud', ignoring it\n", {error, error, error}, false},
        {"a/b/c", nullptr, nullptr,
         "warning: invalid logging spec 'a/b/c' (too many '/'s), ignoring it\n",
         {error, error, error}, false},
        {"x=y=z,oskrel_relay=nope", nullptr, nullptr,
         "warning: invalid logging spec 'x=y=z', ignoring it\n"
         "warning: invalid logging spec 'nope', ignoring it\n",
         {error, error, error}, false},
        // Text that is not UTF-8 counts as unset; the same bytes as a name would silence us.
        {"\xff", nullptr, nullptr, "", {info, info, info}, false},
        {"oskrel_relay::sig\xc0\xaf", nullptr, nullptr, "", {info, info, info}, false},
        {"oskrel_relay::session\xed\xa0\x80", nullptr, nullptr, "", {info, info, info}, false},
        {"oskrel_relay=d\xc3\xa9" "bug", nullptr, nullptr,
         "warning: invalid logging spec 'd\xc3\xa9" "bug', ignoring it\n", {error, error, error},
         false},
        // Standard error is a file while captured, so only always or a forced auto colours.
        {nullptr, "always", nullptr, "", {info, info, info}, true},
        {nullptr, "ALWAYS", nullptr, "", {info, info, info}, false},
        {nullptr, nullptr, "1", "", {info, info, info}, true},
        {nullptr, "never", "1", "", {info, info, info}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "filter " << (c.filter ? "'" + std::string(c.filter) + "'" : "<unset>")
                     << ", style " << (c.style ? c.style : "<unset>") << ", CLICOLOR_FORCE "
                     << (c.clicolor_force ? c.clicolor_force : "<unset>"));
        // NO_COLOR is unset for every row, so the runner's own environment cannot turn colour off.
        const EnvOverride env{{"RELAY_LOG", c.filter},
                              {"RELAY_LOG_STYLE", c.style},
                              {"CLICOLOR_FORCE", c.clicolor_force},
                              {"NO_COLOR", nullptr}};
        ::testing::internal::CaptureStderr();
        // The error-level probe passes every row's filter, so the captured text is the warnings
        // followed by exactly one line.
        init_logging();
        LOG_ERROR(Target::session, "probe");
        const std::string printed = ::testing::internal::GetCapturedStderr();

        // After init, detail::limits holds the installed per-target levels.
        EXPECT_EQ(detail::limits, c.limits);
        const std::string_view warnings(c.printed);
        ASSERT_TRUE(printed.starts_with(warnings)) << printed;
        const std::string line = printed.substr(warnings.size());
        EXPECT_TRUE(line.ends_with(" probe\n")) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        // Any escape byte in the line counts as colour.
        EXPECT_EQ(line.find('\x1b') != std::string::npos, c.coloured) << line;
    }
}

}  // namespace
}  // namespace oskrel::log
