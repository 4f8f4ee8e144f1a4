// Dead peers: a client whose network is gone answers nothing, not even the
// relay's Pings. Waiting or paired, it is ended within the idle limit, with
// the clean-up a departure gets; a client that answers Pings is never
// ended for being quiet.

#include "support/raw_ws.hpp"
#include "support/relay_probe.hpp"
#include "support/relay_process.hpp"
#include "support/ws_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace oskrel::test {
namespace {

using namespace std::chrono_literals;

const std::string MATCHED = R"({"type":"matched"})";

std::string first(std::string_view type, std::string_view key) {
    return fmt::format(R"({{"type":"{}","token":"{}"}})", type, key);
}

class Liveness : public testing::Test {
protected:
    void SetUp() override {
        port = relay.signaling_port();
        ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());
        ASSERT_TRUE(relay.wait_health_ready());
    }

    std::string next_ip() { return fmt::format("198.51.100.{}", ++ip_); }

    /** A client that sends what it is told and never answers anything: a host whose network went away. */
    std::unique_ptr<RawWsClient> silent() {
        auto client = std::make_unique<RawWsClient>(port, "X-Real-IP: " + next_ip() + "\r\n", 15s);
        EXPECT_TRUE(client->upgraded());
        return client;
    }

    RelayProcess relay{{.args = {"127.0.0.1:0"},
                        .env = {{"RELAY_PING_SECONDS", "1"}, {"RELAY_IDLE_TIMEOUT_SECONDS", "3"}}}};
    std::uint16_t port = 0;
    int ip_ = 0;
};

TEST_F(Liveness, ASilentWaitingAgentIsPingedThenEndedAndNoAppIsMatchedWithIt) {
    auto agent = silent();
    agent->send_text(first("register", "ghost-agent"));
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token ghost-ag...)"));
    // Pinged while it waits, then given up: no Pong ever came.
    const auto ended = relay.wait_for_line("silent for 3s (token ghost-ag...), closing", 10s);
    ASSERT_TRUE(ended) << testing::PrintToString(relay.lines());
    EXPECT_NE(ended->find("WARN  oskrel_relay::signaling] Agent client "), std::string::npos) << *ended;
    std::optional<ServerFrame> frame;
    std::size_t pings = 0;
    while ((frame = agent->next()) && frame->op == Op::Ping) ++pings;
    EXPECT_GE(pings, 2u);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->close_code(), 1001);
    EXPECT_EQ(frame->payload.substr(2), "idle timeout");

    // Its registration went with it: an App now hears that there is no Agent.
    WsClient app(port, next_ip());
    app.send_text(first("connect", "ghost-agent"));
    EXPECT_EQ(app.receive(), text(R"({"type":"error","reason":"no agent for token ghost-ag..."})"));
    const auto gauges = read_gauges(relay.health_port());
    ASSERT_TRUE(gauges);
    EXPECT_EQ(gauges->active_agents, 0u);
    EXPECT_EQ(gauges->listed_agents, 0u);
    const auto page = health_get(relay.health_port(), "/metrics");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("\nrelay_limit_hits_total{limit=\"idle_timeout\"} 1\n"), std::string::npos);
    EXPECT_GE(metric_sample(*page, "relay_idle_ping_sent_total"), 2u);
}

TEST_F(Liveness, ASilentPairedSideIsEndedAndItsPartnerIsTold) {
    struct Case {
        const char* name;
        bool agent_silent;
        const char* notice;
        const char* role;
    };
    const Case cases[] = {
        {"the Agent's network goes", true, R"({"type":"agent_gone"})", "Agent"},
        {"the App's network goes", false, R"({"type":"peer_gone"})", "App"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = fmt::format("pair-{}-key", ++n);
        std::unique_ptr<RawWsClient> ghost;
        std::unique_ptr<WsClient> partner;
        if (c.agent_silent) {
            ghost = silent();
            ghost->send_text(first("register", key));
            ASSERT_TRUE(relay.wait_for_line("waiting for peer (token " + key.substr(0, 8)));
            partner = std::make_unique<WsClient>(port, next_ip());
            partner->send_text(first("connect", key));
        } else {
            partner = std::make_unique<WsClient>(port, next_ip());
            partner->send_text(first("register", key));
            ASSERT_TRUE(relay.wait_for_line("waiting for peer (token " + key.substr(0, 8)));
            ghost = silent();
            ghost->send_text(first("connect", key));
        }
        ASSERT_EQ(partner->receive(), text(MATCHED));
        // The partner answers the Pings (the client library does) while it waits for the notice.
        EXPECT_EQ(partner->receive(10s), text(c.notice));
        EXPECT_TRUE(relay.wait_for_line(fmt::format("{} client ", c.role)));
        EXPECT_TRUE(relay.wait_for_line(fmt::format("silent for 3s (token {}...), closing", key.substr(0, 8))));
        // The partner answers every Ping while it reads: it outlives the idle limit.
        EXPECT_FALSE(partner->closed_by_relay(4s));
    }
}

}  // namespace
}  // namespace oskrel::test
