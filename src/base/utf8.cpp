#include "base/utf8.hpp"

#include <cstring>

namespace oskrel {

namespace {

// Validator states besides ACCEPT: how many continuation bytes are still
// due, and for the second byte of some lead bytes a narrower range that
// rules out overlong forms, surrogates and code points above U+10FFFF.
constexpr std::uint8_t ACCEPT = 0;
constexpr std::uint8_t TAIL1 = 1;     // one more 80..BF
constexpr std::uint8_t TAIL2 = 2;     // two more 80..BF
constexpr std::uint8_t TAIL3 = 3;     // three more 80..BF
constexpr std::uint8_t AFTER_E0 = 4;  // A0..BF, then one more
constexpr std::uint8_t AFTER_ED = 5;  // 80..9F, then one more
constexpr std::uint8_t AFTER_F0 = 6;  // 90..BF, then two more
constexpr std::uint8_t AFTER_F4 = 7;  // 80..8F, then two more
constexpr std::uint8_t REJECT = 8;

constexpr std::uint8_t step(std::uint8_t state, std::uint8_t b) noexcept {
    const auto tail = [b](std::uint8_t lo, std::uint8_t hi, std::uint8_t next) -> std::uint8_t {
        return b >= lo && b <= hi ? next : REJECT;
    };
    switch (state) {
    case ACCEPT:
        if (b < 0x80) return ACCEPT;
        if (b >= 0xC2 && b <= 0xDF) return TAIL1;
        if (b == 0xE0) return AFTER_E0;
        if (b == 0xED) return AFTER_ED;
        if (b >= 0xE1 && b <= 0xEF) return TAIL2;
        if (b == 0xF0) return AFTER_F0;
        if (b >= 0xF1 && b <= 0xF3) return TAIL3;
        if (b == 0xF4) return AFTER_F4;
        return REJECT;
    case TAIL1: return tail(0x80, 0xBF, ACCEPT);
    case TAIL2: return tail(0x80, 0xBF, TAIL1);
    case TAIL3: return tail(0x80, 0xBF, TAIL2);
    case AFTER_E0: return tail(0xA0, 0xBF, TAIL1);
    case AFTER_ED: return tail(0x80, 0x9F, TAIL1);
    case AFTER_F0: return tail(0x90, 0xBF, TAIL2);
    case AFTER_F4: return tail(0x80, 0x8F, TAIL2);
    default: return REJECT;
    }
}

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;

}  // namespace

bool Utf8Validator::feed(const std::uint8_t* data, std::size_t size) noexcept {
    std::uint8_t state = state_;
    std::size_t i = 0;
    while (i < size) {
        // Signaling text is mostly ASCII: between code points, skip it a word at a time.
        if (state == ACCEPT) {
            while (size - i >= 8) {
                std::uint64_t word;
                std::memcpy(&word, data + i, 8);
                if (word & HIGH_BITS) break;
                i += 8;
            }
            if (i == size) break;
        }
        state = step(state, data[i++]);
        if (state == REJECT) break;
    }
    state_ = state;
    return state != REJECT;
}

bool is_valid_utf8(std::string_view text) noexcept {
    Utf8Validator validator;
    return validator.feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) && validator.complete();
}

std::size_t utf8_character_length(std::string_view text) noexcept {
    // The validator's own steps: a character is over at the first return to
    // ACCEPT, which never takes more than four bytes.
    std::uint8_t state = ACCEPT;
    for (std::size_t i = 0; i < text.size(); ++i) {
        state = step(state, static_cast<std::uint8_t>(text[i]));
        if (state == ACCEPT) return i + 1;
        if (state == REJECT) return 0;
    }
    return 0;
}

}  // namespace oskrel
