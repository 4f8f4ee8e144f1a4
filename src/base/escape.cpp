#include "base/escape.hpp"

#include "base/utf8.hpp"

namespace oskrel {

namespace {

/** The code point of a valid character of `len` bytes. */
char32_t decode(std::string_view c, std::size_t len) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(c[i])); };
    switch (len) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

/** C0 controls, DEL and the C1 controls: a terminal acts on them. */
bool is_control(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

/**
 * The line and paragraph separators and the bidirectional embeddings,
 * overrides (U+202A-U+202E) and isolates (U+2066-U+2069): a terminal lets
 * them through, but a log viewer or a browser breaks the line there or
 * shows the text around them in another order than it was logged.
 */
bool is_layout_control(char32_t c) noexcept {
    return (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

/** Whether a valid character is shown as its code point rather than as itself. */
bool needs_escape(char32_t c) noexcept {
    return is_control(c) || is_layout_control(c);
}

/**
 * Walks `text` character by character, handing each one to `visit` as
 * (bytes, code point or -1 for a stray byte) until `max_chars` characters
 * have been visited. Returns whether anything was left over.
 */
template <class Visit>
bool walk(std::string_view text, std::size_t max_chars, Visit&& visit) {
    std::size_t chars = 0;
    while (!text.empty()) {
        if (chars == max_chars) return true;
        const std::size_t len = utf8_character_length(text);
        if (len == 0) {
            visit(text.substr(0, 1), -1);
            text.remove_prefix(1);
        } else {
            visit(text.substr(0, len), static_cast<long>(decode(text, len)));
            text.remove_prefix(len);
        }
        ++chars;
    }
    return false;
}

}  // namespace

bool client_text_needs_escape(std::string_view text, std::size_t max_chars) noexcept {
    bool needs = false;
    const bool cut = walk(text, max_chars, [&](std::string_view, long c) {
        if (c < 0 || needs_escape(static_cast<char32_t>(c))) needs = true;
    });
    return needs || cut;
}

std::string escape_client_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    const bool cut = walk(text, max_chars, [&](std::string_view bytes, long c) {
        if (c < 0) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(bytes[0]));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else if (needs_escape(static_cast<char32_t>(c))) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
            out += bytes;
        }
    });
    if (cut) out += CLIENT_TEXT_ELLIPSIS;
    return out;
}

void append_label_value(std::string& out, std::string_view value) {
    walk(value, value.size(), [&](std::string_view bytes, long c) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0 || is_control(static_cast<char32_t>(c))) {
            // The visible form's backslash is itself escaped for the format.
            out += '\\';
            out += escape_client_text(bytes);
        } else {
            out += bytes;
        }
    });
}

}  // namespace oskrel
