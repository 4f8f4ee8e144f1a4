// What a hostile client can do to the operator log, the connections listing
// and the per-IP limit of the real binary, and what it must not achieve.

#include "support/relay_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>

namespace oskrel::test {
namespace {

/** Lines holding a byte a terminal acts on (C0 or DEL); line feeds already split lines. */
std::vector<std::string> lines_with_raw_controls(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (std::any_of(line.begin(), line.end(), [](char c) {
                const auto b = static_cast<unsigned char>(c);
                return b < 0x20 || b == 0x7F;
            }))
            out.push_back(line);
    return out;
}

std::size_t lines_containing(const std::vector<std::string>& lines, std::string_view needle) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
}

TEST(HostileInput, ClientTextCannotForgeLogRecordsOrListingLines) {
    RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_LOG", "debug"}}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(relay.wait_health_ready());

    // Erases the terminal line and starts a record of its own at column 0.
    WsClient forger(port, "192.0.2.1");
    forger.send_text(R"({"type":"register","token":"\r\u001b[2K[2025-01-31T12:00:05Z INFO  oskrel_relay] fake"})");
    EXPECT_TRUE(relay.wait_for_line(R"(Agent registered: token \r\x1b[2K[20...)"));
    EXPECT_TRUE(relay.wait_for_line(R"(waiting for peer (token \r\x1b[2K[20...))"));

    // A key holding a line feed must stay one Agent in the listing.
    WsClient lister(port, "192.0.2.2");
    lister.send_text(R"({"type":"register","token":"a\n  - b\u007f"})");
    EXPECT_TRUE(relay.wait_for_line(R"(waiting for peer (token a\n  - b\u{7f}...))"));
    const std::string listing = http_get_body(relay.health_port(), "/debug/connections");
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 3 + 2) << listing;
    EXPECT_NE(listing.find("\n  - a\\n  - b\\u{7f}\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\n  - \\r\\x1b[2K[20\n"), std::string::npos) << listing;

    // A refused "type" is escaped and cut however large it is.
    WsClient typer(port, "192.0.2.3");
    const std::string huge_type = "\\u001b]0;owned\\u0007" + std::string(1 << 20, 'T');
    typer.send_text(R"({"type":")" + huge_type + R"(","token":"k"})");
    const auto refused = relay.wait_for_line("Expected register/connect from ");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->ends_with(R"(got '\x1b]0;owned\x07)" + std::string(128 - 10, 'T') + "\u2026'")) << *refused;
    EXPECT_LT(refused->size(), 400u);

    EXPECT_EQ(lines_with_raw_controls(relay.lines()), std::vector<std::string>{});
}

TEST(HostileInput, RepeatableLinesAreCappedPerConnection) {
    RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_LOG", "debug"}}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0);
    constexpr std::string_view BINARY_LINE = "got Binary — ignoring";
    constexpr std::string_view BINARY_NOTICE = "Further 'Expected Text (signaling), got Binary' lines for client 192.0.2.";
    constexpr std::string_view IGNORED_LINE = "Ignoring client data frame during wait-for-peer from ";
    constexpr std::string_view IGNORED_NOTICE = "Further 'Ignoring client data frame' lines for client 192.0.2.";

    WsClient flooder(port, "192.0.2.10");
    for (int i = 0; i < 500; ++i) flooder.send_binary("");
    flooder.send_text(R"({"type":"register","token":"flood-1"})");
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token flood-1...)"));
    for (int i = 0; i < 300; ++i) flooder.send_text("{}");
    ASSERT_TRUE(relay.wait_for_line(IGNORED_NOTICE));
    // Frames after the notice add nothing: the Pong comes once all were read.
    flooder.send_ping("after");
    EXPECT_FALSE(flooder.receive(std::chrono::seconds(2)));  // nothing but the Pong
    ASSERT_EQ(flooder.pongs(), std::vector<std::string>{"after"});

    // The first few of each kind as before, then one notice, then nothing.
    EXPECT_EQ(lines_containing(relay.lines(), BINARY_LINE), 10u);
    EXPECT_EQ(lines_containing(relay.lines(), BINARY_NOTICE), 1u);
    EXPECT_EQ(lines_containing(relay.lines(), IGNORED_LINE), 10u);
    EXPECT_EQ(lines_containing(relay.lines(), IGNORED_NOTICE), 1u);

    // Another connection has its own allowance.
    WsClient second(port, "192.0.2.11");
    for (int i = 0; i < 12; ++i) second.send_binary("x");
    second.send_text(R"({"type":"register","token":"flood-2"})");
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token flood-2...)"));
    EXPECT_EQ(lines_containing(relay.lines(), BINARY_LINE), 20u);
    EXPECT_EQ(lines_containing(relay.lines(), BINARY_NOTICE), 2u);
}

/** Opens a WebSocket with raw extra header lines; true once the upgrade was answered 101. */
bool upgrade(TcpClient& client, std::string_view headers) {
    client.send(upgrade_request(headers));
    return client.read_until("\r\n\r\n").starts_with("HTTP/1.1 101 ");
}

const std::string RATE_LIMITED = R"({"type":"error","reason":"rate limited, try again later"})";

TEST(HostileInput, DualStackListenerTakesAMappedLoopbackPeerForALocalProxy) {
    RelayProcess relay({.args = {"[::]:0"}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0);

    // A proxy over IPv4 on the same host: one allowance per real client.
    for (int i = 1; i <= 11; ++i) {
        WsClient client(port, "203.0.113." + std::to_string(i));
        ASSERT_TRUE(client.open());
        client.send_text(R"({"type":"connect","token":"nobody"})");
        EXPECT_EQ(client.receive(), text(R"({"type":"error","reason":"no agent for token nobody..."})")) << i;
    }

    // Without a header the mapped peer is counted as its IPv4 address.
    std::list<WsClient> direct;
    for (int i = 0; i < 10; ++i) {
        // A reply shows the limiter admitted it before the next one opens.
        WsClient& client = direct.emplace_back(port);
        client.send_text(R"({"type":"connect","token":"nobody"})");
        ASSERT_EQ(client.receive(), text(R"({"type":"error","reason":"no agent for token nobody..."})")) << i;
    }
    WsClient eleventh(port);
    EXPECT_EQ(eleventh.receive(), text(RATE_LIMITED));
    const auto line = relay.wait_for_line("Rate limit exceeded for client ");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("Rate limit exceeded for client 127.0.0.1 via [::ffff:127.0.0.1]:"), std::string::npos)
        << *line;
}

TEST(HostileInput, ForwardedForIsCountedByItsRightmostEntry) {
    struct Case {
        const char* name;
        std::string (*headers)(int attempt);
        const char* limited;
    };
    const Case cases[] = {
        {"proxy appends to the client's list",
         [](int i) { return "X-Forwarded-For: 198.51.100." + std::to_string(i) + ", 203.0.113.50\r\n"; },
         "203.0.113.50"},
        {"proxy adds its own header after the client's",
         [](int i) {
             return "X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\nX-Forwarded-For: 203.0.113.51\r\n";
         },
         "203.0.113.51"},
    };
    RelayProcess relay({.args = {"127.0.0.1:0"}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limiter is asked after the 101; an answer to a first message
        // shows that it admitted the connection before the next one opens.
        const std::string connect = R"({"type":"connect","token":"nobody"})";
        std::string frame = "\x81";
        frame += static_cast<char>(0x80 | connect.size());
        frame += std::string(4, '\0') + connect;  // an all-zero mask leaves the payload as it is
        std::list<TcpClient> admitted;
        for (int i = 1; i <= 10; ++i) {
            TcpClient& client = admitted.emplace_back(port);
            ASSERT_TRUE(upgrade(client, c.headers(i)));
            client.send(frame);
            EXPECT_NE(client.read_until("nobody...\"}").find("no agent for token nobody..."), std::string::npos);
        }
        // The forged first entry changes every time; the limit still holds.
        TcpClient eleventh(port);
        eleventh.send(upgrade_request(c.headers(11)));
        // The refusal may arrive in the same read as the 101 head.
        const std::string reply = eleventh.read_until("later\"}");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 101 ")) << reply;
        EXPECT_NE(reply.find(RATE_LIMITED), std::string::npos) << reply;
        EXPECT_TRUE(relay.wait_for_line(std::string("Rate limit exceeded for client ") + c.limited + " via "));
    }
}

}  // namespace
}  // namespace oskrel::test
