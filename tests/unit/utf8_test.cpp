// The UTF-8 rules on their own: boundary texts whole, at every split and as
// a first character, and random text against a reference written from
// Unicode's table of well-formed byte sequences, which shares nothing with
// the state machine the relay runs.

#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace oskrel {
namespace {

using namespace std::string_literals;

/** One row of the table: the range of each byte of a well-formed sequence. */
struct SequenceRow {
    std::size_t length;
    std::array<std::pair<std::uint8_t, std::uint8_t>, 4> ranges;
};

constexpr SequenceRow WELL_FORMED[] = {
    {1, {{{0x00, 0x7F}}}},
    {2, {{{0xC2, 0xDF}, {0x80, 0xBF}}}},
    {3, {{{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}}},
    {3, {{{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {3, {{{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}}},
    {3, {{{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {4, {{{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {4, {{{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {4, {{{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}}},
};

std::size_t reference_length(std::string_view text) {
    for (const SequenceRow& row : WELL_FORMED) {
        if (text.size() < row.length) continue;
        bool fits = true;
        for (std::size_t i = 0; i < row.length; ++i) {
            const auto b = static_cast<std::uint8_t>(text[i]);
            fits = fits && b >= row.ranges[i].first && b <= row.ranges[i].second;
        }
        if (fits) return row.length;
    }
    return 0;
}

bool reference_valid(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = reference_length(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

/** The validator's verdict on `text` handed over in two pieces, cut at `cut`. */
bool valid_when_split(std::string_view text, std::size_t cut) {
    Utf8Validator v;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return v.feed(bytes, cut) && v.feed(bytes + cut, text.size() - cut) && v.complete();
}

TEST(Utf8, BoundaryTextsWholeSplitAndAsFirstCharacter) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        std::size_t first_length;
    };
    const Case cases[] = {
        {"no text", "", true, 0},
        {"NUL", "\0"s, true, 1},
        {"ASCII over more than one machine word", "plain ASCII text", true, 1},
        {"lowest two-byte lead", "\xC2\x80", true, 2},
        {"highest two-byte", "\xDF\xBF", true, 2},
        {"U+0800", "\xE0\xA0\x80", true, 3},
        {"just below the surrogates", "\xED\x9F\xBF", true, 3},
        {"just above the surrogates", "\xEE\x80\x80", true, 3},
        {"U+10000", "\xF0\x90\x80\x80", true, 4},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, 4},
        {"a character across a word boundary", "1234567\xE2\x82\xAC" "89", true, 1},
        {"one character is read, not the rest", "\xE2\x82\xAC" "\xFF", false, 3},
        {"overlong NUL", "\xC0\x80", false, 0},
        {"overlong two-byte", "\xC1\xBF", false, 0},
        {"overlong three-byte", "\xE0\x9F\xBF", false, 0},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false, 0},
        {"high surrogate", "\xED\xA0\x80", false, 0},
        {"low surrogate", "\xED\xBF\xBF", false, 0},
        {"U+110000", "\xF4\x90\x80\x80", false, 0},
        {"lead past F4", "\xF5\x80\x80\x80", false, 0},
        {"stray continuation", "\x80", false, 0},
        {"cut at the end", "\xF0\x9F\x98", false, 0},
        {"lead then ASCII", "\xC3\x28", false, 0},
        {"bad byte right after a clean word", "12345678\xFF", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
        EXPECT_EQ(utf8_character_length(c.text), c.first_length);
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut)
            EXPECT_EQ(valid_when_split(c.text, cut), c.valid) << "cut at " << cut;
    }
}

TEST(Utf8, RandomTextAgreesWithTheTableWholeAndAtEverySplit) {
    std::mt19937 rng(20261215);
    // Bytes drawn mostly from the ranges where the rules are subtle.
    const std::uint8_t palette[] = {'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                    0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    int valid_seen = 0;
    for (int round = 0; round < 20000; ++round) {
        // An ASCII run first, at times long enough for the word-at-a-time skip.
        std::string text(rng() % 10, 'x');
        for (std::size_t n = rng() % 12; n > 0; --n) text += static_cast<char>(palette[rng() % std::size(palette)]);
        const bool expected = reference_valid(text);
        valid_seen += expected;
        ASSERT_EQ(is_valid_utf8(text), expected) << "round " << round;
        const std::size_t cut = text.empty() ? 0 : rng() % (text.size() + 1);
        ASSERT_EQ(valid_when_split(text, cut), expected) << "round " << round << ", cut at " << cut;
        const std::string_view tail = std::string_view(text).substr(cut);
        ASSERT_EQ(utf8_character_length(tail), reference_length(tail)) << "round " << round << ", from " << cut;
    }
    EXPECT_GT(valid_seen, 1000);  // the palette must not make every string invalid
}

}  // namespace
}  // namespace oskrel
