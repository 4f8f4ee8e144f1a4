// SIGTERM and SIGINT against the real binary: every client is told with a
// Close 1001 after what was queued for it, the process exits 0 once they
// are gone, a client that never answers cannot hold it past the drain
// limit, and a second signal ends the drain at once.

#include "support/raw_ws.hpp"
#include "support/relay_process.hpp"
#include "support/ws_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace oskrel::test {
namespace {

using namespace std::chrono_literals;

std::string ip_header(int n) { return fmt::format("X-Real-IP: 198.51.100.{}\r\n", n); }

/** Registers `token` with a first message; the client then waits or is matched. */
void send_first(RawWsClient& client, std::string_view type, std::string_view token) {
    client.send_text(fmt::format(R"({{"type":"{}","token":"{}"}})", type, token));
}

/** Reads frames until a Close; the data frames before it, and the Close code (0 when none came). */
std::pair<std::vector<std::string>, std::uint16_t> read_until_close(RawWsClient& client) {
    std::vector<std::string> data;
    while (auto frame = client.next()) {
        if (frame->op == Op::Close) return {data, frame->close_code()};
        if (frame->op == Op::Text || frame->op == Op::Binary) data.push_back(frame->payload);
    }
    return {data, 0};
}

TEST(Shutdown, EveryClientGetsGoingAwayAfterItsQueueAndTheProcessExitsZero) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
        RelayProcess relay({.args = {"127.0.0.1:0"}});
        const std::uint16_t port = relay.signaling_port();
        ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());

        RawWsClient agent(port, ip_header(1));
        RawWsClient app(port, ip_header(2));
        RawWsClient waiting(port, ip_header(3));
        send_first(agent, "register", "paired-key");
        ASSERT_TRUE(relay.wait_for_line("waiting for peer (token paired-k...)"));
        send_first(app, "connect", "paired-key");
        send_first(waiting, "register", "lonely-key");
        ASSERT_TRUE(relay.wait_for_line("waiting for peer (token lonely-k...)"));
        ASSERT_EQ(agent.next()->payload, R"({"type":"matched"})");
        // The App reads nothing until the end, and the binaries are more than
        // the sockets hold: part of this waits in the App's queue in the relay.
        std::vector<std::string> sent;
        for (int i = 0; i < 30; ++i) {
            sent.push_back(fmt::format(R"({{"type":"p2p_candidate","n":{}}})", i));
            agent.send_text(sent.back());
            sent.push_back(std::string(256 * 1024, static_cast<char>('a' + i % 26)));
            agent.send(client_frame(Op::Binary, sent.back()));
        }
        std::optional<std::uint64_t> relayed;
        for (int i = 0; i < 500 && relayed != 30u; ++i) {
            relayed = metric(relay.health_port(), "relay_p2p_signal_frames_total");
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(relayed, 30u);

        relay.signal(signal_number);
        const auto start = relay.wait_for_line("received, closing");
        ASSERT_TRUE(start) << testing::PrintToString(relay.lines());
        EXPECT_NE(start->find("received, closing 3 connections (drain limit 10s)"), std::string::npos) << *start;

        auto [app_data, app_code] = read_until_close(app);
        ASSERT_FALSE(app_data.empty());
        EXPECT_EQ(app_data.front(), R"({"type":"matched"})");
        app_data.erase(app_data.begin());
        // Compared by position: a difference in 256 KiB payloads is unreadable in full.
        EXPECT_EQ(app_data.size(), sent.size());
        for (std::size_t i = 0; i < std::min(app_data.size(), sent.size()); ++i) {
            if (app_data[i] != sent[i]) {
                ADD_FAILURE() << "message " << i << " differs: " << app_data[i].size() << " bytes, sent "
                              << sent[i].size() << " bytes";
                break;
            }
        }
        EXPECT_EQ(app_code, 1001);
        EXPECT_EQ(read_until_close(agent).second, 1001);
        EXPECT_EQ(read_until_close(waiting).second, 1001);
        // The clients answer the Close and leave, as clients do.
        for (RawWsClient* c : {&agent, &app, &waiting}) {
            c->send(close_frame(1001));
            EXPECT_TRUE(c->sees_end_of_stream());
            c->close();
        }
        EXPECT_EQ(relay.wait_exit(10s), 0) << testing::PrintToString(relay.lines());
        EXPECT_TRUE(relay.wait_for_line("Drain finished: all connections closed", 1s))
            << testing::PrintToString(relay.lines());
    }
}

TEST(Shutdown, BusyPairsAllGetGoingAwayWhicheverSideEndsFirst) {
    // Both sides of every pair keep sending while the shutdown reaches them
    // one by one: a side whose partner has already gone must still be told
    // 1001, not be dropped for the missing partner.
    constexpr int PAIRS = 24;
    RelayProcess relay({.args = {"127.0.0.1:0"}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());
    std::vector<std::unique_ptr<RawWsClient>> clients;
    for (int pair = 0; pair < PAIRS; ++pair) {
        const std::string key = fmt::format("busy-{:03}", pair);
        RawWsClient* agent = clients.emplace_back(std::make_unique<RawWsClient>(port, ip_header(100 + 2 * pair))).get();
        send_first(*agent, "register", key);
        ASSERT_TRUE(relay.wait_for_line("waiting for peer (token " + key));
        RawWsClient* app = clients.emplace_back(std::make_unique<RawWsClient>(port, ip_header(101 + 2 * pair))).get();
        send_first(*app, "connect", key);
        ASSERT_EQ(app->next()->payload, R"({"type":"matched"})");
        ASSERT_EQ(agent->next()->payload, R"({"type":"matched"})");
    }
    // Each burst keeps the relay busy on one side for a while (texts it
    // reads and drops) before the one it relays: the partner's shutdown
    // then often lands in between.
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += client_frame(Op::Text, R"({"type":"x"})");
    burst += client_frame(Op::Text, R"({"type":"p2p_tick"})");
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    std::vector<std::uint16_t> codes(clients.size(), 0);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        RawWsClient& client = *clients[i];
        // Paced, so that no queue fills: a full queue would end the pair before the signal.
        senders.emplace_back([&client, &stop, &burst] {
            while (!stop && client.try_send(burst)) std::this_thread::sleep_for(1ms);
        });
        readers.emplace_back([&client, &code = codes[i]] { code = read_until_close(client).second; });
    }
    // Traffic flows in every pair before the signal.
    ASSERT_TRUE(relay.wait_for_line("Signaling server listening"));
    for (int i = 0; i < 500 && metric(relay.health_port(), "relay_p2p_signal_frames_total") < PAIRS * 20u; ++i)
        std::this_thread::sleep_for(10ms);
    relay.signal(SIGTERM);
    for (auto& t : readers) t.join();
    stop = true;
    for (auto& c : clients) c->close();
    for (auto& t : senders) t.join();
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], 1001) << "client " << i;
    EXPECT_EQ(relay.wait_exit(15s), 0) << testing::PrintToString(relay.lines());
}

TEST(Shutdown, SilentClientsDoNotHoldTheProcessPastTheDrainLimit) {
    RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_DRAIN_SECONDS", "1"}}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());
    // One never answers the Close, one never finishes its upgrade.
    RawWsClient silent(port, ip_header(10));
    send_first(silent, "register", "silent-key");
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token silent-k...)"));
    const std::size_t before = relay.lines().size();
    TcpClient half_open(port);
    ASSERT_TRUE(relay.wait_for_line("New connection from", 10s, before));

    relay.signal(SIGTERM);
    // The relay's own close-handshake bound is 5 s; the drain limit is shorter.
    EXPECT_EQ(relay.wait_exit(4s), 0) << testing::PrintToString(relay.lines());
    EXPECT_TRUE(relay.wait_for_line("Drain limit reached: closing 2 remaining connections", 1s))
        << testing::PrintToString(relay.lines());
    EXPECT_EQ(read_until_close(silent).second, 1001);
}

TEST(Shutdown, ASecondSignalEndsTheDrainAtOnce) {
    RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_DRAIN_SECONDS", "60"}}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());
    RawWsClient silent(port, ip_header(20));
    send_first(silent, "register", "held-key");
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token held-key...)"));

    relay.signal(SIGTERM);
    ASSERT_TRUE(relay.wait_for_line("received, closing 1 connections"));
    relay.signal(SIGINT);
    EXPECT_EQ(relay.wait_exit(5s), 128 + SIGINT) << testing::PrintToString(relay.lines());
    EXPECT_TRUE(relay.wait_for_line("SIGINT received again, exiting without waiting for 1 connections", 1s))
        << testing::PrintToString(relay.lines());
}

TEST(Shutdown, NothingIsAcceptedDuringTheDrain) {
    RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_DRAIN_SECONDS", "3"}}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());
    ASSERT_TRUE(relay.wait_health_ready());
    RawWsClient held(port, ip_header(30));
    send_first(held, "register", "drain-key");
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token drain-ke...)"));

    relay.signal(SIGTERM);
    ASSERT_TRUE(relay.wait_for_line("received, closing"));
    // The listeners are closed: new connections are refused outright.
    EXPECT_FALSE(TcpClient(port, 1s).connected());
    EXPECT_FALSE(TcpClient(relay.health_port(), 1s).connected());
    held.send(close_frame(1000));
    held.close();
    EXPECT_EQ(relay.wait_exit(10s), 0) << testing::PrintToString(relay.lines());
}

}  // namespace
}  // namespace oskrel::test
