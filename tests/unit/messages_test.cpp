/*
 * Tests the signaling message helpers: handshake classification together with its log lines, the
 * message type reader, the relay classifier, routing key extraction, error replies, the session
 * control texts, the match signal, key prefixes and role names. Most tests loop over a table of
 * cases and name each case with SCOPED_TRACE, so a failure points at its row. The type table is
 * shared by the type reader test and the relay classifier test, so both are held to the same JSON
 * rules. Boost.JSON's parser independently checks the bytes that error_reply and the control texts
 * produce.
 */
#include "session/notices.hpp"
#include "signaling/messages.hpp"

#include "base/logging.hpp"
#include "base/utf8.hpp"

#include <boost/json/parse.hpp>

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskrel::signaling {

// GoogleTest prints these in failure messages.
static void PrintTo(const Handshake& h, std::ostream* os) {
    *os << role_name(h.role) << " key '" << h.key << "'";
}
// Any source other than MatchmakingId prints as token, so a failing comparison of optional routing
// keys shows which member the key came from.
static void PrintTo(const RoutingKey& k, std::ostream* os) {
    *os << (k.source == KeySource::MatchmakingId ? "matchmaking_id" : "token") << " '" << k.key
        << "'";
}

namespace {

using test::debug;
using test::info;
using test::LogCapture;
using test::LogRecord;
using test::warn;

using namespace std::string_literals;

// A fixed peer address passed to every classify_handshake call, and expected word for word in the
// log lines through PEER_S.
constexpr std::string_view PEER = "203.0.113.7:51234";



/** A member's value when it is a string; nothing when absent or of another kind. */
std::optional<std::string_view> string_member(const boost::json::object& object,
                                              std::string_view name) {
    // if_contains gives null for an absent member, so absence and a non-string value both end up
    // as nullopt.
    const boost::json::value* value = object.if_contains(name);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    // The view points into the object's own storage, so it is valid only while the parsed value
    // lives; the callers compare it straight away.
    return std::string_view(value->get_string());
}

// Returns depth opening brackets, then depth closing ones; for example depth 3 gives "[[[]]]".
// Placed as a member value inside an object, it adds one level, so nested_arrays(JSON_MAX_DEPTH -
// 1) reaches exactly JSON_MAX_DEPTH levels, and nested_arrays(JSON_MAX_DEPTH) goes one past it.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// ---------------------------------------------------------------------------
// First messages: result and log lines together, since their order matters.

struct HandshakeCase {
    // Shown by SCOPED_TRACE when a case fails.
    const char* name;
    std::string text;
    // nullopt when the handshake is rejected.
    std::optional<Handshake> expected;
    // The exact records on the signaling target, in order; empty means the rejection must be
    // silent.
    std::vector<LogRecord> logs;
};

// A std::string copy of PEER, so the case table can join it to string literals with +.
const std::string PEER_S(PEER);

// Log lines show the token through key_prefix followed by "..." even when the token is shown
// whole, while a matchmaking key is only named and never printed. An empty key is warned about
// before the type is checked. Keys that are not strings, a missing type, nested keys, trailing
// garbage and invalid UTF-8 anywhere are all rejected without a log line.
std::vector<HandshakeCase> handshake_cases() {
    return {
        {"both keys: matchmaking_id wins",
         R"({"type":"register","token":"tok-123","matchmaking_id":"mm-456"})",
         Handshake{Role::Agent, "mm-456"},
         {info("Agent handshake from " + PEER_S + " (matchmaking routing key)")}},
        {"numeric matchmaking_id falls back to token, whole short key shown",
         R"({"type":"register","matchmaking_id":42,"token":"abc"})",
         Handshake{Role::Agent, "abc"},
         {info("Agent handshake from " + PEER_S + ", token abc...")}},
        {"app with matchmaking key", R"({"type":"connect","matchmaking_id":"room-1"})",
         Handshake{Role::App, "room-1"},
         {info("App handshake from " + PEER_S + " (matchmaking routing key)")}},
        {"8-byte token shown whole", R"({"type":"connect","token":"12345678"})",
         Handshake{Role::App, "12345678"},
         {info("App handshake from " + PEER_S + ", token 12345678...")}},
        {"9-byte token shown cut", R"({"type":"connect","token":"123456789"})",
         Handshake{Role::App, "123456789"},
         {info("App handshake from " + PEER_S + ", token 12345678...")}},
        {"token prefix stops before a split character",
         "{\"type\":\"connect\",\"token\":\"abcdefg\u20acxyz\"}",
         Handshake{Role::App, "abcdefg\u20acxyz"},
         {info("App handshake from " + PEER_S + ", token abcdefg...")}},
        {"keys that are not strings", R"({"type":"register","matchmaking_id":[1],"token":null})",
         std::nullopt, {}},
        {"key of an object value", R"({"type":"register","token":{"a":"b"}})", std::nullopt, {}},
        {"empty token", R"({"type":"register","token":""})", std::nullopt,
         {warn("Empty routing key in handshake from " + PEER_S)}},
        {"empty matchmaking_id beats a non-empty token",
         R"({"type":"connect","matchmaking_id":"","token":"abc"})", std::nullopt,
         {warn("Empty routing key in handshake from " + PEER_S)}},
        {"type compared case-sensitively", R"({"type":"Register","token":"abc"})", std::nullopt,
         {warn("Expected register/connect from " + PEER_S + ", got 'Register'")}},
        {"empty key reported before an unknown type", R"({"type":"subscribe","token":""})",
         std::nullopt, {warn("Empty routing key in handshake from " + PEER_S)}},
        {"decoded type in the warning", R"({"type":"p2p_\"x\"","token":"abc"})", std::nullopt,
         {warn("Expected register/connect from " + PEER_S + ", got 'p2p_\"x\"'")}},
        {"no key", R"({"type":"connect"})", std::nullopt, {}},
        {"no type", R"({"token":"abc"})", std::nullopt, {}},
        {"numeric type", R"({"type":1,"token":"abc"})", std::nullopt, {}},
        {"key only inside a nested object", R"({"type":"register","data":{"token":"abc"}})",
         std::nullopt, {}},
        {"leading spaces and trailing line feed", "   {\"type\":\"register\",\"token\":\"abc\"}\n",
         Handshake{Role::Agent, "abc"},
         {info("Agent handshake from " + PEER_S + ", token abc...")}},
        {"trailing garbage", "{\"type\":\"register\",\"token\":\"abc\"}\nx", std::nullopt, {}},
        {"nesting of 128 levels",
         R"({"type":"register","token":"abc","x":)" + nested_arrays(JSON_MAX_DEPTH - 1) + "}",
         Handshake{Role::Agent, "abc"},
         {info("Agent handshake from " + PEER_S + ", token abc...")}},
        {"nesting of 129 levels",
         R"({"type":"register","token":"abc","x":)" + nested_arrays(JSON_MAX_DEPTH) + "}",
         std::nullopt, {}},
        {"repeated token: last wins", R"({"type":"connect","token":"first","token":"second"})",
         Handshake{Role::App, "second"},
         {info("App handshake from " + PEER_S + ", token second...")}},
        {"repeated type: last wins", R"({"type":"connect","token":"abc","type":"register"})",
         Handshake{Role::Agent, "abc"},
         {info("Agent handshake from " + PEER_S + ", token abc...")}},
        {"matchmaking_id overwritten by a number yields to token",
         R"({"type":"connect","matchmaking_id":"mm","token":"tok","matchmaking_id":7})",
         Handshake{Role::App, "tok"},
         {info("App handshake from " + PEER_S + ", token tok...")}},
        {"escaped key is decoded", R"({"type":"register","token":"a\"b\\c\u00e9\ud83d\ude00"})",
         Handshake{Role::Agent, "a\"b\\c\u00e9\U0001F600"},
         {info("Agent handshake from " + PEER_S + ", token a\"b\\c\u00e9...")}},
        {"escaped member names", R"({"t\u0079pe":"connect","tok\u0065n":"abc"})",
         Handshake{Role::App, "abc"},
         {info("App handshake from " + PEER_S + ", token abc...")}},
        {"member names that only start like ours", R"({"type":"connect","tokens":"abc","tok":"x"})",
         std::nullopt, {}},
        {"invalid UTF-8 in the key", "{\"type\":\"register\",\"token\":\"ab\xff\"}", std::nullopt,
         {}},
        {"invalid UTF-8 in an ignored member",
         "{\"type\":\"register\",\"token\":\"abc\",\"x\":\"\xc0\x80\"}", std::nullopt, {}},
        {"invalid escape in an ignored member",
         R"({"type":"register","token":"abc","x":"\q"})", std::nullopt, {}},
    };
}

TEST(HandshakeClassification, ResultAndLogLines) {
    for (const HandshakeCase& c : handshake_cases()) {
        // The case name is attached to every failure inside this iteration.
        SCOPED_TRACE(c.name);
        // Built inside the loop so that each case sees only its own records and not those of the
        // cases before it.
        const LogCapture capture;
        EXPECT_EQ(classify_handshake(c.text, PEER), c.expected);
        // Only the signaling target is compared, so records written to other targets do not affect
        // the result.
        EXPECT_EQ(capture.records(log::Target::signaling), c.logs);
    }
}

// ---------------------------------------------------------------------------
// The JSON rules, through the type reader; the relay classifier must agree.

struct TypeCase {
    const char* name;
    std::string text;
    // nullopt when the text is rejected, or when type is absent or not a string; an empty string
    // is a valid type and differs from nullopt.
    std::optional<std::string> type;
};

// Only space, tab, CR and LF may surround the value; a form feed, NUL or byte order mark makes the
// text invalid. A repeated member takes its last value, numbers outside the double range are still
// accepted, and a string over 10000 bytes with an escape in the middle must decode whole.
std::vector<TypeCase> type_cases() {
    return {
        {"plain", R"({"type":"p2p_offer","sdp":"v=0"})", "p2p_offer"},
        {"all JSON white space around", " \t\r\n{\"type\":\"ping\"} \t\r\n", "ping"},
        {"form feed after the value", "{\"type\":\"ping\"}\f", std::nullopt},
        {"NUL after the value", "{\"type\":\"ping\"}\0"s, std::nullopt},
        {"byte order mark before the value", "\xef\xbb\xbf{\"type\":\"ping\"}", std::nullopt},
        {"second value after the first", R"({"type":"ping"}{})", std::nullopt},
        {"empty text", "", std::nullopt},
        {"truncated", R"({"type":"ping")", std::nullopt},
        {"comment", R"({"type":"ping"/**/})", std::nullopt},
        {"trailing comma", R"({"type":"ping",})", std::nullopt},
        {"single quotes", R"({'type':'ping'})", std::nullopt},
        {"string root", R"("type")", std::nullopt},
        {"array root", R"(["type","p2p_x"])", std::nullopt},
        {"no type", R"({"kind":"p2p_x"})", std::nullopt},
        {"names close to type", R"({"typ":"p2p_x","types":"p2p_y","Type":"p2p_z"})", std::nullopt},
        {"null type", R"({"type":null})", std::nullopt},
        {"boolean type", R"({"type":true})", std::nullopt},
        {"array type", R"({"type":["p2p_x"]})", std::nullopt},
        {"object type", R"({"type":{"type":"p2p_x"}})", std::nullopt},
        {"empty type", R"({"type":""})", ""},
        {"type only nested", R"({"a":{"type":"p2p_x"},"b":[{"type":"p2p_y"}]})", std::nullopt},
        {"type after nested members", R"({"a":{"type":"x","b":[1,{"c":2}]},"type":"p2p_z"})",
         "p2p_z"},
        {"repeated, string last", R"({"type":1,"type":"p2p_x"})", "p2p_x"},
        {"repeated, number last", R"({"type":"p2p_x","type":1})", std::nullopt},
        {"escapes split the value", R"({"type":"p\u0032p\u005f\n"})", "p2p_\n"},
        {"escape split the member name", R"({"ty\u0070e":"p2p_x"})", "p2p_x"},
        {"surrogate pair", R"({"type":"p2p_\ud83d\ude00"})", "p2p_\U0001F600"},
        {"lone surrogate", R"({"type":"p2p_\ud800"})", std::nullopt},
        {"unknown escape", R"({"type":"p2p_\x"})", std::nullopt},
        {"raw control character", "{\"type\":\"p2p_\tx\"}", std::nullopt},
        {"overlong UTF-8", "{\"type\":\"p2p_\xc0\xaf\"}", std::nullopt},
        {"UTF-8 surrogate", "{\"type\":\"p2p_\xed\xa0\x80\"}", std::nullopt},
        {"truncated UTF-8", "{\"type\":\"p2p_\xe2\x82\"}", std::nullopt},
        {"large numbers are numbers",
         R"({"type":"p2p_x","n":1e400,"m":123456789012345678901234567890})", "p2p_x"},
        {"bad number", R"({"type":"p2p_x","n":01})", std::nullopt},
        {"depth 128", R"({"type":"p2p_x","a":)" + nested_arrays(JSON_MAX_DEPTH - 1) + "}", "p2p_x"},
        {"depth 129", R"({"type":"p2p_x","a":)" + nested_arrays(JSON_MAX_DEPTH) + "}",
         std::nullopt},
        {"long value with an escape past the parser's buffer",
         R"({"type":"p2p_)" + std::string(5000, 'a') + R"(\n)" + std::string(5000, 'b') + R"("})",
         "p2p_" + std::string(5000, 'a') + "\n" + std::string(5000, 'b')},
    };
}

TEST(MessageType, FollowsJsonRules) {
    for (const TypeCase& c : type_cases()) {
        SCOPED_TRACE(c.name);
        // parse_message_type returns the decoded value, so escapes in the text do not appear in
        // the result.
        EXPECT_EQ(parse_message_type(c.text), c.type);
    }
}

TEST(RelayText, AgreesWithTypeReaderOnEveryJsonRule) {
    for (const TypeCase& c : type_cases()) {
        SCOPED_TRACE(c.name);
        // The expected relay kind is derived from the type row. For example, "plain" decodes to
        // p2p_offer and gives P2pSignal, "escapes split the value" decodes to "p2p_\n" and also
        // relays, and "empty type" or any rejected text gives Dropped.
        const bool p2p = c.type && c.type->starts_with(P2P_TYPE_PREFIX);
        EXPECT_EQ(classify_relay_text(c.text), p2p ? RelayKind::P2pSignal : RelayKind::Dropped);
    }
}

// The prefix must start the decoded type and match its case, and the bare prefix alone is enough.
// The last of two type members decides, and text that is not a JSON object is dropped even when it
// looks like a p2p type.
TEST(RelayText, OnlyP2pTypesAreRelayed) {
    struct Case {
        std::string text;
        RelayKind expected;
    };
    const std::vector<Case> cases = {
        {R"({"type":"p2p_"})", RelayKind::P2pSignal},
        {R"({"type":"p2p_x"})", RelayKind::P2pSignal},
        {R"({"type":"p2p_ice","candidate":"candidate:1 1 udp 2122260223 192.0.2.1 5000 typ host"})",
         RelayKind::P2pSignal},
        {R"({"type":"p\u0032p\u005f"})", RelayKind::P2pSignal},
        {R"({"type":"p2p"})", RelayKind::Dropped},
        {R"({"type":"p2p-x"})", RelayKind::Dropped},
        {R"({"type":"P2P_x"})", RelayKind::Dropped},
        {R"({"type":"xp2p_"})", RelayKind::Dropped},
        {R"({"type":"ping"})", RelayKind::Dropped},
        {R"({"type":"offer"})", RelayKind::Dropped},
        {R"({"type":"p"})", RelayKind::Dropped},
        {R"({"type":""})", RelayKind::Dropped},
        {R"({"type":4})", RelayKind::Dropped},
        {R"({"kind":"p2p_x"})", RelayKind::Dropped},
        {R"({"type":"p2p_x","type":"ping"})", RelayKind::Dropped},
        {R"({"type":"ping","type":"p2p_x"})", RelayKind::P2pSignal},
        {R"({"type":"p2p_x","type":false})", RelayKind::Dropped},
        {R"({"data":{"type":"p2p_x"}})", RelayKind::Dropped},
        {"p2p_offer", RelayKind::Dropped},
        {R"({"type":"p2p_x"} trailing)", RelayKind::Dropped},
        {"", RelayKind::Dropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The raw text serves as the trace label, since these rows have no names.
        EXPECT_EQ(classify_relay_text(c.text), c.expected);
    }
}

// ---------------------------------------------------------------------------

TEST(RoutingKey, MatchmakingIdBeforeTokenAndEmptyKept) {
    // A string matchmaking_id wins whatever the member order; a non-string one falls through to
    // token. Unlike classify_handshake, an empty key is returned rather than rejected, and no type
    // member is needed. A non-object root or invalid JSON gives nullopt.
    struct Case {
        std::string text;
        std::optional<RoutingKey> expected;
    };
    const std::vector<Case> cases = {
        {R"({"token":"t","matchmaking_id":"m"})", RoutingKey{"m", KeySource::MatchmakingId}},
        {R"({"matchmaking_id":"m"})", RoutingKey{"m", KeySource::MatchmakingId}},
        {R"({"token":"t"})", RoutingKey{"t", KeySource::Token}},
        {R"({"matchmaking_id":false,"token":"t"})", RoutingKey{"t", KeySource::Token}},
        {R"({"matchmaking_id":"","token":"t"})", RoutingKey{"", KeySource::MatchmakingId}},
        {R"({"token":""})", RoutingKey{"", KeySource::Token}},
        {R"({"matchmaking_id":1,"token":2})", std::nullopt},
        {R"({"type":"register"})", std::nullopt},
        {R"(["matchmaking_id","m"])", std::nullopt},
        {R"({"token":"t"},)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_routing_key(c.text), c.expected);
    }
}

// ---------------------------------------------------------------------------

TEST(ErrorReply, RoundTripsThroughStrictParser) {
    // Holds all 32 bytes from 0x00 to 0x1f, NUL included; the loop stops at 0x20, which a char can
    // hold.
    std::string every_control;
    for (char c = 0; c < 0x20; ++c)
        every_control += c;
    // The last reason also covers key_prefix output. The key's bytes k, quote, backslash, line
    // feed and the 2-byte é come to 6, and x and y bring the cut to 8, so the reason carries all
    // of those characters to be escaped.
    const std::vector<std::string> reasons = {
        "",
        std::string(RATE_LIMITED_REASON),
        R"(say "hi")",
        R"(C:\path\)",
        R"(\")",
        every_control,
        "line1\nline2\r\n\ttab\b\f",
        "\x7f and / and \u00e9\u20ac\U0001F600 stay",
        "no agent for token " + std::string(key_prefix("k\"\\\n\u00e9xyz123")) + "...",
    };
    for (const std::string& reason : reasons) {
        SCOPED_TRACE(reason);
        const std::string reply = error_reply(reason);
        boost::system::error_code ec;
        // The error_code overload reports bad JSON through ec instead of throwing.
        const boost::json::value parsed = boost::json::parse(reply, ec);
        // A failing ASSERT ends the whole test, so the reasons after this one go unchecked.
        ASSERT_FALSE(ec) << reply;
        ASSERT_TRUE(parsed.is_object()) << reply;
        const boost::json::object& object = parsed.get_object();
        // Exactly the two members: nothing extra is written.
        EXPECT_EQ(object.size(), 2u);
        EXPECT_EQ(string_member(object, "type"), "error");
        EXPECT_EQ(string_member(object, "reason"), reason);
        // Member order is fixed: type comes before reason.
        EXPECT_TRUE(reply.starts_with(R"({"type":"error","reason":")")) << reply;
    }
}

TEST(ErrorReply, ExactBytes) {
    struct Case {
        std::string reason;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {std::string(RATE_LIMITED_REASON),
         R"({"type":"error","reason":"rate limited, try again later"})"},
        {R"(a"b\c)", R"({"type":"error","reason":"a\"b\\c"})"},
        {"\n\r\t\b\f", R"({"type":"error","reason":"\n\r\t\b\f"})"},
        {"\x01\x1f"s + '\0', R"({"type":"error","reason":"\u0001\u001f\u0000"})"},
        {"\u00e9/\x7f", "{\"type\":\"error\",\"reason\":\"\u00e9/\x7f\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(error_reply(c.reason), c.expected);
    }
    // The opening {"type":"error","reason":" is 26 bytes, the reason is 29 and the closing quote
    // and brace are 2, so 26 + 29 + 2 = 57.
    EXPECT_EQ(error_reply(RATE_LIMITED_REASON).size(), 57u);
}

TEST(ControlTexts, AreCompactJsonOfTheirType) {
    struct Case {
        std::string_view text;
        std::string_view type;
        std::size_t bytes;
    };
    // The byte counts fix compact output; for example {"type":"matched"} is 1 + 6 + 1 + 9 + 1 = 18
    // bytes, with no spaces.
    const Case cases[] = {
        {session::MATCHED_TEXT, "matched", 18},
        {session::SESSION_REPLACED_TEXT, "session_replaced", 63},
        {session::PEER_GONE_TEXT, "peer_gone", 20},
        {session::AGENT_GONE_TEXT, "agent_gone", 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text.size(), c.bytes);
        EXPECT_EQ(parse_message_type(c.text), std::string(c.type));
    }
    boost::system::error_code ec;
    // session_replaced also carries a reason, so it is parsed in full instead of only having its
    // type read.
    const auto replaced = boost::json::parse(session::SESSION_REPLACED_TEXT, ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(replaced.is_object());
    EXPECT_EQ(string_member(replaced.get_object(), "reason"), "another device connected");
}

// The rows show a case-sensitive substring search that ignores JSON structure: "unmatched" inside
// a p2p message counts, and "MATCHED" does not.
TEST(MatchSignal, AnyTextContainingTheWord) {
    struct Case {
        std::string_view text;
        bool expected;
    };
    const Case cases[] = {
        {session::MATCHED_TEXT, true},
        {"matched", true},
        {R"({"type":"p2p_x","note":"unmatched"})", true},
        {"matche", false},
        {"match ed", false},
        {"MATCHED", false},
        {session::PEER_GONE_TEXT, false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_match_signal(c.text), c.expected);
    }
}

// The prefix is at most 8 bytes. When byte 8 falls inside a multi-byte character, that whole
// character is dropped; for example, in "abcdef€xyz" the € takes bytes 7 to 9, so only "abcdef"
// remains. Five é characters are 10 bytes, and the cut at 8 falls on a character boundary, giving
// four.
TEST(KeyPrefix, EightBytesCutBackToACharacterBoundary) {
    struct Case {
        const char* name;
        std::string_view key;
        std::string_view expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"shorter", "abc", "abc"},
        {"exactly 8", "abcdefgh", "abcdefgh"},
        {"9 bytes", "abcdefghi", "abcdefgh"},
        {"long", "0123456789abcdef", "01234567"},
        {"2-byte char ends at byte 8", "abcdef\u00e9xyz", "abcdef\u00e9"},
        {"2-byte char straddles", "abcdefg\u00e9xyz", "abcdefg"},
        {"3-byte char, 1 byte inside", "abcdefg\u20acxyz", "abcdefg"},
        {"3-byte char, 2 bytes inside", "abcdef\u20acxyz", "abcdef"},
        {"3-byte char ends at byte 8", "abcde\u20acxyz", "abcde\u20ac"},
        {"4-byte char, 1 byte inside", "abcdefg\U0001F600", "abcdefg"},
        {"4-byte char, 2 bytes inside", "abcdef\U0001F600", "abcdef"},
        {"4-byte char, 3 bytes inside", "abcde\U0001F600", "abcde"},
        {"4-byte char ends at byte 8", "abcd\U0001F600xyz", "abcd\U0001F600"},
        {"only multi-byte chars", "\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9"},
        {"continuation bytes only", "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80",
         "\x80\x80\x80\x80\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view prefix = key_prefix(c.key);
        EXPECT_EQ(prefix, c.expected);
        // The result must be a view into the caller's buffer, not a copy, so it lives only as long
        // as the key.
        EXPECT_EQ(prefix.data(), c.key.data());
        // Validity is only required for valid input; rows like the continuation-byte one pin down
        // the bytes only.
        if (is_valid_utf8(c.key)) {
            EXPECT_TRUE(is_valid_utf8(prefix));
        }
    }
}

TEST(RoleName, LogWords) {
    // The same words begin the handshake log lines, such as "Agent handshake from".
    EXPECT_EQ(role_name(Role::Agent), "Agent");
    EXPECT_EQ(role_name(Role::App), "App");
}

}  // namespace
}  // namespace oskrel::signaling
