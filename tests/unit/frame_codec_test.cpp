// The frame reader and writer against the WebSocket framing rules, fed in
// every chunking from one whole buffer down to single bytes.

#include "websocket/frame_reader.hpp"
#include "websocket/frame_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oskrel::ws {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

// First-byte bits of a frame header: FIN and the three reserved bits occupy the top nibble, and
// the opcodes below fill the low nibble, so a test ORs one flag set with one opcode to build the
// first byte.
constexpr std::uint8_t FIN = 0x80;
constexpr std::uint8_t RSV1 = 0x40;
constexpr std::uint8_t RSV2 = 0x20;
constexpr std::uint8_t RSV3 = 0x10;
constexpr std::uint8_t CONT = 0x0;
constexpr std::uint8_t TEXT = 0x1;
constexpr std::uint8_t BINARY = 0x2;
constexpr std::uint8_t CLOSE = 0x8;
constexpr std::uint8_t PING = 0x9;
constexpr std::uint8_t PONG = 0xA;

// Shortest makes append_length pick the minimal form the framing rules require, while Bits16 and
// Bits64 force a longer form so tests can build non-minimal lengths the reader must refuse.
enum class LengthForm { Shortest, Bits16, Bits64 };

// The defaults describe a well-formed masked client frame; tests override masked or form only to
// build frames the reader must reject.
struct FrameOptions {
    bool masked = true;
    LengthForm form = LengthForm::Shortest;
    std::array<std::uint8_t, 4> key{0x37, 0xFA, 0x21, 0x3D};
};

// Writes the second header byte (the mask bit ORed with the 7-bit length, or with the marker 126
// or 127) followed by any extended length, most significant byte first. For example, len 300 in
// Shortest form resolves to Bits16 and yields mask|126, 0x01, 0x2C.
void append_length(Bytes& out, std::uint8_t mask_bit, std::uint64_t len, LengthForm form) {
    // Resolves Shortest to the minimal form: below 126 fits the 7-bit field, up to 65535 needs 16
    // bits, and anything larger needs 64 bits.
    if (form == LengthForm::Shortest)
        form = len < 126 ? LengthForm::Shortest : len <= 0xFFFF ? LengthForm::Bits16 : LengthForm::Bits64;
    if (form == LengthForm::Shortest) {
        // In this branch len is below 126 unless the form was forced, so ORing it with the mask
        // bit keeps the length out of bit 7.
        out.push_back(static_cast<std::uint8_t>(mask_bit | len));
    } else if (form == LengthForm::Bits16) {
        out.insert(out.end(), {static_cast<std::uint8_t>(mask_bit | 126), static_cast<std::uint8_t>(len >> 8),
                               static_cast<std::uint8_t>(len)});
    } else {
        out.push_back(static_cast<std::uint8_t>(mask_bit | 127));
        // Eight bytes, shifting from 56 down to 0, so the most significant byte comes first.
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
    }
}

/** A client frame as a browser would send it (masked), or deliberately not. */
Bytes frame(std::uint8_t first, std::string_view payload, FrameOptions o = {}) {
    // Layout: first byte, length with the mask bit, the four key bytes when masked, then the
    // payload XORed with key[i % 4]. An unmasked frame XORs with 0, which copies the payload
    // unchanged.
    Bytes out{first};
    append_length(out, o.masked ? 0x80 : 0, payload.size(), o.form);
    if (o.masked) out.insert(out.end(), o.key.begin(), o.key.end());
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<std::uint8_t>(payload[i]) ^ (o.masked ? o.key[i % 4] : 0));
    return out;
}

/** Only the header of a masked frame announcing `len` bytes. */
Bytes header_only(std::uint8_t first, std::uint64_t len) {
    // A header with no payload lets a test announce any length, even one far larger than it will
    // ever send, and then feed the payload separately or not at all.
    Bytes out{first};
    append_length(out, 0x80, len, LengthForm::Shortest);
    out.insert(out.end(), {0, 0, 0, 0});  // a zero key leaves payload bytes as they are
    return out;
}

// Concatenates the parts in the order given, so a multi-frame stream reads left to right.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A close payload is the status code as two bytes, high byte first, followed by the reason. For
// example, code 1000 gives bytes 0x03, 0xE8.
std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
    std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return p.append(reason);
}

// Flattens each reader event into a string such as text:hello, close:1000:bye or fail:1002. Whole
// event sequences can then be compared with a single EXPECT_EQ.
std::string describe(const FrameEvent& event) {
    struct {
        std::string operator()(const DataMessage& m) const {
            return (m.type == MessageType::Text ? "text:" : "binary:") + m.payload;
        }
        std::string operator()(const PingFrame& p) const { return "ping:" + p.payload; }
        std::string operator()(const PongFrame& p) const { return "pong:" + p.payload; }
        std::string operator()(const CloseFrame& c) const { return "close:" + std::to_string(c.code) + ":" + c.reason; }
        std::string operator()(const ProtocolFailure& f) const { return "fail:" + std::to_string(f.code); }
    } visitor;
    return std::visit(visitor, event);
}

// Feeds the stream to a fresh reader in slices of chunk bytes, the last slice being shorter when
// the size is not a multiple. For example, 10 bytes in chunks of 3 go in as 3, 3, 3 and 1. Events
// from every feed are collected in order.
std::vector<std::string> read_all(const Bytes& stream, std::size_t chunk, ReaderLimits limits = {}) {
    FrameReader reader(limits);
    std::vector<std::string> events;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - i);
        reader.feed(std::span(stream.data() + i, n), [&](FrameEvent e) { events.push_back(describe(e)); });
    }
    return events;
}

/** The reader must not care how the socket splits the stream. */
void expect_events(const Bytes& stream, const std::vector<std::string>& expected, const std::string& name,
                   ReaderLimits limits = {}) {
    // stream.size() + 1 delivers everything in one call. Chunks of 1, 2, 3 and 7 cut headers,
    // extended lengths, keys and payloads at many different points.
    for (std::size_t chunk : {stream.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}})
        EXPECT_EQ(read_all(stream, chunk, limits), expected) << name << ", chunks of " << chunk;
}

// name labels failures, stream is the raw client bytes, and expected is the full event sequence
// the reader must report.
struct Case {
    std::string name;
    Bytes stream;
    std::vector<std::string> expected;
};

// Each expected list is complete: after a close or a failure the reader reports nothing more, so
// trailing frames must produce no events.
TEST(FrameReader, FollowsTheFramingRules) {
    // 70000 exceeds 65535, so each fragment built from this string uses the 64-bit length form.
    const std::string big(70000, 'b');
    std::vector<Case> cases = {
        {"text", frame(FIN | TEXT, "hello"), {"text:hello"}},
        {"empty binary", frame(FIN | BINARY, ""), {"binary:"}},
        {"two messages in one chunk", cat({frame(FIN | TEXT, "a"), frame(FIN | BINARY, "\x00\xff"s)}),
         {"text:a", "binary:\x00\xff"s}},
        {"fragmented text", cat({frame(TEXT, "he"), frame(CONT, ""), frame(CONT, "ll"), frame(FIN | CONT, "o")}),
         {"text:hello"}},
        {"control frames between fragments",
         cat({frame(BINARY, "ab"), frame(FIN | PING, "p"), frame(CONT, "cd"), frame(FIN | PONG, "q"),
              frame(FIN | CONT, "ef")}),
         {"ping:p", "pong:q", "binary:abcdef"}},
        {"large fragmented binary", cat({frame(BINARY, big), frame(FIN | CONT, big)}), {"binary:" + big + big}},
        {"close between fragments drops the message", cat({frame(TEXT, "par"), frame(FIN | CLOSE, "")}),
         {"close:1005:"}},
        {"nothing after close", cat({frame(FIN | CLOSE, close_payload(1000, "bye")), frame(FIN | TEXT, "late")}),
         {"close:1000:bye"}},
        {"nothing after a failure", cat({frame(FIN | CONT, "x"), frame(FIN | TEXT, "late")}), {"fail:1002"}},
        {"continuation without a message", frame(FIN | CONT, "x"), {"fail:1002"}},
        {"new message inside a fragmented one", cat({frame(TEXT, "a"), frame(FIN | TEXT, "b")}), {"fail:1002"}},
        {"new binary inside a fragmented text", cat({frame(TEXT, "a"), frame(FIN | BINARY, "b")}), {"fail:1002"}},
        {"unmasked data frame", frame(FIN | TEXT, "hi", {.masked = false}), {"fail:1002"}},
        {"unmasked ping", frame(FIN | PING, "", {.masked = false}), {"fail:1002"}},
        {"rsv1 on text", frame(FIN | RSV1 | TEXT, "hi"), {"fail:1002"}},
        {"rsv2 on binary", frame(FIN | RSV2 | BINARY, "hi"), {"fail:1002"}},
        {"rsv3 on continuation", cat({frame(TEXT, "a"), frame(FIN | RSV3 | CONT, "b")}), {"fail:1002"}},
        {"rsv1 on ping", frame(FIN | RSV1 | PING, ""), {"fail:1002"}},
        {"fragmented ping", frame(PING, "p"), {"fail:1002"}},
        {"ping of 125 bytes", frame(FIN | PING, std::string(125, 'p')), {"ping:" + std::string(125, 'p')}},
        {"ping of 126 bytes", frame(FIN | PING, std::string(126, 'p')), {"fail:1002"}},
        {"close of 126 bytes", frame(FIN | CLOSE, close_payload(1000, std::string(124, 'r'))), {"fail:1002"}},
        {"empty close", frame(FIN | CLOSE, ""), {"close:1005:"}},
        {"one-byte close", frame(FIN | CLOSE, "\x03"), {"fail:1002"}},
        {"close reason in UTF-8", frame(FIN | CLOSE, close_payload(4000, "d\xC3\xA9j\xC3\xA0")),
         {"close:4000:d\xC3\xA9j\xC3\xA0"}},
        {"close reason not UTF-8", frame(FIN | CLOSE, close_payload(1000, "\xC3")), {"fail:1007"}},
        {"close reason with a surrogate", frame(FIN | CLOSE, close_payload(1000, "\xED\xA0\x80")), {"fail:1007"}},
        {"16-bit length for 125 bytes", frame(FIN | BINARY, std::string(125, 'x'), {.form = LengthForm::Bits16}),
         {"fail:1002"}},
        {"64-bit length for 126 bytes", frame(FIN | BINARY, std::string(126, 'x'), {.form = LengthForm::Bits64}),
         {"fail:1002"}},
        {"64-bit length for 65535 bytes", frame(FIN | BINARY, std::string(65535, 'x'), {.form = LengthForm::Bits64}),
         {"fail:1002"}},
        // The top bit must be clear: a length that sets it is malformed, not too big.
        {"64-bit length with the top bit set", cat({Bytes{FIN | BINARY, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}, Bytes(4, 0)}),
         {"fail:1002"}},
        {"64-bit length with every bit set, on a continuation",
         cat({frame(TEXT, "a"), Bytes{FIN | CONT, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(4, 0)}),
         {"fail:1002"}},
        {"64-bit length of 2^63 - 1", cat({Bytes{FIN | BINARY, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                           Bytes(4, 0)}),
         {"fail:1009"}},
    };
    // The opcodes this loop adds are the reserved non-control (3 to 7) and reserved control (0xB
    // to 0xF) values; each must fail with 1002.
    for (std::uint8_t op : {3, 4, 5, 6, 7, 0xB, 0xC, 0xD, 0xE, 0xF})
        cases.push_back({"reserved opcode " + std::to_string(op), frame(FIN | op, ""), {"fail:1002"}});
    // Close codes the reader must accept, including both ends of the 3000 to 3999 and 4000 to 4999
    // ranges.
    for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 3999,
                               4000, 4999})
        cases.push_back({"close code " + std::to_string(code), frame(FIN | CLOSE, close_payload(code, "r")),
                         {"close:" + std::to_string(code) + ":r"}});
    // Codes that must never appear in a received close, such as 1005 and 1006, or that lie outside
    // every allowed range; each fails with 1002.
    for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2000, 2999, 5000, 65535})
        cases.push_back({"close code " + std::to_string(code), frame(FIN | CLOSE, close_payload(code)), {"fail:1002"}});
    // Lengths on each side of the form boundaries: 125 and 126 cross from 7-bit to 16-bit, and
    // 65535 and 65536 cross from 16-bit to 64-bit.
    for (std::size_t len : {0, 1, 125, 126, 127, 65535, 65536, 65537}) {
        std::string payload(len, 'z');
        // Every 97th byte gets the distinct value i / 97, so a misplaced or dropped byte changes
        // the payload. For example, at len 200, bytes 0, 97 and 194 become 0, 1 and 2.
        for (std::size_t i = 0; i < len; i += 97) payload[i] = static_cast<char>(i / 97);  // not all alike
        cases.push_back({"binary of " + std::to_string(len), frame(FIN | BINARY, payload), {"binary:" + payload}});
    }
    for (const auto& c : cases) expect_events(c.stream, c.expected, c.name);
}

struct Utf8Case {
    std::string text;
    bool valid;
};

// Built once on first call and shared by every test that loops over these cases.
const std::vector<Utf8Case>& utf8_cases() {
    static const std::vector<Utf8Case> cases = {
        {"plain ASCII that spans more than one machine word", true},
        {"\xC2\xA2 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xED\x9F\xBF\xEE\x80\x80", true},  // either side of the surrogates
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},  // U+FFFF, U+10FFFF
        {"\xC0\x80", false},                     // overlong NUL
        {"\xC1\xBF", false},
        {"\xE0\x9F\xBF", false},          // overlong three bytes
        {"\xF0\x8F\xBF\xBF", false},      // overlong four bytes
        {"\xED\xA0\x80", false},          // lone high surrogate
        {"\xED\xBF\xBF", false},          // lone low surrogate
        {"\xF4\x90\x80\x80", false},      // U+110000
        {"\xF5\x80\x80\x80", false},
        {"ok\xFF", false},
        {"\x80", false},                  // continuation without a lead
        {"\xE2\x82", false},              // truncated at the end
        {"caf\xC3", false},
        {"\xF0\x9F\x98", false},
        {"\xC3\x28", false},              // lead followed by ASCII
    };
    return cases;
}

TEST(FrameReader, ValidatesTextAcrossFragmentsAndFrames) {
    for (const auto& c : utf8_cases()) {
        const std::vector<std::string> expected = {c.valid ? "text:" + c.text : "fail:1007"};
        // The whole text in one final frame, fed at every chunking, must give the valid message or
        // fail:1007.
        expect_events(frame(FIN | TEXT, c.text), expected, "single frame");
        // Every split point, so code points are cut between fragments in every way.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            // A Ping between the two fragments forces validation state to survive an interleaved
            // control frame. A cut at 0 or at the end leaves one fragment empty.
            const Bytes stream =
                cat({frame(TEXT, c.text.substr(0, cut)), frame(FIN | PING, ""), frame(FIN | CONT, c.text.substr(cut))});
            // Only the last event is checked: on success it follows the ping event, and on failure
            // it is the fail event, whether the bad byte came before or after the Ping.
            const auto events = read_all(stream, stream.size());
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back(), expected.front()) << "split at " << cut << " of case " << c.text;
        }
        // An empty final fragment must not let a truncated code point through.
        expect_events(cat({frame(TEXT, c.text), frame(FIN | CONT, "")}), expected, "empty last fragment");
    }
}

TEST(FrameReader, RejectsBadTextBeforeTheMessageEnds) {
    // A server must not buffer megabytes of a message already known to be bad.
    // The bad byte arrives early in a frame whose rest never comes.
    const Bytes stream = cat({frame(TEXT, "ok"), header_only(FIN | CONT, 1 << 20), Bytes{'a', 0xC0, 'b'}});
    // Byte by byte and all at once, so the early rejection holds however the bytes are split.
    for (std::size_t chunk : {std::size_t{1}, stream.size()})
        EXPECT_EQ(read_all(stream, chunk), std::vector<std::string>{"fail:1007"}) << chunk;
}

TEST(FrameReader, EnforcesSizeLimitsAtTheHeader) {
    // Small limits make the boundaries cheap to cross. For example, the message at the limit is
    // 100 + 100 + 50 = 250 bytes, and one over announces 100 + 100 + 51 = 251.
    const ReaderLimits small{.max_frame = 100, .max_message = 250};
    const std::string f100(100, 'f');
    // The header_only cases send no payload, so a fail:1009 there can come only from the announced
    // length. The Ping of 101 bytes exceeds max_frame yet is accepted, because control frames are
    // exempt from both counts.
    const std::vector<Case> cases = {
        {"frame at the limit", frame(FIN | BINARY, f100), {"binary:" + f100}},
        {"frame one over", header_only(FIN | BINARY, 101), {"fail:1009"}},
        {"continuation one over", cat({frame(TEXT, "a"), header_only(FIN | CONT, 101)}), {"fail:1009"}},
        {"message at the limit", cat({frame(BINARY, f100), frame(CONT, f100), frame(FIN | CONT, f100.substr(50))}),
         {"binary:" + f100 + f100 + f100.substr(50)}},
        {"message one over", cat({frame(BINARY, f100), frame(CONT, f100), header_only(FIN | CONT, 51)}),
         {"fail:1009"}},
        {"control frames do not count", cat({frame(BINARY, f100), frame(FIN | PING, f100 + "p"),
                                             frame(FIN | CONT, f100)}),
         {"ping:" + f100 + "p", "binary:" + f100 + f100}},
        {"the count restarts with each message",
         cat({frame(BINARY, f100), frame(FIN | CONT, f100), frame(BINARY, f100), frame(FIN | CONT, f100)}),
         {"binary:" + f100 + f100, "binary:" + f100 + f100}},
    };
    for (const auto& c : cases) expect_events(c.stream, c.expected, c.name, small);
}

TEST(FrameReader, EnforcesTheRelayLimitsExactly) {
    FrameReader reader;
    std::vector<std::string> events;
    // Data messages are recorded by size only, so the expected strings stay small despite megabyte
    // payloads.
    const auto on_event = [&](FrameEvent e) {
        events.push_back(std::holds_alternative<DataMessage>(e)
                             ? "message of " + std::to_string(std::get<DataMessage>(e).payload.size())
                             : describe(e));
    };
    const Bytes zeros(1 << 20, 0);  // payload chunk, reused so only the message itself is held
    // Sends the header, then the payload in slices of up to 1 MiB; the last slice covers whatever
    // remains of len.
    const auto send_frame = [&](std::uint8_t first, std::uint64_t len) {
        reader.feed(header_only(first, len), on_event);
        for (std::uint64_t sent = 0; sent < len; sent += zeros.size())
            reader.feed(std::span(zeros.data(), std::min<std::uint64_t>(zeros.size(), len - sent)), on_event);
    };
    // A single-frame message exactly at the frame limit.
    send_frame(FIN | BINARY, MAX_FRAME_SIZE);
    // A fragmented message: this frame and the two continuations below are full-size, and the
    // final remainder brings the total to exactly MAX_MESSAGE_SIZE.
    send_frame(BINARY, MAX_FRAME_SIZE);
    for (int i = 0; i < 2; ++i) send_frame(CONT, MAX_FRAME_SIZE);
    send_frame(FIN | CONT, MAX_MESSAGE_SIZE - 3 * MAX_FRAME_SIZE);
    EXPECT_EQ(events, (std::vector<std::string>{"message of " + std::to_string(MAX_FRAME_SIZE),
                                                "message of " + std::to_string(MAX_MESSAGE_SIZE)}));

    // Four full frames are sent here; the expected fail:1009 from a further one-byte header
    // requires those four to already reach MAX_MESSAGE_SIZE.
    events.clear();
    send_frame(BINARY, MAX_FRAME_SIZE);
    for (int i = 0; i < 3; ++i) send_frame(CONT, MAX_FRAME_SIZE);
    reader.feed(header_only(FIN | CONT, 1), on_event);  // one byte over, refused on its header alone
    EXPECT_EQ(events, std::vector<std::string>{"fail:1009"});

    FrameReader fresh;
    const Bytes over = header_only(FIN | BINARY, MAX_FRAME_SIZE + 1);
    std::span<const std::uint8_t> input(over);
    // next() takes the span by reference and returns one event per call, with no callback, for an
    // over-size header on its own.
    const auto event = fresh.next(input);
    ASSERT_TRUE(event);
    EXPECT_EQ(describe(*event), "fail:1009");
}

TEST(FrameReader, HoldsNoHeapMemoryBetweenMessages) {
    FrameReader reader;
    std::vector<FrameEvent> events;
    const auto keep = [&](FrameEvent e) { events.push_back(std::move(e)); };
    const std::string payload(4000, 'm');
    // A complete message hands its payload out in the event, after which the reader must own no
    // heap memory.
    reader.feed(frame(FIN | BINARY, payload), keep);
    EXPECT_EQ(reader.heap_bytes(), 0u);

    // A header announcing a huge frame must not reserve for it: beyond one
    // 64 KiB start, memory follows the bytes that came.
    const Bytes stream = cat({header_only(BINARY, MAX_FRAME_SIZE), Bytes(3000, 'x')});
    reader.feed(stream, keep);
    // The reader holds memory for the 3000 bytes that arrived, but no more than one 64 KiB start,
    // despite the 16 MiB announcement.
    EXPECT_GT(reader.heap_bytes(), 0u);
    EXPECT_LE(reader.heap_bytes(), 64u * 1024);

    // The remaining bytes complete the first fragment; the Ping and the three-byte last fragment
    // that follow make the message MAX_FRAME_SIZE + 3 bytes.
    reader.feed(Bytes(MAX_FRAME_SIZE - 3000, 'y'), keep);
    reader.feed(frame(FIN | PING, std::string(100, 'p')), keep);
    reader.feed(frame(FIN | CONT, "end"), keep);
    // Once the fragmented message is delivered, the buffer that grew to hold it is released.
    EXPECT_EQ(reader.heap_bytes(), 0u);
    // Three events: the 4000-byte message, the Ping, and the reassembled message.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<DataMessage>(events[2]).payload.size(), MAX_FRAME_SIZE + 3);
}

// What the reader holds is charged to the relay's queue budget: a header
// costs its sender 14 bytes, so it must not be charged for the length it
// announces, only for the payload that has come.
TEST(FrameReader, HoldsWhatHasArrivedNotWhatAHeaderAnnounces) {
    // held is the number of payload bytes the reader should report holding after the stream is fed
    // without error.
    struct Case {
        const char* name;
        Bytes stream;
        std::size_t held;
    };
    const Bytes first = frame(BINARY, std::string(100, 'f'));
    // Worked counts: a fragment plus 50 bytes of the next gives 100 + 50 = 150, and a fragment
    // plus 20 Ping bytes gives 120. Once a Ping or a message is whole, it is handed out and no
    // longer counted.
    const Case cases[] = {
        {"part of a header", Bytes{FIN | BINARY, 0xFF, 0, 0}, 0},
        {"a header announcing 16 MiB", header_only(FIN | BINARY, MAX_FRAME_SIZE), 0},
        {"a text header announcing 64 KiB", header_only(FIN | TEXT, 64 * 1024), 0},
        {"a header and 3000 bytes of its payload", cat({header_only(FIN | BINARY, MAX_FRAME_SIZE), Bytes(3000, 'x')}),
         3000},
        {"a 16-bit length and 10 bytes", cat({header_only(FIN | BINARY, 1000), Bytes(10, 'x')}), 10},
        {"a whole first fragment", first, 100},
        {"a fragment and the next one's header", cat({first, header_only(CONT, MAX_FRAME_SIZE)}), 100},
        {"a fragment and part of the last one", cat({first, header_only(FIN | CONT, 500), Bytes(50, 'x')}), 150},
        {"a Ping's header between fragments", cat({first, header_only(FIN | PING, 125)}), 100},
        {"part of a Ping between fragments", cat({first, header_only(FIN | PING, 125), Bytes(20, 'p')}), 120},
        {"a whole Ping between fragments", cat({first, frame(FIN | PING, std::string(125, 'p'))}), 100},
        {"a whole message", frame(FIN | BINARY, std::string(5000, 'w')), 0},
        {"a message and the next one's header",
         cat({frame(FIN | TEXT, "done"), header_only(FIN | BINARY, MAX_FRAME_SIZE)}), 0},
    };
    for (const Case& c : cases) {
        // Whole, byte by byte and in sevens, so partial headers are held at zero whatever the
        // split.
        for (const std::size_t chunk : {c.stream.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            FrameReader reader;
            std::vector<std::string> events;
            for (std::size_t i = 0; i < c.stream.size(); i += chunk)
                reader.feed(std::span(c.stream).subspan(i, std::min(chunk, c.stream.size() - i)),
                            [&](FrameEvent e) { events.push_back(describe(e)); });
            for (const auto& e : events) EXPECT_FALSE(e.starts_with("fail:")) << e;
            EXPECT_EQ(reader.held_bytes(), c.held);
        }
    }
}

TEST(FrameReader, AMessagesLastFrameGrowsTheBufferToItsSizeNotPastIt) {
    // What a reader holds is charged to the relay's queue budget: a message
    // of 2.5 MiB must not hold the 4 MiB that doubling would reach.
    constexpr std::size_t SIZE = 5u << 19;
    struct Case {
        const char* name;
        std::vector<Bytes> frames;  // the whole message but its last byte
    };
    // The single frame uses one 64-bit length. The two fragments split the message into halves of
    // 1,310,720 bytes each, together SIZE.
    const Bytes single = frame(FIN | BINARY, std::string(SIZE, 's'));
    const Bytes first = frame(BINARY, std::string(SIZE / 2, 'f'));
    const Bytes last = frame(FIN | CONT, std::string(SIZE - SIZE / 2, 'l'));
    // Each case drops the message's last byte, so no event fires and the reader still holds its
    // buffer when measured.
    const Case cases[] = {
        {"one frame", {Bytes(single.begin(), single.end() - 1)}},
        {"its last fragment", {first, Bytes(last.begin(), last.end() - 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        std::vector<FrameEvent> events;
        // In the pieces the relay reads: memory follows the bytes that came.
        for (const Bytes& bytes : c.frames)
            for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024)
                reader.feed(std::span(bytes).subspan(at, std::min<std::size_t>(64 * 1024, bytes.size() - at)),
                            [&](FrameEvent e) { events.push_back(std::move(e)); });
        EXPECT_TRUE(events.empty());
        // The buffer must fit the whole message, but may exceed it by at most 4096 bytes.
        EXPECT_GE(reader.heap_bytes(), SIZE);
        EXPECT_LE(reader.heap_bytes(), SIZE + 4096);
    }
}

TEST(FrameReader, StopsAtEachEventAndLeavesTheRestOfTheInput) {
    const Bytes stream = cat({frame(FIN | TEXT, "one"), frame(FIN | PING, "two"), frame(FIN | TEXT, "thr")});
    FrameReader reader;
    std::span<const std::uint8_t> input(stream);
    std::vector<std::size_t> left;
    while (auto event = reader.next(input)) left.push_back(input.size());
    // Each frame is a 2-byte header, a 4-byte key and 3 payload bytes, 9 in all. The input left
    // after each event is therefore 18, 9 and then 0.
    const std::size_t frame_size = 2 + 4 + 3;
    EXPECT_EQ(left, (std::vector<std::size_t>{2 * frame_size, frame_size, 0}));
}

TEST(Unmask, MatchesBytewiseMaskingAtEveryOffset) {
    const std::array<std::uint8_t, 4> key{0x01, 0x80, 0xFE, 0x5A};
    // offset is the key byte that lines up with the first data byte, as when a payload is unmasked
    // in pieces. Sizes 0 to 41 cover every remainder at each offset.
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (std::size_t size = 0; size <= 41; ++size) {
            Bytes data(size);
            for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
            Bytes expected = data;
            // The reference result XORs byte by byte, using the key index shifted by offset.
            for (std::size_t i = 0; i < size; ++i) expected[i] ^= key[(offset + i) % 4];
            unmask(data.data(), data.size(), key, offset);
            EXPECT_EQ(data, expected) << "offset " << offset << ", size " << size;
        }
    }
}

/** What a client would send for the same frame: mask bit set, a key, payload masked. */
Bytes as_client_frame(std::span<const std::uint8_t> server_frame) {
    // The 7-bit length field sets the header size: 126 adds 2 bytes, 127 adds 8, and anything else
    // adds none, giving 4, 10 or 2.
    const std::size_t len7 = server_frame[1] & 0x7F;
    const std::size_t header = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
    Bytes out(server_frame.begin(), server_frame.begin() + static_cast<std::ptrdiff_t>(header));
    // Servers send unmasked frames, so the mask bit is set here and the key inserted right after
    // the header.
    out[1] |= 0x80;
    const std::array<std::uint8_t, 4> key{0xA1, 0xB2, 0xC3, 0xD4};
    out.insert(out.end(), key.begin(), key.end());
    // The key index counts from the start of the payload, not the frame, matching how frame()
    // masks.
    for (std::size_t i = header; i < server_frame.size(); ++i) out.push_back(server_frame[i] ^ key[(i - header) % 4]);
    return out;
}

TEST(FrameWriter, EncodesHeadersInTheShortestFormAndRoundTrips) {
    struct LenCase {
        std::uint64_t size;
        std::size_t header;
    };
    // Each size sits at or next to a form boundary, paired with the header length the shortest
    // encoding needs.
    for (const auto [size, header_size] : {LenCase{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70001, 10}}) {
        FrameHeaderBytes header{};
        // Returns the number of header bytes written into header; only that prefix is used below.
        const std::size_t n = encode_header(Opcode::Binary, true, size, header);
        ASSERT_EQ(n, header_size) << size;
        EXPECT_EQ(header[0], FIN | BINARY);
        EXPECT_EQ(header[1] & 0x80, 0) << "server frames are never masked";
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i % 251);
        Bytes server(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(n));
        server.insert(server.end(), payload.begin(), payload.end());
        // The reader must reproduce the payload exactly, which also checks the encoded length.
        EXPECT_EQ(read_all(as_client_frame(server), 4096), std::vector<std::string>{"binary:" + payload}) << size;
    }
    // Fragments written by the writer reassemble into one message.
    FrameHeaderBytes h1{}, h2{};
    // A non-final 3-byte Text frame and a final 1-byte Continuation must reassemble into the
    // single message text:abcd.
    Bytes server(h1.begin(), h1.begin() + static_cast<std::ptrdiff_t>(encode_header(Opcode::Text, false, 3, h1)));
    server.insert(server.end(), {'a', 'b', 'c'});
    const Bytes first = as_client_frame(server);
    server.assign(h2.begin(), h2.begin() + static_cast<std::ptrdiff_t>(encode_header(Opcode::Continuation, true, 1, h2)));
    server.push_back('d');
    EXPECT_EQ(read_all(cat({first, as_client_frame(server)}), 64), std::vector<std::string>{"text:abcd"});
}

TEST(FrameWriter, ControlFramesRoundTrip) {
    std::string long_reason;
    for (int i = 0; i < 70; ++i) long_reason += "\xC3\xA9";  // 140 bytes, two per code point
    const std::string long_ping(200, 'p');
    // encode_close with CLOSE_NO_STATUS must send an empty payload: the reader reports an empty
    // close as 1005, while an explicit 1005 would fail with 1002. An over-long ping payload is cut
    // to MAX_CONTROL_PAYLOAD.
    const std::vector<std::pair<ControlFrame, std::string>> cases = {
        {encode_close(CLOSE_NORMAL), "close:1000:"},
        {encode_close(CLOSE_GOING_AWAY, "shutting down"), "close:1001:shutting down"},
        {encode_close(CLOSE_NO_STATUS, "ignored"), "close:1005:"},
        // Cut to 122 bytes, not 123, so no code point is split.
        {encode_close(CLOSE_PROTOCOL_ERROR, long_reason), "close:1002:" + long_reason.substr(0, 122)},
        {encode_ping(), "ping:"},
        {encode_ping("hb"), "ping:hb"},
        {encode_ping(long_ping), "ping:" + long_ping.substr(0, MAX_CONTROL_PAYLOAD)},
        {encode_pong("echo"), "pong:echo"},
    };
    for (const auto& [frame_bytes, expected] : cases) {
        // The top nibble equal to FIN alone means the frame is final and all reserved bits are
        // clear, which control frames require.
        EXPECT_EQ(frame_bytes.data()[0] & 0xF0, FIN) << expected;
        // Each encoded control frame, masked as a client would send it, must read back as exactly
        // one event.
        EXPECT_EQ(read_all(as_client_frame(frame_bytes.bytes()), 256), std::vector<std::string>{expected});
    }
}

}  // namespace
}  // namespace oskrel::ws
