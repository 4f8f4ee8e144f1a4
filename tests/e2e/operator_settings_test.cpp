// The real binary under the settings an operator turns: the per-address
// connection limit, the allowed web origins, the Agent lines of /metrics,
// and how the log names a client that came through a proxy.

#include "support/relay_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <list>
#include <optional>
#include <string>

namespace oskrel::test {
namespace {

// This is the error a client refused by the per-address limit receives instead of being admitted.
const WsMessage RATE_LIMITED = text(R"({"type":"error","reason":"rate limited, try again later"})");
const std::string MATCHED = R"({"type":"matched"})";

/** Opens `n` registered Agents from `ip`, each past the limiter before the next starts. */
void register_agents(RelayProcess& relay, std::list<WsClient>& clients, std::uint16_t port, std::string_view ip,
                     int n, std::string_view tag) {
    // Each key is the tag plus a two-digit index, 'rl00-key' for the first, and the relay logs
    // only its first eight characters.
    for (int i = 0; i < n; ++i) {
        auto& client = clients.emplace_back(port, ip);
        ASSERT_TRUE(client.open());
        const std::string key = fmt::format("{}{:02}-key", tag, i);
        client.send_text(fmt::format(R"({{"type":"register","token":"{}"}})", key));
        // Waiting for the registration's log line holds the next connection back until this one
        // has been admitted.
        ASSERT_TRUE(relay.wait_for_line(fmt::format("waiting for peer (token {}...)", key.substr(0, 8))));
    }
}

TEST(RateLimitSetting, TheConfiguredAllowanceHoldsAndZeroTurnsTheLimitOff) {
    {
        // '3/60' allows three connections per address in 60 seconds, and all of them come from one
        // address named through the proxy header.
        RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_RATE_LIMIT", "3/60"}}});
        const std::uint16_t port = relay.signaling_port();
        std::list<WsClient> admitted;
        register_agents(relay, admitted, port, "198.51.100.30", 3, "rl");
        // The fourth connection from the same address is refused before it sends anything, and the
        // error above is its only message.
        WsClient refused(port, "198.51.100.30");
        EXPECT_EQ(refused.receive(), RATE_LIMITED);
        EXPECT_TRUE(relay.wait_for_line("Rate limit exceeded for client 198.51.100.30 via 127.0.0.1:"));
        EXPECT_TRUE(relay.wait_for_line("(max 3 per 60s)"));
        // One refusal means the hit counter reads exactly 1.
        EXPECT_EQ(metric(relay.health_port(), "relay_rate_limit_hits_total"), 1u);
    }
    {
        // '0' turns the limit off, so 25 connections from one address, far beyond the earlier
        // allowance, must all register without a single hit.
        RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_RATE_LIMIT", "0"}}});
        const std::uint16_t port = relay.signaling_port();
        std::list<WsClient> admitted;
        register_agents(relay, admitted, port, "198.51.100.31", 25, "off");
        EXPECT_EQ(metric(relay.health_port(), "relay_rate_limit_hits_total"), 0u);
    }
}

TEST(AllowedOrigins, AForeignOriginGets403AndOthersUpgrade) {
    // The list is comma-separated, and the space after the comma is accepted.
    RelayProcess relay({.args = {"127.0.0.1:0"},
                        .env = {{"RELAY_ALLOWED_ORIGINS", "https://app.example.com, http://localhost:8000"}}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_TRUE(relay.wait_health_ready());
    struct Case {
        const char* name;
        const char* header;  // extra request lines
        bool upgraded;
    };
    // Origins compare by scheme, host and port. Scheme and host match in any case, and an explicit
    // 443 equals no port on https. Another scheme, another port or the opaque 'null' is refused,
    // while a request with no Origin at all upgrades.
    const Case cases[] = {
        {"listed origin", "Origin: https://app.example.com\r\n", true},
        {"listed, other case and default port", "Origin: HTTPS://App.Example.com:443\r\n", true},
        {"second listed origin", "Origin: http://localhost:8000\r\n", true},
        {"no Origin (not a browser)", "", true},
        {"foreign origin", "Origin: https://evil.example.net\r\n", false},
        {"listed host, other scheme", "Origin: http://app.example.com\r\n", false},
        {"listed host, other port", "Origin: http://localhost:8001\r\n", false},
        {"opaque origin", "Origin: null\r\n", false},
    };
    std::uint64_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient client(port);
        ASSERT_TRUE(client.connected());
        // Each case's extra header lines go into an otherwise ordinary upgrade request.
        client.send(upgrade_request(c.header));
        const std::string head = client.read_until("\r\n\r\n");
        if (c.upgraded) {
            EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
            continue;
        }
        ++refused;
        EXPECT_TRUE(head.starts_with("HTTP/1.1 403 Forbidden\r\n")) << head;
        // After the 403 head the relay closes with no body, so read_to_end yields nothing.
        EXPECT_EQ(client.read_to_end(), "");  // then the connection ends
        EXPECT_TRUE(relay.wait_for_line("error: origin not allowed: "));
        // Only refused cases bump the count, so after the second refusal the origin label must
        // read 2.
        EXPECT_EQ(metric(relay.health_port(), "relay_handshake_failures_total{reason=\"origin\"}"), refused);
    }
}

TEST(MetricsAgentTokens, OffLeavesTheAgentLinesOutOfMetricsButNotTheListing) {
    // 'off' drops the per-Agent token lines from /metrics only. The Agent gauge and the
    // /debug/connections listing still show the Agent.
    RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_METRICS_AGENT_TOKENS", "off"}}});
    const std::uint16_t port = relay.signaling_port();
    WsClient agent(port, "198.51.100.40");
    agent.send_text(R"({"type":"register","token":"listed-agent"})");
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token listed-a...)"));
    const std::string metrics = http_get_body(relay.health_port(), "/metrics");
    EXPECT_NE(metrics.find("\nrelay_active_agents 1\n"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("relay_agent_token"), std::string::npos) << metrics;
    // The listing shows the token cut to its first eight characters.
    EXPECT_NE(http_get_body(relay.health_port(), "/debug/connections").find("listed-a"), std::string::npos);
}

TEST(ProxiedClients, LogLinesNameTheClientAndTheProxyOnlyWhenAProxySpokeForIt) {
    RelayProcess relay({.args = {"127.0.0.1:0"}});
    const std::uint16_t port = relay.signaling_port();
    WsClient proxied(port, "203.0.113.9");
    proxied.send_text(R"({"type":"register","token":"via-proxy"})");
    const auto waiting = relay.wait_for_line("waiting for peer (token via-prox...)");
    ASSERT_TRUE(waiting);
    EXPECT_NE(waiting->find("] Agent client 203.0.113.9 via 127.0.0.1:"), std::string::npos) << *waiting;
    const auto handshake = relay.wait_for_line("Agent handshake from client 203.0.113.9 via 127.0.0.1:");
    EXPECT_TRUE(handshake);

    WsClient direct(port);  // no proxy header: the TCP peer is the client
    direct.send_text(R"({"type":"register","token":"direct-key"})");
    const auto direct_waiting = relay.wait_for_line("waiting for peer (token direct-k...)");
    ASSERT_TRUE(direct_waiting);
    // Without the header, the log names the TCP peer alone and ' via ' never appears.
    EXPECT_NE(direct_waiting->find("] Agent 127.0.0.1:"), std::string::npos) << *direct_waiting;
    EXPECT_EQ(direct_waiting->find(" via "), std::string::npos) << *direct_waiting;
}

/** The line holding "] <who> <tcp peer> <what>", where the TCP peer is some 127.0.0.1:<port>. */
std::optional<std::string> line_naming(const RelayProcess& relay, std::string_view who, std::string_view what) {
    // The head holds the role and the start of a loopback peer. The rest of the line must be the
    // port digits, one space and then exactly 'what'.
    const std::string head = fmt::format("] {} 127.0.0.1:", who);
    for (const auto& line : relay.lines()) {
        const auto at = line.find(head);
        if (at == std::string::npos) continue;
        const std::string_view rest = std::string_view(line).substr(at + head.size());
        const auto port_end = rest.find_first_not_of("0123456789");
        if (port_end != 0 && port_end != std::string_view::npos && rest[port_end] == ' ' &&
            rest.substr(port_end + 1) == what)
            return line;
    }
    return std::nullopt;
}

TEST(ProxiedClients, CleanUpLinesNameTheClientAndTheProxyLikeEveryOtherLine) {
    RelayProcess relay({.args = {"127.0.0.1:0"}});
    const std::uint16_t port = relay.signaling_port();
    WsClient agent(port, "203.0.113.21");
    // There are three sides: an Agent, an App matched with it, and a direct App on the same token
    // that takes the first App's place.
    agent.send_text(R"({"type":"register","token":"leaving-sides"})");
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token leaving-...)"));
    WsClient replaced(port, "203.0.113.22");
    replaced.send_text(R"({"type":"connect","token":"leaving-sides"})");
    EXPECT_EQ(replaced.receive(), text(MATCHED));
    EXPECT_EQ(agent.receive(), text(MATCHED));
    WsClient direct(port);  // no proxy header: the TCP peer is the client
    direct.send_text(R"({"type":"connect","token":"leaving-sides"})");
    EXPECT_EQ(direct.receive(), text(MATCHED));
    // The first App is told it was replaced once the direct App is matched.
    EXPECT_EQ(replaced.receive(), text(R"({"type":"session_replaced","reason":"another device connected"})"));

    // One at a time, each clean-up done before the next side leaves.
    replaced.close();
    // The replaced App's clean-up leaves the store holding both sides.
    ASSERT_TRUE(relay.wait_for_line("before={agent=true, app=true}, after={agent=true, app=true}"));
    agent.close();
    // The Agent leaving empties both sides of the store.
    ASSERT_TRUE(relay.wait_for_line("before={agent=true, app=true}, after={agent=false, app=false}"));
    direct.close();
    // The direct App then finds the store already empty.
    ASSERT_TRUE(relay.wait_for_line("before={agent=false, app=false}, after={agent=false, app=false}"));

    struct Case {
        const char* who;
        const char* what;
    };
    // The two proxied sides are named as client and proxy, while the direct App, with who 'App',
    // is named by its TCP peer alone. Only the replaced App skips notifying its partner.
    const Case cases[] = {
        {"App client 203.0.113.22 via", "cleanup: is_agent=false, aborting fwd_task"},
        {"App client 203.0.113.22 via", "was already replaced — skip peer notify"},
        {"App client 203.0.113.22 via",
         "cleanup done: store before={agent=true, app=true}, after={agent=true, app=true}"},
        {"Agent client 203.0.113.21 via", "cleanup: is_agent=true, aborting fwd_task"},
        {"Agent client 203.0.113.21 via",
         "cleanup done: store before={agent=true, app=true}, after={agent=false, app=false}"},
        {"App", "cleanup: is_agent=false, aborting fwd_task"},
        {"App", "cleanup done: store before={agent=false, app=false}, after={agent=false, app=false}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} ... {}", c.who, c.what));
        EXPECT_TRUE(line_naming(relay, c.who, c.what));
    }
    // And no clean-up line of a proxied client names the TCP peer alone.
    for (const auto& line : relay.lines()) {
        const bool cleanup = line.find(" cleanup: ") != std::string::npos ||
                             line.find(" cleanup done: ") != std::string::npos ||
                             line.find(" was already replaced") != std::string::npos;
        const bool direct_client = line.find("] App 127.0.0.1:") != std::string::npos;
        if (cleanup) {
            EXPECT_NE(direct_client, line.find(" via 127.0.0.1:") != std::string::npos) << line;
        }
    }
}

TEST(OperatorSettings, InvalidValuesStopStartUpNamingTheVariableAndValue) {
    struct Case {
        const char* variable;
        const char* value;
        const char* report;
    };
    // Each value lies outside what its variable accepts: a rate with no slash, a zero count or
    // period, a count of 1001, an origin with no scheme or with a path, a switch other than on or
    // off, and an IPv6 prefix outside 1 to 128.
    const Case cases[] = {
        {"RELAY_RATE_LIMIT", "10", "Error: invalid RELAY_RATE_LIMIT value \"10\": expected N/SECONDS"},
        {"RELAY_RATE_LIMIT", "0/60", "Error: invalid RELAY_RATE_LIMIT value \"0/60\""},
        {"RELAY_RATE_LIMIT", "5/0", "Error: invalid RELAY_RATE_LIMIT value \"5/0\""},
        {"RELAY_RATE_LIMIT", "1001/60", "Error: invalid RELAY_RATE_LIMIT value \"1001/60\""},
        {"RELAY_ALLOWED_ORIGINS", "app.example.com",
         "Error: invalid RELAY_ALLOWED_ORIGINS value \"app.example.com\": \"app.example.com\" is not an origin"},
        {"RELAY_ALLOWED_ORIGINS", "https://a.example/path", "Error: invalid RELAY_ALLOWED_ORIGINS value"},
        {"RELAY_METRICS_AGENT_TOKENS", "no", "Error: invalid RELAY_METRICS_AGENT_TOKENS value \"no\": expected on or off"},
        {"RELAY_IPV6_PREFIX", "0", "Error: invalid RELAY_IPV6_PREFIX value \"0\": expected a whole number from 1 to 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}={}", c.variable, c.value));
        RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{c.variable, c.value}}});
        // The relay must refuse to start with exit status 1, and its last log line must name the
        // variable and the value given.
        EXPECT_EQ(relay.wait_exit(), 1);
        ASSERT_FALSE(relay.lines().empty());
        EXPECT_TRUE(relay.lines().back().starts_with(c.report)) << relay.lines().back();
    }
}

}  // namespace
}  // namespace oskrel::test
