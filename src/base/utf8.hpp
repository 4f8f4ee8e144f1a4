#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace oskrel {

/**
 * Whether `text` is well-formed UTF-8: shortest forms only, no surrogates,
 * nothing above U+10FFFF.
 */
constexpr bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
        else if (b0 == 0xE0) { len = 3; lo = 0xA0; }
        else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
        else if (b0 == 0xED) { len = 3; hi = 0x9F; }
        else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
        else if (b0 == 0xF0) { len = 4; lo = 0x90; }
        else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
        else if (b0 == 0xF4) { len = 4; hi = 0x8F; }
        else return false;
        if (n - i < len) return false;
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        if (b1 < lo || b1 > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if (b < 0x80 || b > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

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
