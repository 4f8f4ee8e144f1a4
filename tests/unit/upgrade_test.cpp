// The upgrade request on its own: what the head must not announce, whole and
// arriving a byte at a time.

#include "signaling/upgrade.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace oskrel::signaling {

/** Names a status in assertion messages; found by argument-dependent lookup, so not in the unnamed namespace. */
inline void PrintTo(UpgradeIntake::Status status, std::ostream* out) {
    constexpr const char* NAMES[] = {"need_more", "failed", "accepted"};
    *out << NAMES[static_cast<std::size_t>(status)];
}

namespace {

using Status = UpgradeIntake::Status;

constexpr std::string_view BODY_REFUSED = "WebSocket protocol error: upgrade request with a body";

std::string upgrade_head(std::string_view extra_headers) {
    return "GET / HTTP/1.1\r\nHost: relay.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           std::string(extra_headers) + "\r\n";
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/** Feeds `request` in pieces of `piece` bytes until a verdict; `used` is how many bytes it took. */
Status feed_in_pieces(UpgradeIntake& intake, std::string_view request, std::size_t piece, std::size_t& used) {
    Status status = Status::need_more;
    for (used = 0; used < request.size() && status == Status::need_more;) {
        const std::string_view next = request.substr(used, piece);
        used += next.size();
        status = intake.feed(as_bytes(next));
    }
    return status;
}

TEST(UpgradeIntake, RefusesAHeadThatAnnouncesABody) {
    struct Case {
        const char* name;
        std::string request;
        Status status;
        std::string_view failure;  // when refused
        const char* client_ip;     // when accepted
    };
    const Case cases[] = {
        // The control: from a loopback peer the head's own proxy header counts.
        {"forwarded in the head", upgrade_head("X-Forwarded-For: 203.0.113.66\r\n"), Status::accepted, "",
         "203.0.113.66"},
        {"chunked with a forwarding trailer",
         upgrade_head("Transfer-Encoding: chunked\r\n") + "0\r\nX-Forwarded-For: 203.0.113.66\r\n\r\n",
         Status::failed, BODY_REFUSED, nullptr},
        {"chunked with a chunk", upgrade_head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
         Status::failed, BODY_REFUSED, nullptr},
        {"identity transfer encoding", upgrade_head("Transfer-Encoding: identity\r\n"), Status::failed, BODY_REFUSED,
         nullptr},
        {"length of 5 with its body", upgrade_head("Content-Length: 5\r\n") + "hello", Status::failed, BODY_REFUSED,
         nullptr},
        // Refused without waiting for body bytes that may never come.
        {"length of 5 without its body", upgrade_head("Content-Length: 5\r\n"), Status::failed, BODY_REFUSED,
         nullptr},
        {"length of 0", upgrade_head("Content-Length: 0\r\n"), Status::accepted, "", "127.0.0.1"},
    };
    const auto peer = boost::asio::ip::make_address("127.0.0.1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t head_size = c.request.find("\r\n\r\n") + 4;
        for (const std::size_t piece : {c.request.size(), std::size_t{1}}) {
            SCOPED_TRACE(piece == 1 ? "byte by byte" : "whole");
            UpgradeIntake intake(peer);
            std::size_t used = 0;
            const Status status = feed_in_pieces(intake, c.request, piece, used);
            EXPECT_EQ(status, c.status) << intake.failure();
            if (status != c.status) continue;
            if (piece == 1) {
                EXPECT_EQ(used, head_size) << "decided before or after the head's last byte";
            }
            if (c.status == Status::failed) {
                EXPECT_EQ(intake.failure(), c.failure);
                EXPECT_TRUE(intake.response().empty());
            } else {
                EXPECT_EQ(intake.client_ip().to_string(), c.client_ip);
                EXPECT_TRUE(intake.response().starts_with("HTTP/1.1 101 ")) << intake.response();
            }
        }
    }
}

}  // namespace
}  // namespace oskrel::signaling
