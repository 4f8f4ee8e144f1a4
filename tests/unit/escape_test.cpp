#include "base/escape.hpp"

#include "support/raw_control.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace oskrel {
namespace {

using namespace std::string_literals;
using test::has_raw_control;

// Joins piece to itself times times; zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(EscapeClientText, EscapesControlsAndCutsLongValues) {
    const std::string ellipsis(CLIENT_TEXT_ELLIPSIS);
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", "room-42", "room-42"},
        {"empty", "", ""},
        {"backslash and quotes stay", R"(a\nb "c" 'd')", R"(a\nb "c" 'd')"},
        {"non-ASCII stays", "\u00e9\u2713\u20ac\U0001F600", "\u00e9\u2713\u20ac\U0001F600"},
        {"forged record", "\r\x1b[2K[2025-01-31T12:00:05Z INFO  oskrel_relay] ok",
         R"(\r\x1b[2K[2025-01-31T12:00:05Z INFO  oskrel_relay] ok)"},
        {"line breaks and tab", "a\nb\tc\r\n", R"(a\nb\tc\r\n)"},
        {"NUL and other C0", "\0\x01\x1f"s, R"(\x00\x01\x1f)"},
        {"DEL", "x\x7fy", R"(x\u{7f}y)"},
        {"C1 controls", "\xc2\x80\xc2\x9b" "2J\xc2\x9f", R"(\u{80}\u{9b}2J\u{9f})"},
        {"first non-control after C1", "\xc2\xa0", "\xc2\xa0"},
        {"line and paragraph separators", "a\u2028" "b\u2029" "c", R"(a\u{2028}b\u{2029}c)"},
        {"bidi embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e",
         R"(\u{202a}\u{202b}\u{202c}\u{202d}\u{202e})"},
        {"bidi isolates", "\u2066\u2067\u2068\u2069", R"(\u{2066}\u{2067}\u{2068}\u{2069})"},
        {"override that turns a name around", "invoice\u202e" "fdp.exe", R"(invoice\u{202e}fdp.exe)"},
        {"next to the separators and overrides", "\u2027\u202f", "\u2027\u202f"},
        {"next to the isolates", "\u2065\u206a", "\u2065\u206a"},
        {"invalid bytes", "a\xff\xfe" "b", R"(a\xff\xfeb)"},
        {"cut character", "ab\xe2\x82", R"(ab\xe2\x82)"},
        {"surrogate is invalid", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
        {"at the bound", std::string(128, 'a'), std::string(128, 'a')},
        {"one over the bound", std::string(129, 'a'), std::string(128, 'a') + ellipsis},
        {"bound counts characters, not bytes", repeat("\u00e9", 128), repeat("\u00e9", 128)},
        {"multi-byte over the bound", repeat("\u00e9", 129), repeat("\u00e9", 128) + ellipsis},
        {"escape counts as one character", std::string(127, 'a') + "\n", std::string(127, 'a') + R"(\n)"},
        {"separator counts as one character", std::string(127, 'a') + "\u2029", std::string(127, 'a') + R"(\u{2029})"},
        {"override past the bound is cut off", std::string(128, 'a') + "\u202e", std::string(128, 'a') + ellipsis},
        {"control past the bound is cut off", std::string(128, 'a') + "\r", std::string(128, 'a') + ellipsis},
        {"huge value", std::string(8 << 20, 't'), std::string(128, 't') + ellipsis},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string escaped = escape_client_text(c.input);
        EXPECT_EQ(escaped, c.expected);
        // A second, independent scan confirms that no raw control byte is left in any output.
        EXPECT_FALSE(has_raw_control(escaped));
        // needs_escape must be true exactly when the output differs from the input, so truncation
        // counts as a change too.
        EXPECT_EQ(client_text_needs_escape(c.input), escaped != c.input);
        // The ClientText formatter must produce exactly the same text as a direct call.
        EXPECT_EQ(fmt::format("[{}]", ClientText{c.input}), "[" + c.expected + "]");
    }
}

// Four escape characters with a bound of 2 keep two escapes, each counted as one character,
// followed by the ellipsis. A bound of 0 gives only the ellipsis for non-empty input and nothing
// for empty input.
TEST(EscapeClientText, BoundIsAParameter) {
    struct Case {
        std::string input;
        std::size_t max_chars;
        std::string expected;
    };
    const Case cases[] = {
        {"abcdef", 3, "abc\u2026"},
        {"abc", 3, "abc"},
        {"\x1b\x1b\x1b\x1b", 2, R"(\x1b\x1b)" "\u2026"},
        {"x", 0, "\u2026"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(escape_client_text(c.input, c.max_chars), c.expected);
        EXPECT_EQ(client_text_needs_escape(c.input, c.max_chars), c.expected != c.input);
    }
}

}  // namespace
}  // namespace oskrel
