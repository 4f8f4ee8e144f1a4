// The server handshake on its own: what the head must not announce, whole and
// arriving a byte at a time, and what an accepted one hands on.

#include "websocket/handshake.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace oskrel::ws {

/** Names a status in assertion messages; found by argument-dependent lookup, so not in the unnamed namespace. */
inline void PrintTo(ServerHandshake::Status status, std::ostream* out) {
    // The array is indexed by the enumerator's value, so its order must follow the order of
    // Status's enumerators.
    constexpr const char* NAMES[] = {"need_more", "failed", "accepted"};
    *out << NAMES[static_cast<std::size_t>(status)];
}

namespace {

using Status = ServerHandshake::Status;

// Every case that announces a body must fail with exactly this text, whether or not the body's
// bytes arrive.
constexpr std::string_view BODY_REFUSED = "WebSocket protocol error: upgrade request with a body";

// Builds a minimal valid upgrade request. The extra headers go before the blank line that ends the
// head, so each must end in CRLF. The key is fixed, so the expected accept value in the responses
// below never changes.
std::string upgrade_head(std::string_view extra_headers) {
    return "GET / HTTP/1.1\r\nHost: relay.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           std::string(extra_headers) + "\r\n";
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    // The span views the string's bytes without copying, so the text must outlive it.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/** Feeds `request` in pieces of `piece` bytes until a verdict; `used` is how many bytes it took. */
Status feed_in_pieces(ServerHandshake& handshake, std::string_view request, std::size_t piece, std::size_t& used) {
    Status status = Status::need_more;
    // The loop ends at the first verdict other than need_more. `used` then counts the bytes up to
    // and including the piece that produced it. substr clamps at the end, so the last piece may be
    // shorter. With pieces of one byte, `used` is exactly the number of bytes the handshake
    // needed.
    for (used = 0; used < request.size() && status == Status::need_more;) {
        const std::string_view next = request.substr(used, piece);
        used += next.size();
        status = handshake.feed(as_bytes(next));
    }
    return status;
}

TEST(ServerHandshake, RefusesAHeadThatAnnouncesABody) {
    struct Case {
        const char* name;
        std::string request;
        Status status;
        std::string_view failure;                  // when refused
        std::optional<std::string> forwarded_for;  // when accepted
    };
    // The cases cover chunked bodies, including a trailer that would forward an address, the
    // identity encoding, and a Content-Length with and without its bytes. A length of 0 is the one
    // body header that is accepted.
    const Case cases[] = {
        // The control: the head's own proxy header is handed on.
        {"forwarded in the head", upgrade_head("X-Forwarded-For: 203.0.113.66\r\n"), Status::accepted, "",
         "203.0.113.66"},
        {"chunked with a forwarding trailer",
         upgrade_head("Transfer-Encoding: chunked\r\n") + "0\r\nX-Forwarded-For: 203.0.113.66\r\n\r\n",
         Status::failed, BODY_REFUSED, std::nullopt},
        {"chunked with a chunk", upgrade_head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
         Status::failed, BODY_REFUSED, std::nullopt},
        {"identity transfer encoding", upgrade_head("Transfer-Encoding: identity\r\n"), Status::failed, BODY_REFUSED,
         std::nullopt},
        {"length of 5 with its body", upgrade_head("Content-Length: 5\r\n") + "hello", Status::failed, BODY_REFUSED,
         std::nullopt},
        // Refused without waiting for body bytes that may never come.
        {"length of 5 without its body", upgrade_head("Content-Length: 5\r\n"), Status::failed, BODY_REFUSED,
         std::nullopt},
        {"length of 0", upgrade_head("Content-Length: 0\r\n"), Status::accepted, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The offset just past the first blank line is the end of the head. For a request of N
        // head bytes followed by a body, feeding byte by byte must end with used == N. That shows
        // the verdict never waits for the body.
        const std::size_t head_size = c.request.find("\r\n\r\n") + 4;
        // Each case runs twice: once with the whole request as one piece and once with one byte
        // per call.
        for (const std::size_t piece : {c.request.size(), std::size_t{1}}) {
            SCOPED_TRACE(piece == 1 ? "byte by byte" : "whole");
            ServerHandshake handshake;
            std::size_t used = 0;
            const Status status = feed_in_pieces(handshake, c.request, piece, used);
            EXPECT_EQ(status, c.status) << handshake.failure();
            // When the verdict is wrong, the later checks would only add noise, so they are
            // skipped.
            if (status != c.status) continue;
            if (piece == 1) {
                EXPECT_EQ(used, head_size) << "decided before or after the head's last byte";
            }
            if (c.status == Status::failed) {
                EXPECT_EQ(handshake.failure(), c.failure);
                // A refused body leaves the response empty, unlike the origin refusal below, which
                // carries a 403.
                EXPECT_TRUE(handshake.response().empty());
            } else {
                EXPECT_EQ(handshake.x_forwarded_for(), c.forwarded_for);
                // An accepted head hands on its own X-Forwarded-For, never one that could only
                // come from the body, and answers with a 101 status line.
                EXPECT_TRUE(handshake.response().starts_with("HTTP/1.1 101 ")) << handshake.response();
            }
        }
    }
}

TEST(ServerHandshake, HandsOnTheProxyHeadersAsTheyCame) {
    // The client's own headers come first; a proxy's X-Real-IP replaces
    // them, its X-Forwarded-For comes after them.
    struct Case {
        const char* name;
        std::string headers;
        std::optional<std::string> real_ip;
        std::optional<std::string> forwarded_for;
    };
    // With repeated X-Real-IP headers the first is kept. With repeated X-Forwarded-For headers the
    // last whole value is kept, commas and all, without splitting it. Header names match in any
    // case. Values are kept verbatim, so an empty header gives an empty string rather than
    // nullopt.
    const Case cases[] = {
        {"none", "", std::nullopt, std::nullopt},
        {"the first X-Real-IP", "X-Real-IP: 203.0.113.7\r\nX-Real-IP: 198.51.100.9\r\n", "203.0.113.7", std::nullopt},
        {"the last X-Forwarded-For",
         "X-Forwarded-For: 198.51.100.1, 10.0.0.1\r\nX-Real-IP: 203.0.113.7\r\nX-Forwarded-For: 203.0.113.50\r\n",
         "203.0.113.7", "203.0.113.50"},
        {"names in any case, values not judged", "x-real-ip: not an address\r\nX-FORWARDED-FOR: \r\n",
         "not an address", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHandshake handshake;
        ASSERT_EQ(handshake.feed(as_bytes(upgrade_head(c.headers))), Status::accepted) << handshake.failure();
        EXPECT_EQ(handshake.x_real_ip(), c.real_ip);
        EXPECT_EQ(handshake.x_forwarded_for(), c.forwarded_for);
        // The proxy headers never change the response, which is the same exact 101 head for every
        // case.
        EXPECT_EQ(handshake.response(),
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: oskrel-relay\r\n\r\n");
    }
}

TEST(AllowedOrigins, ListEntriesAndTheOriginsTheyLetThrough) {
    struct Case {
        const char* list;
        const char* origin;
        bool allowed;
    };
    // Hosts compare case-insensitively. An explicit default port, 443 for https and 80 for http,
    // equals an omitted one. A trailing slash on a list entry is allowed, and entries are
    // comma-separated with white space trimmed. The scheme must match and another port is refused.
    // A host that merely starts with the listed one is refused, so matching is not a prefix
    // compare. "null" and the empty origin never match.
    const Case cases[] = {
        {"https://app.example.com", "https://app.example.com", true},
        {"https://app.example.com", "https://APP.example.COM", true},
        {"https://app.example.com:443", "https://app.example.com", true},
        {"https://app.example.com/", "https://app.example.com:443", true},
        {"http://localhost:80", "http://localhost", true},
        {" https://a.example ,\thttps://b.example ", "https://b.example", true},
        {"https://app.example.com", "http://app.example.com", false},
        {"https://app.example.com", "https://app.example.com:8443", false},
        {"https://app.example.com", "https://app.example.com.evil.net", false},
        {"https://app.example.com", "null", false},
        {"https://app.example.com", "", false},
        {"http://localhost:8000", "http://localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.origin);
        const auto allowed = AllowedOrigins::parse(c.list);
        ASSERT_TRUE(allowed) << allowed.error().message;
        EXPECT_EQ(allowed->allows(c.origin), c.allowed);
    }
    // Each of these lists must fail to parse. They cover an empty list, one with only separators,
    // a missing scheme, an empty host, a path, user info, an empty scheme, a scheme starting with
    // a digit, and a space in the host.
    for (const char* bad : {"", " , ", "app.example.com", "https://", "https://a.example/path", "https://u@a.example",
                            "://a.example", "1http://a.example", "https://a b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(AllowedOrigins::parse(bad));
    }
}

TEST(AllowedOrigins, AForeignOriginIsRefusedWith403AndNoOriginPasses) {
    const auto allowed = AllowedOrigins::parse("https://app.example.com");
    ASSERT_TRUE(allowed);
    // The handshake takes a pointer to the list, so `allowed` must outlive each handshake built
    // from it.
    ServerHandshake foreign(&*allowed);
    ASSERT_EQ(foreign.feed(as_bytes(upgrade_head("Origin: https://evil.example\r\n"))), Status::failed);
    // An origin refusal is reported as its own kind. Unlike the body refusal, it produces a 403
    // response for the client.
    EXPECT_EQ(foreign.refusal(), ServerHandshake::Refusal::origin);
    EXPECT_EQ(foreign.failure(), "origin not allowed: https://evil.example");
    EXPECT_TRUE(foreign.response().starts_with("HTTP/1.1 403 Forbidden\r\n")) << foreign.response();

    ServerHandshake escaped(&*allowed);
    ASSERT_EQ(escaped.feed(as_bytes(upgrade_head("Origin: https://x\u202e.example\r\n"))), Status::failed);
    EXPECT_EQ(escaped.failure(), "origin not allowed: https://x\\u{202e}.example");

    ServerHandshake listed(&*allowed);
    EXPECT_EQ(listed.feed(as_bytes(upgrade_head("Origin: https://app.example.com\r\n"))), Status::accepted);
    ServerHandshake none(&*allowed);
    // A request with no Origin header passes even when a list is set.
    EXPECT_EQ(none.feed(as_bytes(upgrade_head(""))), Status::accepted);
}

}  // namespace
}  // namespace oskrel::ws
