// What operators drive from outside: --help and --version, the bound health
// port, JSON log lines, SIGHUP in plain mode, and the process metrics with
// the open-connections gauge.

#include "app/config.hpp"
#include "base/version.hpp"
#include "support/relay_probe.hpp"
#include "support/relay_process.hpp"
#include "support/ws_client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

namespace oskrel::test {
namespace {

/** Runs the binary with `args`, standard error merged into standard output; the output and exit status. */
std::pair<std::string, int> run_binary(const std::string& args) {
    // RELAY_HEALTH_ADDR is removed from the child's environment so that a value set around the
    // test cannot change the outcome. Merging standard error gives one stream to compare, and
    // /dev/null as input keeps the binary from waiting on a terminal.
    const std::string command = fmt::format("env -u RELAY_HEALTH_ADDR {} {} 2>&1 </dev/null", RELAY_BINARY, args);
    FILE* pipe = ::popen(command.c_str(), "r");
    // -1 stands for a command that could not be run, distinct from any exit status.
    if (pipe == nullptr) return {"popen failed", -1};
    std::string output;
    char buf[512];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    const int status = ::pclose(pipe);
    // A child ended by a signal gives -1 rather than a code, so a crash never passes as status 0.
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(CommandLineFlags, PrintAndExitWithoutStartingAnything) {
    const std::string usage = usage_text(RELAY_BINARY);
    const std::string version = fmt::format("oskrel-relay {}\n", relay_version());
    // Holding the address makes a real start fail, so exit status 0 with the exact usage or
    // version text proves that the flags are handled before any listener opens.
    const HeldPort held;  // would make any real start fail with "Error: ..."
    struct Case {
        std::string args;
        const std::string& output;
    };
    // The flags win over positional arguments wherever they stand, and with both flags given the
    // version text is the expected output.
    const Case cases[] = {
        {"--help", usage},
        {"-h", usage},
        {"--version", version},
        {held.address() + " --help", usage},
        {held.address() + " cert.pem key.pem --version", version},
        {"--version --help", version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto [output, status] = run_binary(c.args);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, c.output);
    }
    // Anything else is still a positional argument, and the report names it.
    const auto [output, status] = run_binary("--port");
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("Error: invalid socket address, listen address \"--port\"\n"), std::string::npos) << output;
}

TEST(HealthPortZero, ListeningLineShowsTheBoundPort) {
    // With health on port 0, the log line is the only place the bound port appears.
    RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_HEALTH_ADDR", "127.0.0.1:0"}}});
    const std::string prefix = "Health/metrics server listening on http://127.0.0.1:";
    const auto line = relay.wait_for_line(prefix);
    ASSERT_TRUE(line) << testing::PrintToString(relay.lines());
    // stoul reads the digits after the prefix and stops at the first non-digit, so any text after
    // the port does not matter.
    const auto port = static_cast<std::uint16_t>(std::stoul(line->substr(line->find(prefix) + prefix.size())));
    ASSERT_NE(port, 0) << *line;
    EXPECT_EQ(http_get_body(port, "/health"), "OK");
}

TEST(JsonLog, EveryLineIsOneObjectWithTheRecordsFields) {
    // RELAY_LOG_STYLE=always asks for colours, which the check below requires JSON output to leave
    // out.
    RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_LOG_FORMAT", "json"}, {"RELAY_LOG_STYLE", "always"}}});
    ASSERT_TRUE(relay.wait_for_line("Health/metrics server listening on")) << testing::PrintToString(relay.lines());
    const auto listening = relay.wait_for_line("Signaling server listening on 127.0.0.1:");
    ASSERT_TRUE(listening) << testing::PrintToString(relay.lines());
    // In JSON mode the listening line is an object whose message ends in ':<port>', so the port is
    // read after the last colon.
    const std::string message = boost::json::parse(*listening).at("message").as_string().c_str();
    const auto port = static_cast<std::uint16_t>(std::stoul(message.substr(message.rfind(':') + 1)));

    WsClient agent(port, "192.0.2.77");
    ASSERT_TRUE(agent.open());
    agent.send_text(R"({"type":"register","token":"json-key"})");
    ASSERT_TRUE(relay.wait_for_line("waiting for peer")) << testing::PrintToString(relay.lines());

    struct Expected {
        const char* level;
        const char* target;
        std::string message;
    };
    const Expected expected[] = {
        {"WARN", "oskrel_relay", "No TLS cert/key provided, running in plain WS mode"},
        {"INFO", "oskrel_relay", "Oskrel Relay server starting on 127.0.0.1:0"},
        {"INFO", "oskrel_relay::signaling", message},
    };
    std::vector<boost::json::object> records;
    // Every line the relay wrote must parse as a JSON object with exactly these four fields, and
    // the timestamp is always 20 characters long.
    for (const auto& line : relay.lines()) {
        SCOPED_TRACE(line);
        boost::system::error_code ec;
        const auto value = boost::json::parse(line, ec);
        ASSERT_FALSE(ec);
        ASSERT_TRUE(value.is_object());
        const auto& object = value.as_object();
        EXPECT_EQ(object.size(), 4u);
        for (const char* key : {"timestamp", "level", "target", "message"}) EXPECT_TRUE(object.contains(key)) << key;
        EXPECT_EQ(object.at("timestamp").as_string().size(), 20u);
        EXPECT_EQ(line.find('\x1b'), std::string::npos);  // no colours in JSON, whatever the style says
        records.push_back(object);
    }
    // Each expected record must appear somewhere, in any order. The third uses the listening
    // message read back above.
    for (const auto& e : expected) {
        SCOPED_TRACE(e.message);
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const boost::json::object& r) {
            return r.at("level").as_string() == e.level && r.at("target").as_string() == e.target &&
                   r.at("message").as_string() == e.message;
        }));
    }
}

TEST(PlainSighup, IsLoggedAndTheRelayServesOn) {
    RelayProcess relay({.args = {"127.0.0.1:0"}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());
    relay.signal(SIGHUP);
    const auto line = relay.wait_for_line("SIGHUP received");
    ASSERT_TRUE(line) << testing::PrintToString(relay.lines());
    // The level is padded to five characters, hence the two spaces after INFO.
    EXPECT_TRUE(line->ends_with(" INFO  oskrel_relay] SIGHUP received in plain WS mode, nothing to reload")) << *line;
    // Serving a registration after the signal shows that SIGHUP did not stop the relay.
    WsClient agent(port, "192.0.2.78");
    ASSERT_TRUE(agent.open());
    agent.send_text(R"({"type":"register","token":"after-hup"})");
    EXPECT_TRUE(relay.wait_for_line("waiting for peer (token after-hu...)")) << testing::PrintToString(relay.lines());
}

/** Polls the metric until it has `value`; the last value seen otherwise. */
std::optional<std::uint64_t> wait_metric(std::uint16_t health_port, std::string_view name, std::uint64_t value) {
    std::optional<std::uint64_t> seen;
    // The loop polls up to 500 times, 10ms apart, for about five seconds. Returning the last value
    // lets the caller's EXPECT print what was seen, or nullopt if the metric never answered.
    for (int i = 0; i < 500; ++i) {
        seen = metric(health_port, name);
        if (seen == value) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
}

// Descriptor counts are how the suite and operators tell a leak; they mean
// nothing if workers open descriptors of their own with their first clients.
TEST(ProcessMetrics, EveryWorkerHoldsItsDescriptorsBeforeTheFirstClient) {
    constexpr int WORKERS = 16;
    RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_WORKERS", std::to_string(WORKERS)}}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());
    ASSERT_TRUE(relay.wait_health_ready());
    // The baseline is taken after the relay is ready and before any client arrives, so descriptors
    // a worker opens on its first client would show as growth.
    const auto before = steady_descriptors(relay.pid());
    ASSERT_TRUE(before);

    // Connections go to the workers in turn: twice round reaches every one.
    for (int i = 0; i < 2 * WORKERS; ++i) {
        WsClient client(port, fmt::format("192.0.2.{}", 100 + i));
        ASSERT_TRUE(client.open()) << i;
        client.drop();
    }
    // The gauge returning to 0 shows that the relay closed every connection before descriptors are
    // compared.
    EXPECT_EQ(wait_metric(relay.health_port(), "relay_open_connections", 0), 0u);
    // wait_settled must see the count return to the baseline within 10s; if it does not,
    // describe() reports what it saw.
    const Settled settled = wait_settled(relay.health_port(), relay.pid(), *before, std::chrono::seconds(10));
    EXPECT_TRUE(settled.reached) << describe(settled) << ", descriptors before: " << *before;
}

TEST(ProcessMetrics, OpenConnectionsAndDescriptorsFollowClientsInEveryPhase) {
    constexpr unsigned long LIMIT = 2000;
    // The limit set for the child is what process_max_fds must report.
    RelayProcess relay({.args = {"127.0.0.1:0"}, .descriptor_limit = LIMIT});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());
    ASSERT_TRUE(relay.wait_health_ready());
    const std::uint16_t health = relay.health_port();

    EXPECT_EQ(wait_metric(health, "relay_open_connections", 0), 0u);
    EXPECT_EQ(metric(health, "process_max_fds"), LIMIT);
    const auto idle_fds = metric(health, "process_open_fds");
    ASSERT_TRUE(idle_fds);

    // Idle TCP sockets that never upgrade, one upgraded but silent, one registered Agent.
    std::vector<std::unique_ptr<TcpClient>> idle;
    // Three TCP sockets that never upgrade, one silent WebSocket and one Agent make 5 connections,
    // all counted even though only two upgrade.
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<TcpClient>(port));
    auto silent = std::make_unique<WsClient>(port, "192.0.2.80");
    auto agent = std::make_unique<WsClient>(port, "192.0.2.81");
    agent->send_text(R"({"type":"register","token":"gauge-key"})");
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token gauge-ke...)"));
    EXPECT_EQ(wait_metric(health, "relay_open_connections", 5), 5u);
    EXPECT_EQ(metric(health, "relay_connections_total"), 5u);
    const auto busy_fds = metric(health, "process_open_fds");
    ASSERT_TRUE(busy_fds);
    // Each open connection holds at least one descriptor in the relay, so the count rises by 5 or
    // more.
    EXPECT_GE(*busy_fds, *idle_fds + 5);

    for (auto& c : idle) c->close();
    silent->drop();
    // Closing the three idle sockets and the silent client leaves only the Agent open.
    EXPECT_EQ(wait_metric(health, "relay_open_connections", 1), 1u);
    agent->drop();
    EXPECT_EQ(wait_metric(health, "relay_open_connections", 0), 0u);
    // relay_connections_total counts connections ever accepted, so it stays at 5 after all of them
    // close.
    EXPECT_EQ(metric(health, "relay_connections_total"), 5u);

    const std::string page = http_get_body(health, "/metrics");
    EXPECT_NE(page.find(fmt::format("\nrelay_build_info{{version=\"{}\"}} 1\n", relay_version())), std::string::npos)
        << page;
    const auto cpu = page.find("\nprocess_cpu_seconds_total ");
    const auto start = page.find("\nprocess_start_time_seconds ");
    ASSERT_NE(cpu, std::string::npos) << page;
    ASSERT_NE(start, std::string::npos) << page;
    // 28 is the length of the newline, the metric name and the space, so stod reads the number
    // that follows them.
    const double started = std::stod(page.substr(start + 28));
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_LE(started, now + 1);
    // A value more than 120s old would mean the start time of something else, such as the
    // machine's boot, was reported.
    EXPECT_GT(started, now - 120);  // this relay started moments ago, not the machine
}

}  // namespace
}  // namespace oskrel::test
