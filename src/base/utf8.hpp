#pragma once
// UTF-8 as the relay checks it, with one set of rules for every caller: the
// frame reader checks text as it arrives, the log and the client-text
// escaping walk it character by character, and whatever takes a whole
// string from outside checks it in one go.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace oskrel {

/**
 * Checks UTF-8 that arrives in pieces: a code point may be split anywhere.
 * Refuses overlong forms, surrogates and anything above U+10FFFF at the
 * first byte that makes the text impossible, so a bad message is failed
 * before the rest of it is read.
 */
class Utf8Validator {
public:
    /** Takes the next bytes; false once the text can no longer be valid. */
    bool feed(const std::uint8_t* data, std::size_t size) noexcept;

    /** Whether the bytes so far end on a code point boundary (and were valid). */
    bool complete() const noexcept { return state_ == ACCEPT; }

    /** Forgets what was fed: the next byte starts a new text. */
    void reset() noexcept { state_ = ACCEPT; }

private:
    static constexpr std::uint8_t ACCEPT = 0;
    std::uint8_t state_ = ACCEPT;
};

/**
 * Whether `text` is well-formed UTF-8: shortest forms only, no surrogates,
 * nothing above U+10FFFF.
 */
bool is_valid_utf8(std::string_view text) noexcept;

/**
 * Byte length (1 to 4) of the well-formed UTF-8 character `text` starts
 * with; 0 when it starts with none: a stray or cut sequence, or no text.
 */
std::size_t utf8_character_length(std::string_view text) noexcept;

namespace detail {
inline constexpr std::array<std::string_view, 19> NON_ASCII_WHITE_SPACE{
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};
constexpr bool is_ascii_white_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace detail

/** Byte length of the Unicode white-space character `text` starts with; 0 when none. */
constexpr std::size_t leading_white_space(std::string_view text) noexcept {
    if (text.empty()) return 0;
    if (detail::is_ascii_white_space(text.front())) return 1;
    for (std::string_view space : detail::NON_ASCII_WHITE_SPACE)
        if (text.starts_with(space)) return space.size();
    return 0;
}

/** Byte length of the Unicode white-space character `text` ends with; 0 when none. */
constexpr std::size_t trailing_white_space(std::string_view text) noexcept {
    if (text.empty()) return 0;
    if (detail::is_ascii_white_space(text.back())) return 1;
    for (std::string_view space : detail::NON_ASCII_WHITE_SPACE)
        if (text.ends_with(space)) return space.size();
    return 0;
}

}  // namespace oskrel
