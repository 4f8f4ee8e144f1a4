#pragma once
// The independent check on escaped client text, shared by its unit test and
// its fuzz target so that both hold the escaping to the same list.

#include <cstddef>
#include <string_view>

namespace oskrel::test {

/**
 * Whether `text` holds anything a terminal or a log reader acts on: C0, DEL,
 * a C1 control, a line or paragraph separator or a bidirectional control.
 * Matches the encoded bytes, so it does not share a decoder with the code
 * under test.
 */
inline bool has_raw_control(std::string_view text) {
    const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = at(i);
        if (b < 0x20 || b == 0x7F) return true;
        if (b == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) return true;
        // U+2028-U+202E are E2 80 A8-AE; U+2066-U+2069 are E2 81 A6-A9.
        if (b == 0xE2 && at(i + 1) == 0x80 && at(i + 2) >= 0xA8 && at(i + 2) <= 0xAE) return true;
        if (b == 0xE2 && at(i + 1) == 0x81 && at(i + 2) >= 0xA6 && at(i + 2) <= 0xA9) return true;
    }
    return false;
}

}  // namespace oskrel::test
