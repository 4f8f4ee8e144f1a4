// The real binary: what a TCP client sees during the WebSocket upgrade, and
// how the accept loop survives running out of descriptors.

#include "support/relay_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <list>
#include <map>

namespace oskrel::test {
namespace {

TEST(Intake, UpgradeAnswers101WithTheRfcAcceptKeyAndNoExtras) {
    // Port 0 leaves the choice of port to the system; the tests read the bound port back from the
    // relay.
    RelayProcess relay({.args = {"127.0.0.1:0"}});
    TcpClient client(relay.signaling_port());
    ASSERT_TRUE(client.connected());
    // The request also offers an extension and a subprotocol, so the checks below can show that
    // the relay accepts neither.
    client.send(upgrade_request("Sec-WebSocket-Extensions: permessage-deflate\r\n"
                                "Sec-WebSocket-Protocol: chat\r\n"));
    const std::string response = client.read_until("\r\n\r\n");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << response;
    // The accept value must be exactly this string, the one the WebSocket handshake derives from
    // the key that the request carries.
    EXPECT_NE(response.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    EXPECT_EQ(response.find("Sec-WebSocket-Extensions"), std::string::npos);
    EXPECT_EQ(response.find("Sec-WebSocket-Protocol"), std::string::npos);
    EXPECT_NE(response.find("Connection: Upgrade\r\n"), std::string::npos);
    EXPECT_NE(response.find("Upgrade: websocket\r\n"), std::string::npos);
    // The response must not name the HTTP library behind it, whether in a Server header or
    // anywhere else.
    EXPECT_EQ(response.find("Beast"), std::string::npos);
}

TEST(Intake, FailedHandshakesCloseWithoutResponseAndLogAndCountTheReason) {
    struct Case {
        const char* name;
        std::string request;
        const char* logged;
        const char* reason;  // the label it is counted under
    };
    // Each case is one failure mode, the log text that the relay must write after 'error: ', and
    // the label its counter is kept under. The 'not HTTP' case gives only the common prefix, so
    // any protocol error line matches it.
    const Case cases[] = {
        {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
         "WebSocket protocol error: The WebSocket handshake Connection field is missing", "not_websocket"},
        {"no Upgrade header", "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n\r\n",
         "WebSocket protocol error: The WebSocket handshake Upgrade field is missing", "not_websocket"},
        {"wrong version", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
         "WebSocket protocol error: The WebSocket handshake Sec-WebSocket-Version field is invalid", "not_websocket"},
        {"frame sent with the request", upgrade_request() + "\x81\x85\x01\x02\x03\x04hello",
         "WebSocket protocol error: Junk after client request", "malformed"},
        {"not HTTP", "\x16\x03\x01\x00\x05hello\r\n\r\n", "WebSocket protocol error: ", "malformed"},
        {"closed at once", "", "WebSocket protocol error: Handshake not finished", "closed"},
    };
    RelayProcess relay({.args = {"127.0.0.1:0"}});
    const std::uint16_t port = relay.signaling_port();
    // Metrics are read in every round, so the health server must be up before the first case.
    ASSERT_TRUE(relay.wait_health_ready());
    std::map<std::string, std::uint64_t> counted;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        // With nothing to send, the client ends the connection itself. Otherwise the relay must
        // close it without writing a single byte, not even an HTTP error page.
        if (c.request.empty()) client.close();
        else EXPECT_EQ(client.read_to_end(), "");  // closed, no HTTP error response
        // Searching only the lines logged after this point keeps an earlier case's line from
        // satisfying this one.
        const auto line = relay.wait_for_line(std::string("error: ") + c.logged, 10s, relay.lines().size());
        ASSERT_TRUE(line);
        EXPECT_NE(line->find("ERROR oskrel_relay::signaling] Connection 127.0.0.1:"), std::string::npos) << *line;
        ++counted[c.reason];
        // Every label seen so far is checked, not just this one. After the first three cases
        // not_websocket must read 3, and after the fourth malformed reads 1 while not_websocket
        // still reads 3, so no case may bump another case's label.
        for (const auto& [reason, count] : counted)
            EXPECT_EQ(metric(relay.health_port(), fmt::format("relay_handshake_failures_total{{reason=\"{}\"}}", reason)),
                      count)
                << reason;
    }
}

TEST(Intake, HostHeaderIsNotRequired) {
    RelayProcess relay({.args = {"127.0.0.1:0"}});
    TcpClient client(relay.signaling_port());
    // There is no Host line, Upgrade is in another case, and Connection lists keep-alive before
    // Upgrade, yet the relay must still answer 101.
    client.send("GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_TRUE(client.read_until("\r\n\r\n").starts_with("HTTP/1.1 101 "));
}

TEST(Intake, SurvivesRunningOutOfDescriptorsAndServesAgain) {
    // A small hard limit, so that a handful of idle clients exhaust it; with
    // many more workers than cores too, each with an event loop of its own
    // that must not be what runs out.
    struct Case {
        const char* workers;
        unsigned long limit;
    };
    // The second run adds three descriptors per worker (64 * 3 = 192) to the same 48, so the idle
    // clients use up the limit, not the workers' own event loops.
    for (const Case c : {Case{"1", 48}, Case{"64", 64 * 3 + 48}}) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, limit " << c.limit);
        RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_WORKERS", c.workers}}, .descriptor_limit = c.limit});
        const std::uint16_t port = relay.signaling_port();
        ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());
        std::list<TcpClient> idle;
        // 64 connections that never send anything outnumber the descriptors left, so some accept
        // must fail with too many open files.
        for (int i = 0; i < 64; ++i) idle.emplace_back(port);
        const auto warning = relay.wait_for_line("Accept error: ");
        ASSERT_TRUE(warning) << testing::PrintToString(relay.lines());
        EXPECT_NE(warning->find("WARN  oskrel_relay::signaling] Accept error: Too many open files (os error 24) (retrying)"),
                  std::string::npos)
            << *warning;

        // Once the idle clients are gone, the accept loop, which kept retrying, must take the next
        // connection and upgrade it.
        idle.clear();
        TcpClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(upgrade_request());
        EXPECT_TRUE(client.read_until("\r\n\r\n").starts_with("HTTP/1.1 101 ")) << testing::PrintToString(relay.lines());
        // 200ms without the process exiting shows that the accept errors did not bring it down.
        EXPECT_FALSE(relay.wait_exit(200ms)) << "the relay ended: " << testing::PrintToString(relay.lines());
    }
}

}  // namespace
}  // namespace oskrel::test
