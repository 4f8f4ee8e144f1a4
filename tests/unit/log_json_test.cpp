// JSON log lines: one object per record that any JSON parser reads back to
// the record's own fields, whatever bytes a client put in the message.

#include "base/logging.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oskrel::log {
namespace {

constexpr std::time_t NOON_AND_FIVE = 1738324805;  // 2025-01-31 12:00:05 UTC

// Formats one record at a fixed time into a fresh buffer, so expected lines can carry an exact
// timestamp.
std::string json_line(Level level, std::string_view target, std::string_view message) {
    fmt::memory_buffer out;
    format_json_line(out, NOON_AND_FIVE, level, target, message);
    return fmt::to_string(out);
}

TEST(JsonLine, ExactTextForEachLevelAndEscape) {
    using enum Level;
    struct Case {
        Level level;
        std::string message;
        std::string line;
    };
    const Case cases[] = {
        {info, "hello",
         R"({"timestamp":"2025-01-31T12:00:05Z","level":"INFO","target":"oskrel_relay","message":"hello"})"},
        {warn, "w", R"({"timestamp":"2025-01-31T12:00:05Z","level":"WARN","target":"oskrel_relay","message":"w"})"},
        {error, "e", R"({"timestamp":"2025-01-31T12:00:05Z","level":"ERROR","target":"oskrel_relay","message":"e"})"},
        {debug, "d", R"({"timestamp":"2025-01-31T12:00:05Z","level":"DEBUG","target":"oskrel_relay","message":"d"})"},
        {trace, "t", R"({"timestamp":"2025-01-31T12:00:05Z","level":"TRACE","target":"oskrel_relay","message":"t"})"},
        // Line feeds stay inside the one line, escaped, without the text format's indent.
        {info, "a\nb\r\tc", R"({"timestamp":"2025-01-31T12:00:05Z","level":"INFO","target":"oskrel_relay","message":"a\nb\r\tc"})"},
        {info, R"(say "hi" \o/)",
         R"({"timestamp":"2025-01-31T12:00:05Z","level":"INFO","target":"oskrel_relay","message":"say \"hi\" \\o/"})"},
        {info, std::string("nul\0esc\x1b" "del\x7f", 12),
         R"({"timestamp":"2025-01-31T12:00:05Z","level":"INFO","target":"oskrel_relay","message":"nul\u0000esc\u001bdel)"
         "\x7f\"}"},
        {info, "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80",
         "{\"timestamp\":\"2025-01-31T12:00:05Z\",\"level\":\"INFO\",\"target\":\"oskrel_relay\",\"message\":"
         "\"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80\"}"},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate.
        {info, "a\x80" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80",
         R"({"timestamp":"2025-01-31T12:00:05Z","level":"INFO","target":"oskrel_relay","message":)"
         R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffdd\ufffd\ufffd\ufffd"})"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the message, so rows with control bytes stay readable when they
        // fail.
        SCOPED_TRACE(testing::PrintToString(c.message));
        EXPECT_EQ(json_line(c.level, "oskrel_relay", c.message), c.line + "\n");
    }
}

TEST(JsonLine, ParsesBackToTheRecordForEveryByte) {
    // Every single byte, and every byte after a valid two-byte character.
    for (int b = 0; b < 256; ++b) {
        // The second form puts each byte after a complete two-byte character, so a bad byte is
        // tested in the middle of a string. The following "end" shows that output resumes after
        // it.
        for (const std::string& message : {std::string(1, static_cast<char>(b)),
                                           "\xC3\xA9" + std::string(1, static_cast<char>(b)) + "end"}) {
            SCOPED_TRACE(testing::PrintToString(message));
            const std::string line = json_line(Level::warn, "oskrel_relay::signaling", message);
            ASSERT_TRUE(line.ends_with("}\n"));
            // The only line feed is the final one: escaping keeps every message byte inside the
            // one line.
            EXPECT_EQ(line.find('\n'), line.size() - 1);
            boost::system::error_code ec;
            const boost::json::value parsed = boost::json::parse(line, ec);
            ASSERT_FALSE(ec) << line;
            const auto& object = parsed.as_object();
            // Exactly four keys are present, so no message byte can close the string and open
            // another field.
            EXPECT_EQ(object.size(), 4u);
            EXPECT_EQ(object.at("timestamp").as_string(), "2025-01-31T12:00:05Z");
            EXPECT_EQ(object.at("level").as_string(), "WARN");
            EXPECT_EQ(object.at("target").as_string(), "oskrel_relay::signaling");
            const std::string_view text = object.at("message").as_string();
            // Below 0x80 the message must read back byte for byte. From 0x80 up, the byte is
            // either a stray continuation byte or a lead byte followed by ASCII. Neither is valid,
            // so a replacement character must appear instead.
            if (b < 0x80) {
                EXPECT_EQ(text, message);
            } else {
                EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string_view::npos);  // U+FFFD in place of the bad byte
            }
        }
    }
}

TEST(JsonLine, FormatVariableSelectsJsonOnlyByTheExactWord) {
    struct Case {
        const char* value;
        LineFormat format;
    };
    const Case cases[] = {
        {nullptr, LineFormat::text}, {"", LineFormat::text},    {"text", LineFormat::text},
        {"JSON", LineFormat::text},  {"json ", LineFormat::text}, {"json", LineFormat::json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The raw variable value is passed in. Unset, empty, other letter case and trailing space
        // all fall back to text.
        EXPECT_EQ(parse_line_format(c.value), c.format);
    }
}

class InstalledJson : public ::testing::Test {
protected:
    void TearDown() override { install(parse_filter("info").filter, false); }
    std::vector<std::string> lines;
    // The lambda captures this, so it appends into the fixture's vector and must not be called
    // after the fixture is gone.
    Sink sink() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
};

TEST_F(InstalledJson, RecordsBecomeJsonWithoutColourAndTextStaysTheDefault) {
    // Colour is requested here, yet the JSON line must contain no escape byte. The debug record is
    // below the info filter and is not written.
    install(parse_filter("info").filter, true, sink(), LineFormat::json);
    LOG_WARN(Target::session, "queue {} full", 64);
    LOG_DEBUG(Target::session, "filtered out");
    // Installing again without a format argument returns to the bracketed text layout, as the
    // second captured line shows.
    install(parse_filter("info").filter, false, sink());
    LOG_INFO(Target::relay, "back to text");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(R"({"timestamp":")")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(R"(","level":"WARN","target":"oskrel_relay::session","message":"queue 64 full"})"
                                   "\n"))
        << lines[0];
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
    EXPECT_TRUE(lines[1].starts_with("[")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" INFO  oskrel_relay] back to text\n")) << lines[1];
}

}  // namespace
}  // namespace oskrel::log
