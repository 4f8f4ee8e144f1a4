// Differential fuzzing of the frame reader against the Beast WebSocket stream
// it replaces: the same client bytes, after an upgrade, must give the same
// messages, control frames and verdict (clean close, failure with the same
// close code, or still waiting for bytes).
//
// Where the two disagree on purpose the reader follows the protocol and
// Beast's outcome is rewritten before comparing (see `expected_from`):
// - Beast lets a text message through that ends inside a UTF-8 sequence when
//   its last fragment is empty (it only checks the end of the text while
//   copying payload bytes); the reader fails it with 1007.
// - Beast refuses Close code 1014 (Bad Gateway) as reserved; the reader
//   accepts it like every other code registered for the wire.
// - Beast accepts Close codes from 5000 up; the reader accepts nothing
//   above 4999.
// - Beast answers a Close reason that is not UTF-8 with 1002; the reader
//   uses 1007, the code for data that does not fit its type.
// - Beast takes a 64-bit length with its most significant bit set for a
//   message too big (1009); RFC 6455 requires that bit to be clear, and the
//   reader fails the frame as malformed, with 1002.
// Beast has no per-frame limit; the target models one with a frame scanner
// beneath it: once the scanner would refuse a frame, Beast is
// given the stream up to the end of that frame's header, and if Beast does
// not fail on the header itself, the expected verdict is 1009.

#include "websocket/frame_reader.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

using namespace oskrel::ws;

namespace {

enum class Verdict { Waiting, Closed, Failed };

struct Outcome {
    std::vector<std::string> events;
    Verdict verdict = Verdict::Waiting;
    std::uint16_t code = 0;  // the Close code a failure sends
    std::string_view what;   // the reader's failure text, empty for Beast
};

std::string message_event(bool text, std::string payload) {
    return (text ? "text:" : "binary:") + payload;
}

std::string close_event(std::uint16_t code, std::string_view reason) {
    return "close:" + std::to_string(code) + ":" + std::string(reason);
}

Outcome run_reader(std::span<const std::uint8_t> bytes, ReaderLimits limits, std::size_t chunk) {
    FrameReader reader(limits);
    Outcome out;
    const auto on_event = [&](FrameEvent event) {
        if (auto* m = std::get_if<DataMessage>(&event)) {
            out.events.push_back(message_event(m->type == MessageType::Text, std::move(m->payload)));
        } else if (auto* p = std::get_if<PingFrame>(&event)) {
            out.events.push_back("ping:" + p->payload);
        } else if (auto* p = std::get_if<PongFrame>(&event)) {
            out.events.push_back("pong:" + p->payload);
        } else if (auto* c = std::get_if<CloseFrame>(&event)) {
            out.events.push_back(close_event(c->code, c->reason));
            out.verdict = Verdict::Closed;
        } else {
            const auto& f = std::get<ProtocolFailure>(event);
            out.verdict = Verdict::Failed;
            out.code = f.code;
            out.what = f.what;
        }
    };
    for (std::size_t i = 0; i < bytes.size(); i += chunk)
        reader.feed(bytes.subspan(i, std::min(chunk, bytes.size() - i)), on_event);
    return out;
}

/** The code of the last Close frame in what the server wrote; 0 when it wrote none. */
std::uint16_t last_close_code(std::string_view wire) {
    std::uint16_t code = 0;
    std::size_t pos = 0;
    while (wire.size() - pos >= 2) {
        const auto b0 = static_cast<std::uint8_t>(wire[pos]);
        std::uint64_t len = static_cast<std::uint8_t>(wire[pos + 1]) & 0x7F;
        std::size_t header = 2;
        if (len >= 126) {
            const std::size_t ext = len == 126 ? 2 : 8;
            if (wire.size() - pos < 2 + ext) break;
            len = 0;
            for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<std::uint8_t>(wire[pos + 2 + i]);
            header += ext;
        }
        if (wire.size() - pos - header < len) break;
        if ((b0 & 0x0F) == 0x8)
            code = len >= 2 ? static_cast<std::uint16_t>((static_cast<std::uint8_t>(wire[pos + header]) << 8) |
                                                         static_cast<std::uint8_t>(wire[pos + header + 1]))
                            : CLOSE_NO_STATUS;
        pos += header + static_cast<std::size_t>(len);
    }
    return code;
}

const http::request<http::empty_body>& upgrade_request() {
    static const auto req = [] {
        http::request<http::empty_body> r{http::verb::get, "/", 11};
        r.set(http::field::host, "relay.test");
        r.set(http::field::upgrade, "websocket");
        r.set(http::field::connection, "Upgrade");
        r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        r.set(http::field::sec_websocket_version, "13");
        return r;
    }();
    return req;
}

Outcome run_beast(std::span<const std::uint8_t> bytes, std::uint64_t max_message) {
    net::io_context ioc;
    websocket::stream<beast::test::stream> ws(ioc);
    beast::test::stream client(ioc);
    ws.next_layer().connect(client);
    beast::error_code ec;
    ws.accept(upgrade_request(), ec);
    if (ec) std::abort();
    client.clear();  // the 101 response

    Outcome out;
    ws.read_message_max(max_message);
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        switch (kind) {
        case websocket::frame_type::ping: out.events.push_back("ping:" + std::string(payload.data(), payload.size())); break;
        case websocket::frame_type::pong: out.events.push_back("pong:" + std::string(payload.data(), payload.size())); break;
        case websocket::frame_type::close: {
            const auto code = ws.reason().code == websocket::close_code::none ? CLOSE_NO_STATUS
                                                                               : static_cast<std::uint16_t>(ws.reason().code);
            const auto& reason = ws.reason().reason;
            out.events.push_back(close_event(code, std::string_view(reason.data(), reason.size())));
            break;
        }
        }
    });
    ws.next_layer().append({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    ws.next_layer().close_remote();
    for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) break;
        out.events.push_back(message_event(ws.got_text(), beast::buffers_to_string(buffer.data())));
    }
    if (ec == websocket::error::closed) {
        out.verdict = Verdict::Closed;
    } else if (const auto code = last_close_code(std::string_view(client.str().data(), client.str().size()));
               code != 0) {
        out.verdict = Verdict::Failed;
        out.code = code;
    }
    return out;
}

/** Beast's outcome with the deliberate differences (see the top of this file) applied. */
Outcome expected_from(Outcome beast_out, const Outcome& ours) {
    for (std::size_t i = 0; i < beast_out.events.size(); ++i) {
        const std::string& e = beast_out.events[i];
        if (e.starts_with("text:") && !oskrel::is_valid_utf8(std::string_view(e).substr(5))) {
            beast_out.events.resize(i);
            beast_out.verdict = Verdict::Failed;
            beast_out.code = CLOSE_INVALID_PAYLOAD;
            return beast_out;
        }
    }
    // Beast's failure carries no reason, so the reader's own Close tells that
    // Beast stopped at a 1014: everything before it must still agree, and any
    // disagreement on the frames in between shows up without the Close too.
    if (beast_out.verdict == Verdict::Failed && beast_out.code == CLOSE_PROTOCOL_ERROR &&
        ours.verdict == Verdict::Closed && ours.events.back().starts_with("close:1014:") &&
        std::equal(beast_out.events.begin(), beast_out.events.end(), ours.events.begin(), ours.events.end() - 1)) {
        beast_out.events.push_back(ours.events.back());
        beast_out.verdict = Verdict::Closed;
        beast_out.code = 0;
        return beast_out;
    }
    if (beast_out.verdict == Verdict::Closed && !beast_out.events.empty()) {
        const std::string& e = beast_out.events.back();
        const auto code = static_cast<std::uint16_t>(std::stoul(e.substr(6)));
        if (!is_valid_close_code(code) && code != CLOSE_NO_STATUS) {
            beast_out.events.pop_back();
            beast_out.verdict = Verdict::Failed;
            beast_out.code = CLOSE_PROTOCOL_ERROR;
        }
    }
    if (beast_out.verdict == Verdict::Failed && beast_out.code == CLOSE_PROTOCOL_ERROR &&
        ours.what == "invalid UTF-8 in close reason")
        beast_out.code = CLOSE_INVALID_PAYLOAD;
    if (beast_out.verdict == Verdict::Failed && beast_out.code == CLOSE_TOO_BIG &&
        ours.what == "frame length with its most significant bit set")
        beast_out.code = CLOSE_PROTOCOL_ERROR;
    return beast_out;
}

/**
 * The per-frame size limit on Beast's side: Beast itself only limits whole
 * messages, so this follows frame headers and says where the first frame
 * above the limit is announced.
 */
class FrameScanner {
public:
    explicit FrameScanner(std::uint64_t max_payload) noexcept : max_(max_payload) {}

    /** Consumes the next bytes; false once an oversized frame was announced. */
    bool feed(const std::uint8_t* data, std::size_t size) noexcept {
        while (size > 0 && !failed_) {
            if (payload_left_ > 0) {
                const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
                payload_left_ -= skip;
                data += skip;
                size -= skip;
                continue;
            }
            header_[header_len_++] = *data++;
            --size;
            if (header_len_ < 2) continue;
            const std::uint8_t len7 = header_[1] & 0x7F;
            const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
            const std::size_t need = 2 + ext + ((header_[1] & 0x80) ? 4 : 0);
            if (header_len_ < need) continue;
            std::uint64_t len = len7;
            if (ext > 0) {
                len = 0;
                for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | header_[2 + i];
            }
            if (len > max_) failed_ = true;
            payload_left_ = len;
            header_len_ = 0;
        }
        return !failed_;
    }

private:
    std::uint64_t max_;
    std::uint64_t payload_left_ = 0;
    std::array<std::uint8_t, 14> header_{};
    std::size_t header_len_ = 0;
    bool failed_ = false;
};

void print(const char* who, const Outcome& o) {
    std::fprintf(stderr, "%s: verdict %d code %u %.*s\n", who, static_cast<int>(o.verdict), o.code,
                 static_cast<int>(o.what.size()), o.what.data());
    for (const auto& e : o.events) std::fprintf(stderr, "  %zu bytes: %.60s\n", e.size(), e.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Small limits keep both limits reachable by short inputs; a frame limit
    // below 125 would also cut control frames, which the relay never does.
    const std::uint64_t max_message = 128 + (data[0] & 0x0F) * 64u;
    const std::uint64_t max_frame = (data[0] & 0x10) ? max_message : std::min<std::uint64_t>(125 + (data[0] >> 5) * 40u, max_message);
    const std::size_t chunk = data[1] == 0 ? size : 1 + data[1] % 23u;
    const std::span<const std::uint8_t> bytes(data + 2, size - 2);

    const Outcome ours = run_reader(bytes, {.max_frame = max_frame, .max_message = max_message}, chunk);

    std::size_t beast_len = bytes.size();
    FrameScanner scanner(max_frame);
    bool frame_refused = false;
    for (std::size_t i = 0; i < bytes.size() && !frame_refused; ++i) {
        if (!scanner.feed(&bytes[i], 1)) {
            frame_refused = true;
            beast_len = i + 1;
        }
    }
    Outcome theirs = run_beast(bytes.first(beast_len), max_message);
    if (frame_refused && theirs.verdict == Verdict::Waiting) {
        theirs.verdict = Verdict::Failed;
        theirs.code = CLOSE_TOO_BIG;
    }
    const Outcome expected = expected_from(std::move(theirs), ours);

    if (ours.events != expected.events || ours.verdict != expected.verdict || ours.code != expected.code) {
        print("reader", ours);
        print("beast (adjusted)", expected);
        std::abort();
    }
    return 0;
}
