#pragma once
// Client-supplied text on its way into the operator log or the connections
// listing: a client must not be able to move the cursor, start a line of its
// own or fill the log with one value.

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace oskrel {

/** Characters of one client value that are shown before it is cut. */
inline constexpr std::size_t CLIENT_TEXT_MAX_CHARS = 128;
/** Marks a cut value. */
inline constexpr std::string_view CLIENT_TEXT_ELLIPSIS = "\u2026";

/**
 * `text` as safe to show: tab, line feed and carriage return become `\t`,
 * `\n` and `\r`; other C0 controls `\x1b` style; DEL, the C1 controls, the
 * line and paragraph separators (U+2028, U+2029) and the bidirectional
 * embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069)
 * `\u{7f}` style; a byte that is not part of valid UTF-8 `\xff` style. After
 * `max_chars` characters (each undecodable byte counting as one) the rest is
 * replaced by `CLIENT_TEXT_ELLIPSIS`. Text without any of these characters,
 * valid UTF-8 and not longer than the bound comes back byte for byte, so a
 * backslash is not escaped. Reads at most `max_chars` + 1 characters of a
 * longer text. Never throws beyond allocation failure.
 */
std::string escape_client_text(std::string_view text, std::size_t max_chars = CLIENT_TEXT_MAX_CHARS);

/**
 * Whether `text` holds a character that `escape_client_text` escapes or
 * invalid UTF-8 or is longer than `max_chars` characters; when not,
 * `escape_client_text` returns it unchanged. Allocates nothing.
 */
bool client_text_needs_escape(std::string_view text, std::size_t max_chars = CLIENT_TEXT_MAX_CHARS) noexcept;

/**
 * Appends `value` to `out` as a Prometheus text-format label value (without
 * the quotes): backslash, double quote and line feed take the format's own
 * escapes; other control characters and bytes that are not UTF-8, which
 * the format would carry raw into a scraper, are written in the visible
 * `escape_client_text` forms (the label then reads `\x1b`, `\u{9b}`,
 * `\xff`). Valid text without controls is appended unchanged; no cut.
 */
void append_label_value(std::string& out, std::string_view value);

/**
 * A client-supplied value as a log argument: formats as
 * `escape_client_text(text)`, without allocating when nothing changes.
 * Holds a view; use it within the log call.
 */
struct ClientText {
    std::string_view text;
};

}  // namespace oskrel

template <>
struct fmt::formatter<oskrel::ClientText> : fmt::formatter<fmt::string_view> {
    template <class FormatContext>
    auto format(const oskrel::ClientText& value, FormatContext& ctx) const {
        if (!oskrel::client_text_needs_escape(value.text))
            return fmt::formatter<fmt::string_view>::format(fmt::string_view(value.text.data(), value.text.size()), ctx);
        const std::string escaped = oskrel::escape_client_text(value.text);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(escaped.data(), escaped.size()), ctx);
    }
};
