#pragma once
// The operator log: one line per record on standard error.
//
// A record is checked against a per-target limit before anything else is
// done, so a disabled record costs one comparison and formats nothing. The
// LOG_* macros also skip evaluating their arguments when the record is off.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskrel::log {

/** Severity, most severe first; `off` only appears as a filter limit. */
enum class Level : std::uint8_t { off = 0, error, warn, info, debug, trace };

/** The relay's own log targets; every record of the relay carries one. */
enum class Target : std::uint8_t { relay, signaling, session };
inline constexpr std::size_t TARGET_COUNT = 3;

/** "oskrel_relay", "oskrel_relay::signaling", "oskrel_relay::session". */
std::string_view target_name(Target target) noexcept;

/** One filter directive: an optional target-name prefix and a level limit. */
struct Directive {
    std::optional<std::string> name;
    Level limit;
    bool operator==(const Directive&) const = default;
};

/**
 * A parsed log filter. Directives are kept sorted by name length so that the
 * most specific matching one is found first from the back.
 */
class Filter {
public:
    /** Errors only, for every target, until the first directive is added. */
    Filter();

    /**
     * Adds a directive; a later one for the same name (or bare) replaces it.
     * The first one added also drops the errors-only default, so a filter
     * that names only some targets silences all others completely.
     */
    void add(Directive directive);
    /**
     * Sets the message pattern (Perl syntax). Returns the compiler's message
     * when it does not compile, leaving the filter without a pattern.
     */
    std::optional<std::string> set_pattern(std::string_view regex);

    /** The limit that applies to `target` (off when no directive covers it). */
    Level limit_for(std::string_view target) const noexcept;
    /** Whether a message passes the message pattern (always true without one). */
    bool message_matches(std::string_view message) const;
    /** Whether a message pattern is set. */
    bool has_pattern() const noexcept { return pattern_ != nullptr; }
    /** The directives in effect, shortest name (bare) first. */
    const std::vector<Directive>& directives() const noexcept { return directives_; }

private:
    std::vector<Directive> directives_;
    bool only_default_ = true;
    struct Pattern;
    std::shared_ptr<const Pattern> pattern_;
};

/** The result of reading a filter text: the filter and every warning text. */
struct ParsedFilter {
    Filter filter;
    std::vector<std::string> warnings;  // e.g. "invalid logging spec 'loud'"
};

/** Reads a filter text ("warn,oskrel_relay=debug/pattern"); never fails. */
ParsedFilter parse_filter(std::string_view text);

/** Colour style of the log lines; auto is resolved once, at set-up. */
enum class Style : std::uint8_t { auto_, always, never };

/** "always" and "never" exactly; anything else (or unset) is auto. */
Style parse_style(const char* value) noexcept;

/** Looks an environment variable up; nullptr when unset. */
using EnvLookup = std::function<const char*(const char*)>;

/** Turns auto into always or never by the terminal conventions. */
bool resolve_colour(Style style, const EnvLookup& env, bool stderr_is_terminal);

/**
 * Appends one complete log line (with its final line feed) to `out`.
 * `now` is seconds since the epoch, written as UTC.
 */
void format_line(fmt::memory_buffer& out, std::time_t now, Level level,
                 std::string_view target, std::string_view message, bool colour);

/** How a record becomes a line: the bracketed text, or one JSON object for log shippers. */
enum class LineFormat : std::uint8_t { text, json };

/** Exactly "json" gives json; anything else (or unset) is text. */
LineFormat parse_line_format(const char* value) noexcept;

/**
 * Appends one record as a JSON object and a line feed to `out`:
 * {"timestamp":"2025-01-31T12:00:05Z","level":"INFO","target":"...","message":"..."}.
 * Strings are escaped for JSON; bytes that are not UTF-8 become U+FFFD, so
 * every line is valid JSON whatever a client put in the message.
 */
void format_json_line(fmt::memory_buffer& out, std::time_t now, Level level, std::string_view target,
                      std::string_view message);

/** Receives each finished line; the default writes it to standard error. */
using Sink = std::function<void(std::string_view line)>;

/**
 * Installs the process-wide logger. Not thread-safe: call before any other
 * thread logs. Without a call, every target logs down to info on stderr.
 * JSON lines never carry colours.
 */
void install(const Filter& filter, bool colour, Sink sink = {}, LineFormat format = LineFormat::text);

/**
 * Reads RELAY_LOG (default "info"), RELAY_LOG_STYLE and RELAY_LOG_FORMAT,
 * prints filter warnings to stderr and installs the logger. Called once at
 * start-up.
 */
void init_logging();

namespace detail {
inline std::array<Level, TARGET_COUNT> limits{Level::info, Level::info, Level::info};
void emit(Level level, Target target, fmt::string_view format, fmt::format_args args);
}  // namespace detail

/** True when a record of this level and target would be considered at all. */
inline bool enabled(Level level, Target target) noexcept {
    return level <= detail::limits[static_cast<std::size_t>(target)];
}

/** Formats and writes one record; call only after `enabled` said yes. */
template <class... Args>
void emit(Level level, Target target, fmt::format_string<Args...> format, Args&&... args) {
    detail::emit(level, target, format, fmt::make_format_args(args...));
}

}  // namespace oskrel::log

#define OSKREL_LOG(level, target, ...)                                       \
    do {                                                                     \
        if (::oskrel::log::enabled(level, target))                           \
            ::oskrel::log::emit(level, target, __VA_ARGS__);                 \
    } while (0)

#define LOG_ERROR(target, ...) OSKREL_LOG(::oskrel::log::Level::error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) OSKREL_LOG(::oskrel::log::Level::warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) OSKREL_LOG(::oskrel::log::Level::info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) OSKREL_LOG(::oskrel::log::Level::debug, target, __VA_ARGS__)
