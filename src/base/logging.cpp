/*
 * Configures and writes the relay's log. `init_logging` reads the filter, colour style and line
 * format from the environment. It parses the filter into name-prefix directives plus an optional
 * message regex, then calls `install`. `install` precomputes one level limit per target into
 * `detail::limits` and stores the filter, colour, format and sink in a process-wide state that is
 * never freed. `detail::emit` formats each record into thread-local buffers and drops it if the
 * installed regex does not match. Otherwise it builds a text or JSON line and hands it to the
 * sink, which by default is a mutex-guarded write to stderr.
 */
#include "base/logging.hpp"

#include "base/utf8.hpp"

#include <boost/regex.hpp>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

namespace oskrel::log {
namespace {

constexpr const char* LOG_VARIABLE = "RELAY_LOG";
constexpr const char* STYLE_VARIABLE = "RELAY_LOG_STYLE";
constexpr const char* FORMAT_VARIABLE = "RELAY_LOG_FORMAT";
constexpr std::string_view DEFAULT_FILTER = "info";

// A buffer that grew for one huge record is not kept for the thread's lifetime.
constexpr std::size_t KEPT_BUFFER_CAPACITY = 64 * 1024;

// Every line after a newline inside a message is prefixed with this, so one record still reads as
// one block.
constexpr std::string_view CONTINUATION_INDENT = "    ";
constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view OPEN_BRACKET_COLOURED = "\x1b[90m[\x1b[0m";
constexpr std::string_view CLOSE_BRACKET_COLOURED = "\x1b[90m]\x1b[0m";

struct LevelLook {
    std::string_view word;  // padded to five columns
    std::string_view colour;
};

// Indexed by the numeric value of `Level`, so the order of entries must follow the order of the
// enum.
constexpr std::array<LevelLook, 6> LEVEL_LOOKS{{
    {"OFF  ", ""},
    {"ERROR", "\x1b[1m\x1b[31m"},
    {"WARN ", "\x1b[33m"},
    {"INFO ", "\x1b[32m"},
    {"DEBUG", "\x1b[34m"},
    {"TRACE", "\x1b[36m"},
}};

// Matched against filter words with ASCII case folding by `parse_level`.
constexpr std::array<std::pair<std::string_view, Level>, 6> LEVEL_NAMES{{
    {"off", Level::off},
    {"error", Level::error},
    {"warn", Level::warn},
    {"info", Level::info},
    {"debug", Level::debug},
    {"trace", Level::trace},
}};

// The filter variable is UTF-8 text, so items are trimmed of every Unicode
// white-space character, not only the ASCII ones.
std::string_view trim(std::string_view text) noexcept {
    while (std::size_t n = leading_white_space(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_white_space(text)) text.remove_suffix(n);
    return text;
}

// Only ASCII letters are folded: "WARN" and "Warn" match "warn", but "warning" matches nothing.
std::optional<Level> parse_level(std::string_view word) noexcept {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (const auto& [name, level] : LEVEL_NAMES) {
        if (std::ranges::equal(word, name, {}, lower)) return level;
    }
    return std::nullopt;
}

/** Reads one trimmed, non-empty directive item; a warning text when it is unusable. */
std::variant<Directive, std::string> parse_directive(std::string_view item) {
    // "debug" sets the default level, and a bare "hyper" enables target "hyper" at trace. "x="
    // also means trace, while "x=loud" and "a=b=c" become warnings.
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) return Directive{std::nullopt, *level};
        return Directive{std::string(item), Level::trace};
    }
    if (item.find('=', eq + 1) != std::string_view::npos)
        return fmt::format("invalid logging spec '{}'", item);
    std::string name(item.substr(0, eq));
    const std::string_view level_text = trim(item.substr(eq + 1));
    if (level_text.empty()) return Directive{std::move(name), Level::trace};
    if (auto level = parse_level(level_text)) return Directive{std::move(name), *level};
    return fmt::format("invalid logging spec '{}'", level_text);
}

// Shared by every `write_stderr` call, including the warnings that `init_logging` prints before
// anything is installed.
std::mutex stderr_mutex;

/** Writes `text` to fd 2 in one piece where the kernel allows; errors are dropped. */
void write_stderr(std::string_view text) {
    // One lock across the whole loop keeps even a partially written line
    // from interleaving with another thread's.
    const std::lock_guard lock(stderr_mutex);
    // Partial writes continue from where they stopped and EINTR retries; a zero return or any
    // other error abandons the rest of the text.
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// The state `emit` reads for each record. The default values let records made before `install`
// still reach stderr uncoloured.
struct Installed {
    Filter filter;  // only its message pattern is consulted per record
    bool colour = false;
    LineFormat format = LineFormat::text;
    Sink sink = write_stderr;
};

Installed& installed() {
    // Never destroyed: detached tasks may still log while statics are torn down.
    static Installed* const state = new Installed();
    return *state;
}

/** Clears a per-thread buffer, giving back memory a huge record left behind. */
void reset(fmt::memory_buffer& buffer) {
    // Anything above 64 KiB is released by swapping in a fresh buffer; smaller buffers are only
    // emptied and keep their capacity.
    if (buffer.capacity() > KEPT_BUFFER_CAPACITY) {
        buffer = fmt::memory_buffer();
    } else {
        buffer.clear();
    }
}

void append(fmt::memory_buffer& out, std::string_view text) {
    out.append(text.data(), text.data() + text.size());
}

/** Writes `value` as exactly `width` decimal digits ending just before `end`. */
void put_digits(char* end, int value, int width) noexcept {
    // Fills from the right and drops higher digits, e.g. `put_digits(text + 7, 3, 2)` writes "03"
    // into text[5..6]. `value` must not be negative.
    for (int i = 0; i < width; ++i) {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

/** Appends "YYYY-MM-DDTHH:MM:SSZ" for `now` in UTC. */
void append_timestamp(fmt::memory_buffer& out, std::time_t now) {
    std::tm utc{};
    // If the time cannot be converted, the Unix epoch is printed instead of leaving the fields
    // unset.
    if (gmtime_r(&now, &utc) == nullptr) {
        utc = std::tm{};
        utc.tm_year = 70;
        utc.tm_mday = 1;
    }
    const int year = utc.tm_year + 1900;
    // Years outside four digits cannot use the fixed template, so they go through the slower fmt
    // path.
    if (year < 0 || year > 9999) {
        fmt::format_to(fmt::appender(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        return;
    }
    // Hand-placed digits: fmt's width specifications cost several times
    // more than the rest of the line.
    char text[] = "0000-00-00T00:00:00Z";
    put_digits(text + 4, year, 4);
    put_digits(text + 7, utc.tm_mon + 1, 2);
    put_digits(text + 10, utc.tm_mday, 2);
    put_digits(text + 13, utc.tm_hour, 2);
    put_digits(text + 16, utc.tm_min, 2);
    put_digits(text + 19, utc.tm_sec, 2);
    append(out, std::string_view(text, sizeof text - 1));
}

void append_json_string(fmt::memory_buffer& out, std::string_view text) {
    append(out, "\"");
    while (!text.empty()) {
        const char c = text.front();
        const auto byte = static_cast<unsigned char>(c);
        std::size_t used = 1;
        switch (c) {
            case '"': append(out, "\\\""); break;
            case '\\': append(out, "\\\\"); break;
            case '\n': append(out, "\\n"); break;
            case '\r': append(out, "\\r"); break;
            case '\t': append(out, "\\t"); break;
            default:
                if (byte < 0x20) {
                    fmt::format_to(fmt::appender(out), "\\u{:04x}", byte);
                } else if (byte < 0x80) {
                    out.push_back(c);
                } else if (const std::size_t length = utf8_character_length(text)) {
                    append(out, text.substr(0, length));
                    used = length;
                } else {
                    append(out, "\\ufffd");
                }
        }
        text.remove_prefix(used);
    }
    append(out, "\"");
}

}  // namespace

// The fallback covers a value outside the enumerators, which the switch does not handle.
std::string_view target_name(Target target) noexcept {
    switch (target) {
        case Target::relay: return "oskrel_relay";
        case Target::signaling: return "oskrel_relay::signaling";
        case Target::session: return "oskrel_relay::session";
    }
    return "oskrel_relay";
}

struct Filter::Pattern {
    boost::regex regex;
};

// A default Filter shows only errors for every target. When `only_default_` is set, the first
// `add` discards this directive.
Filter::Filter() : directives_{Directive{std::nullopt, Level::error}} {}

// A directive with the same name, or a second nameless one, only replaces the limit. Otherwise
// directives stay sorted by name length, with the nameless one (length 0) first.
void Filter::add(Directive directive) {
    if (only_default_) {
        directives_.clear();
        only_default_ = false;
    }
    const auto same = std::ranges::find(directives_, directive.name, &Directive::name);
    if (same != directives_.end()) {
        same->limit = directive.limit;
        return;
    }
    const auto length = [](const Directive& d) { return d.name ? d.name->size() : 0; };
    // Insert after every directive of equal length, so that among equally
    // specific ones the later one is found first from the back.
    const auto at = std::ranges::upper_bound(directives_, length(directive), {}, length);
    directives_.insert(at, std::move(directive));
}

// The old pattern is dropped first, so a regex that fails to compile leaves no filtering by
// message; the exception text is returned. The compiled regex is shared through a pointer, so
// copies of the Filter, such as the one `install` stores, do not recompile it.
std::optional<std::string> Filter::set_pattern(std::string_view regex) {
    pattern_.reset();
    // Boost.Regex (1.81) reads the byte after a pattern that ends in a backslash
    // inside a bracket expression. A std::string keeps its terminator there, so
    // that read stays within the copy; a view's next byte may not be ours.
    const std::string text(regex);
    try {
        pattern_ = std::make_shared<const Pattern>(
            Pattern{boost::regex(text.data(), text.data() + text.size(), boost::regex::perl)});
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// Scanning from the back finds the longest matching name first. For example, with
// "oskrel_relay=info" and "oskrel_relay::session=debug", "oskrel_relay::session" gets debug and
// "oskrel_relay::signaling" gets info. Matching is a plain prefix test, and a target that no
// directive matches is off.
Level Filter::limit_for(std::string_view target) const noexcept {
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        if (!it->name || target.starts_with(*it->name)) return it->limit;
    }
    return Level::off;
}

// The regex may match anywhere in the formatted message; with no pattern every message passes.
bool Filter::message_matches(std::string_view message) const {
    return !pattern_ ||
           boost::regex_search(message.data(), message.data() + message.size(), pattern_->regex);
}

// The text is "directives/regex", e.g. "info,oskrel_relay::session=debug/timeout". Items are split
// on commas and blank ones are skipped. A bad item only adds a warning, and the other items still
// apply.
ParsedFilter parse_filter(std::string_view text) {
    ParsedFilter result;
    const std::size_t slash = text.find('/');
    // With two or more slashes the whole text is rejected and the default error-only Filter is
    // returned.
    if (slash != std::string_view::npos && text.find('/', slash + 1) != std::string_view::npos) {
        result.warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", text));
        return result;
    }

    std::string_view list = text.substr(0, slash);
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        if (!item.empty()) {
            auto parsed = parse_directive(item);
            if (auto* directive = std::get_if<Directive>(&parsed)) {
                result.filter.add(std::move(*directive));
            } else {
                result.warnings.push_back(std::move(std::get<std::string>(parsed)));
            }
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }

    // A regex that does not compile adds a warning, but the directives parsed above still apply.
    if (slash != std::string_view::npos) {
        if (auto error = result.filter.set_pattern(text.substr(slash + 1)))
            result.warnings.push_back(fmt::format("invalid regex filter - {}", *error));
    }
    return result;
}

// Matching is exact and case-sensitive; any other value, or none, means automatic.
Style parse_style(const char* value) noexcept {
    if (value == nullptr) return Style::auto_;
    const std::string_view word(value);
    if (word == "always") return Style::always;
    if (word == "never") return Style::never;
    return Style::auto_;
}

// The order sets precedence: a non-empty NO_COLOR wins, then a non-empty CLICOLOR_FORCE, then
// CLICOLOR=0. After that, stderr must be a terminal, with TERM set to something other than "dumb",
// CLICOLOR set, or CI set. With no lookup function, every variable counts as unset.
bool resolve_colour(Style style, const EnvLookup& env, bool stderr_is_terminal) {
    if (style != Style::auto_) return style == Style::always;
    const auto get = [&env](const char* name) -> const char* { return env ? env(name) : nullptr; };
    const auto non_empty = [](const char* value) { return value != nullptr && *value != '\0'; };

    if (non_empty(get("NO_COLOR"))) return false;
    if (non_empty(get("CLICOLOR_FORCE"))) return true;
    const char* clicolor = get("CLICOLOR");
    if (clicolor != nullptr && std::string_view(clicolor) == "0") return false;
    if (!stderr_is_terminal) return false;
    const char* term = get("TERM");
    if (term != nullptr && std::string_view(term) != "dumb") return true;
    if (clicolor != nullptr) return true;
    return get("CI") != nullptr;
}

void format_line(fmt::memory_buffer& out, std::time_t now, Level level,
                 std::string_view target, std::string_view message, bool colour) {
    const LevelLook& look = LEVEL_LOOKS[static_cast<std::size_t>(level)];

    append(out, colour ? OPEN_BRACKET_COLOURED : "[");
    append_timestamp(out, now);
    append(out, " ");
    // The OFF entry has no colour and is printed plain even when colour is on.
    if (colour && !look.colour.empty()) {
        append(out, look.colour);
        append(out, look.word);
        append(out, RESET);
    } else {
        append(out, look.word);
    }
    if (!target.empty()) {
        append(out, " ");
        append(out, target);
    }
    append(out, colour ? CLOSE_BRACKET_COLOURED : "]");
    append(out, " ");
    // "a\nb" becomes "a\n    b", and a trailing newline in the message leaves an indented empty
    // continuation line.
    for (;;) {
        const std::size_t newline = message.find('\n');
        if (newline == std::string_view::npos) break;
        append(out, message.substr(0, newline + 1));
        append(out, CONTINUATION_INDENT);
        message.remove_prefix(newline + 1);
    }
    append(out, message);
    append(out, "\n");
}

// Only the exact word "json" selects JSON; anything else gives text lines.
LineFormat parse_line_format(const char* value) noexcept {
    return value != nullptr && std::string_view(value) == "json" ? LineFormat::json : LineFormat::text;
}

void format_json_line(fmt::memory_buffer& out, std::time_t now, Level level, std::string_view target,
                      std::string_view message) {
    // The padding that aligns text lines is stripped, so "WARN " is written as "WARN".
    std::string_view word = LEVEL_LOOKS[static_cast<std::size_t>(level)].word;
    while (word.ends_with(' ')) word.remove_suffix(1);
    append(out, "{\"timestamp\":\"");
    append_timestamp(out, now);
    append(out, "\",\"level\":\"");
    append(out, word);
    append(out, "\",\"target\":");
    append_json_string(out, target);
    append(out, ",\"message\":");
    append_json_string(out, message);
    append(out, "}\n");
}

// Each target's limit is computed once here, so the per-record check needs no directive scan.
// Colour is forced off for JSON, and an empty sink falls back to stderr.
void install(const Filter& filter, bool colour, Sink sink, LineFormat format) {
    for (std::size_t t = 0; t < TARGET_COUNT; ++t) {
        detail::limits[t] = filter.limit_for(target_name(static_cast<Target>(t)));
    }
    Installed& state = installed();
    state.filter = filter;
    state.colour = colour && format == LineFormat::text;
    state.format = format;
    state.sink = sink ? std::move(sink) : Sink(write_stderr);
}

// A RELAY_LOG value that is not valid UTF-8 is ignored in favour of "info" without a warning.
// Warnings are written to stderr before `install` runs.
void init_logging() {
    const char* raw_filter = std::getenv(LOG_VARIABLE);
    const std::string_view filter_text =
        raw_filter != nullptr && is_valid_utf8(raw_filter) ? std::string_view(raw_filter)
                                                           : DEFAULT_FILTER;
    ParsedFilter parsed = parse_filter(filter_text);
    for (const std::string& warning : parsed.warnings) {
        write_stderr(fmt::format("warning: {}, ignoring it\n", warning));
    }
    const Style style = parse_style(std::getenv(STYLE_VARIABLE));
    const bool colour = resolve_colour(
        style, [](const char* name) { return std::getenv(name); }, ::isatty(STDERR_FILENO) == 1);
    install(parsed.filter, colour, {}, parse_line_format(std::getenv(FORMAT_VARIABLE)));
}

namespace detail {

// Only the message pattern is applied here, not the per-target limits. The Busy guard clears the
// flag and trims both buffers on every exit, whether it returns early, finishes or throws.
void emit(Level level, Target target, fmt::string_view format, fmt::format_args args) {
    thread_local fmt::memory_buffer message;
    thread_local fmt::memory_buffer line;
    // A formatter or sink that logs would overwrite the buffers still in use;
    // such nested records are dropped instead.
    thread_local bool busy = false;
    // A record made while this thread is already inside `emit`, for example by a formatter or sink
    // that logs, is dropped.
    if (busy || level == Level::off) return;

    struct Busy {
        explicit Busy(bool& flag) : flag_(flag) { flag_ = true; }
        ~Busy() {
            flag_ = false;
            reset(message);
            reset(line);
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        bool& flag_;
    } guard(busy);

    try {
        // The message is formatted before the pattern check because the regex is matched against
        // the finished text.
        fmt::vformat_to(fmt::appender(message), format, args);
        const std::string_view text(message.data(), message.size());
        const Installed& state = installed();
        if (!state.filter.message_matches(text)) return;
        if (state.format == LineFormat::json) {
            // The time is read per record with one-second resolution, matching the timestamp
            // format.
            format_json_line(line, std::time(nullptr), level, target_name(target), text);
        } else {
            format_line(line, std::time(nullptr), level, target_name(target), text, state.colour);
        }
        state.sink(std::string_view(line.data(), line.size()));
    } catch (...) {
        // Logging never fails its caller; a record that cannot be made is lost.
    }
}

}  // namespace detail
}  // namespace oskrel::log
