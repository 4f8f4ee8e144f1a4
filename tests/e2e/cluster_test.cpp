// Cluster mode through the real binary: three relay processes sharing
// pairing through one nats-server. A client cannot tell which node its
// partner is on: every exchange of the one-process protocol is checked
// with the two sides (and the newcomers that replace them) spread over the
// nodes, then what nodes and NATS going away do to the clients.

#include "support/nats_server.hpp"
#include "support/raw_ws.hpp"
#include "support/relay_probe.hpp"
#include "support/relay_process.hpp"
#include "support/ws_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace oskrel::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string MATCHED = R"({"type":"matched"})";
const std::string PEER_GONE = R"({"type":"peer_gone"})";
const std::string AGENT_GONE = R"({"type":"agent_gone"})";
const std::string REPLACED = R"({"type":"session_replaced","reason":"another device connected"})";
const std::string UNAVAILABLE = R"({"type":"error","reason":"cluster unavailable, try again later"})";

std::string first(std::string_view type, std::string_view key) {
    return fmt::format(R"({{"type":"{}","token":"{}"}})", type, key);
}

std::string no_agent(std::string_view key) {
    return fmt::format(R"({{"type":"error","reason":"no agent for token {}..."}})", key.substr(0, 8));
}

/** Bytes that differ from position to position, so that a lost, doubled or reordered piece shows. */
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + (i >> 12) + seed) & 0xFF);
    return out;
}

/**
 * A WebSocket client as a library would be (it answers Pings and Closes),
 * whose reads can time out without spoiling the connection, and which
 * keeps the Close the relay sent.
 */
class Peer {
public:
    explicit Peer(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A relay that stops reading us must not hang the test.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !write_all(upgrade_request())) {
            ended_ = true;
            return;
        }
        const auto deadline = Clock::now() + 5s;
        std::size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!read_more(deadline)) return;
        upgraded_ = in_.starts_with("HTTP/1.1 101 ");
        in_.erase(0, end + 4);
        ended_ = !upgraded_;
    }
    ~Peer() { drop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool upgraded() const { return upgraded_; }
    bool ended() const { return ended_; }
    /** The code of the relay's Close frame; nullopt before one came or when the connection ended without one. */
    std::optional<std::uint16_t> close_code() const { return close_code_; }
    const std::string& close_reason() const { return close_reason_; }
    /** For failure messages. */
    std::string state() const {
        if (!ended_) return "open";
        if (close_code_) return fmt::format("ended by Close {} '{}'", *close_code_, close_reason_);
        return "ended without a Close";
    }

    bool send_text(std::string_view data) { return write_all(client_frame(Op::Text, data)); }
    bool send_binary(std::string_view data) { return write_all(client_frame(Op::Binary, data)); }

    /** The next message within `timeout`; nullopt on time-out (the client stays usable) or at the end. */
    std::optional<WsMessage> receive(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = Clock::now() + timeout;
        std::string message;
        bool message_text = false;
        while (!ended_) {
            const auto frame = next_frame(deadline);
            if (!frame) return std::nullopt;
            const auto& [op, fin, payload] = *frame;
            if (op == Op::Ping) {
                write_all(client_frame(Op::Pong, payload));
            } else if (op == Op::Close) {
                if (payload.size() >= 2) {
                    close_code_ = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                                             static_cast<std::uint8_t>(payload[1]));
                    close_reason_ = payload.substr(2);
                }
                write_all(close_frame(close_code_.value_or(1000)));
                ended_ = true;
            } else if (op == Op::Text || op == Op::Binary || op == Op::Continuation) {
                if (op != Op::Continuation) message_text = op == Op::Text;
                message += payload;
                if (fin) return WsMessage{message_text, std::move(message)};
            }
        }
        return std::nullopt;
    }

    /** Every message until the relay ends the connection; false when it has not ended it within `timeout`. */
    bool closed_by_relay(std::chrono::milliseconds timeout = 5s, std::vector<WsMessage>* seen = nullptr) {
        const auto deadline = Clock::now() + timeout;
        while (!ended_ && Clock::now() < deadline) {
            auto message = receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (message && seen) seen->push_back(std::move(*message));
        }
        return ended_;
    }

    /** What arrives until nothing has for `quiet` or the connection ends. */
    std::vector<WsMessage> drain(std::chrono::milliseconds quiet) {
        std::vector<WsMessage> out;
        while (auto message = receive(quiet)) out.push_back(std::move(*message));
        return out;
    }

    void close() {
        if (!ended_) write_all(close_frame(1000));
        ended_ = true;
    }
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ended_ = true;
    }

private:
    struct Frame {
        Op op;
        bool fin;
        std::string payload;
    };

    bool write_all(std::string_view bytes) {
        while (fd_ >= 0 && !bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return fd_ >= 0;
    }

    bool read_more(Clock::time_point deadline) {
        // A deadline already passed still takes what has arrived.
        const auto left = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    std::optional<Frame> next_frame(Clock::time_point deadline) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in_[i]); };
        for (;;) {
            if (in_.size() >= 2) {
                std::size_t header = 2;
                std::uint64_t size = byte(1) & 0x7F;
                if (size == 126) header = 4;
                if (size == 127) header = 10;
                if (in_.size() >= header) {
                    if (header > 2) {
                        size = 0;
                        for (std::size_t i = 2; i < header; ++i) size = size << 8 | byte(i);
                    }
                    if (in_.size() >= header + size) {
                        Frame frame{static_cast<Op>(byte(0) & 0x0F), (byte(0) & 0x80) != 0, in_.substr(header, size)};
                        in_.erase(0, header + size);
                        return frame;
                    }
                }
            }
            if (!read_more(deadline)) return std::nullopt;
        }
    }

    int fd_ = -1;
    std::string in_;
    bool upgraded_ = false;
    bool ended_ = false;
    std::optional<std::uint16_t> close_code_;
    std::string close_reason_;
};

/** The status code of GET `path` on the health port; 0 when there is no answer. */
int http_status(std::uint16_t health_port, std::string_view path) {
    const std::string response = http_exchange(health_port, fmt::format("GET {} HTTP/1.1\r\nHost: relay\r\n\r\n", path));
    if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
    return std::stoi(response.substr(9, 3));
}

/** One nats-server and three relay nodes, n1 to n3, all joined. */
class Cluster {
public:
    static constexpr int SIZE = 3;

    Cluster() {
        for (int i = 0; i < SIZE; ++i) start(i);
        for (int i = 0; i < SIZE; ++i) joined_ &= join(i);
    }

    bool joined() const { return joined_; }
    static std::string name(int i) { return fmt::format("n{}", i + 1); }

    RelayProcess& node(int i) { return *nodes_[static_cast<std::size_t>(i)]; }
    std::uint16_t port(int i) const { return ports_[static_cast<std::size_t>(i)]; }
    std::uint16_t health(int i) { return nodes_[static_cast<std::size_t>(i)]->health_port(); }

    /** The node's log, read up to now: the mark from which a later line is looked for. */
    std::size_t mark(int i) {
        node(i).wait_for_line("\x01 no such line", 30ms, node(i).lines().size());
        return node(i).lines().size();
    }
    /** Reads every node's log, so that no node blocks on a full pipe. */
    void drain_logs() {
        for (int i = 0; i < SIZE; ++i)
            if (nodes_[static_cast<std::size_t>(i)]) mark(i);
    }
    std::string log_tail(int i) {
        mark(i);
        const auto& lines = node(i).lines();
        std::string out;
        for (std::size_t l = lines.size() > 25 ? lines.size() - 25 : 0; l < lines.size(); ++l) out += lines[l] + "\n";
        return out;
    }

    /** Whether node `i` logged `needle` after line `from` within `timeout`. */
    bool logged(int i, std::string_view needle, std::size_t from, std::chrono::milliseconds timeout = 10s) {
        return node(i).wait_for_line(needle, timeout, from).has_value();
    }

    /** A metric sample of node `i` ("name" or "name{labels}"); nullopt when the page or the sample is missing. */
    std::optional<std::uint64_t> sample(int i, std::string_view name) {
        const auto page = health_get(health(i), "/metrics");
        return page ? metric_sample(*page, name) : std::nullopt;
    }

    void start(int i) {
        nodes_[static_cast<std::size_t>(i)] = std::make_unique<RelayProcess>(RelayProcess::Options{
            .args = {"127.0.0.1:0"},
            .env = {{"RELAY_CLUSTER_NATS_URL", nats.url()},
                    {"RELAY_CLUSTER_NODE", name(i)},
                    {"RELAY_RATE_LIMIT", "0"},
                    {"RELAY_DRAIN_SECONDS", "3"}}});
    }
    bool join(int i) {
        if (!node(i).wait_for_line(fmt::format("Cluster node {} (epoch ", name(i)), 20s)) return false;
        ports_[static_cast<std::size_t>(i)] = node(i).signaling_port();
        return port(i) != 0 && node(i).wait_health_ready();
    }
    /** Ends node `i` with SIGKILL: no goodbye to NATS or the clients. */
    void kill(int i) {
        node(i).signal(SIGKILL);
        node(i).wait_exit(5s);
    }

    NatsServer nats;

private:
    std::array<std::unique_ptr<RelayProcess>, SIZE> nodes_;
    std::array<std::uint16_t, SIZE> ports_{};
    bool joined_ = true;
};

/** Helpers every suite uses on its cluster. */
class ClusterTest : public testing::Test {
protected:
    virtual Cluster& cluster() = 0;

    /** A key whose first 8 bytes, all the log shows, are this process's alone. */
    std::string fresh_key(std::string_view what) { return fmt::format("k{:07d}-{}", ++keys_, what); }

    std::unique_ptr<Peer> client(int node) {
        auto c = std::make_unique<Peer>(cluster().port(node));
        EXPECT_TRUE(c->upgraded()) << "no upgrade on " << Cluster::name(node);
        return c;
    }
    /** An Agent under `key` on `node`, registered (its node logged that it waits) when this returns. */
    std::unique_ptr<Peer> waiting_agent(int node, const std::string& key) {
        const std::size_t from = cluster().mark(node);
        auto c = client(node);
        c->send_text(first("register", key));
        EXPECT_TRUE(cluster().logged(node, fmt::format("waiting for peer (token {}...)", key.substr(0, 8)), from))
            << cluster().log_tail(node);
        return c;
    }
    std::unique_ptr<Peer> agent(int node, const std::string& key) {
        auto c = client(node);
        c->send_text(first("register", key));
        return c;
    }
    std::unique_ptr<Peer> app(int node, const std::string& key) {
        auto c = client(node);
        c->send_text(first("connect", key));
        return c;
    }
    /** A registered Agent and an App under `key`, both told they are matched. */
    std::pair<std::unique_ptr<Peer>, std::unique_ptr<Peer>> pair(int agent_node, int app_node, const std::string& key) {
        auto a = waiting_agent(agent_node, key);
        auto p = app(app_node, key);
        EXPECT_EQ(p->receive(), text(MATCHED)) << cluster().log_tail(app_node);
        EXPECT_EQ(a->receive(), text(MATCHED)) << cluster().log_tail(agent_node);
        return {std::move(a), std::move(p)};
    }

    /** One signal each way, in order: the two are paired with each other. */
    static void signals_pass(Peer& agent_side, Peer& app_side) {
        const std::string to_agent = R"({"type":"p2p_to_agent","n":1})";
        const std::string to_app = R"({"type":"p2p_to_app","n":2})";
        EXPECT_TRUE(app_side.send_text(to_agent));
        EXPECT_EQ(agent_side.receive(), text(to_agent));
        EXPECT_TRUE(agent_side.send_text(to_app));
        EXPECT_EQ(app_side.receive(), text(to_app));
    }

    void TearDown() override { cluster().drain_logs(); }

    int keys_ = 0;
};

// Where the two sides of a pair live, and the node newcomers (a replacing
// App or Agent, a re-pairing side) come from.
struct Placement {
    const char* name;
    int agent;
    int app;
    int third;
};
constexpr Placement PLACEMENTS[] = {
    {"Agent and App on n1, newcomers on n2", 0, 0, 1},
    {"Agent on n1, App on n2, newcomers on n3", 0, 1, 2},
    {"Agent on n3, App on n1, newcomers on n2", 2, 0, 1},
};

// The pairing tests do not disturb one another (each uses keys of its
// own), so the suite shares one cluster.
class ClusterPairing : public ClusterTest {
protected:
    static void TearDownTestSuite() { shared_.reset(); }
    void SetUp() override {
        if (!shared_) shared_ = std::make_unique<Cluster>();
        ASSERT_TRUE(shared_->joined()) << shared_->log_tail(0) << shared_->log_tail(1) << shared_->log_tail(2);
    }
    Cluster& cluster() override { return *shared_; }

    static inline std::unique_ptr<Cluster> shared_;
};

TEST_F(ClusterPairing, PairedSidesRelayTextsAndBinariesByteForByteBothWays) {
    for (const Placement& at : PLACEMENTS) {
        SCOPED_TRACE(at.name);
        auto [agent_side, app_side] = pair(at.agent, at.app, fresh_key("relay"));
        const std::string offer = R"( {"type":"p2p_offer","sdp":"v=0\r\n","x":[1,2.5e3,null],"ü":"✓"} )";
        const std::string answer = R"({"type":"p2p_answer","nested":{"type":"matched"}})";
        const std::string every_byte = pattern(256, 0) + std::string("\0\0", 2);
        const std::string large_to_agent = pattern(3 << 20, 7);
        const std::string large_to_app = pattern(3 << 20, 91);

        // Sent back to back: order is kept, and a text that is no signal is dropped, not relayed.
        app_side->send_text(R"({"type":"ping"})");
        app_side->send_text(offer);
        app_side->send_binary(every_byte);
        app_side->send_binary(large_to_agent);
        EXPECT_EQ(agent_side->receive(), text(offer));
        EXPECT_EQ(agent_side->receive(), binary(every_byte));
        const auto large_in = agent_side->receive(10s);
        ASSERT_TRUE(large_in);
        EXPECT_FALSE(large_in->text);
        EXPECT_TRUE(large_in->data == large_to_agent) << "3 MiB to the Agent arrived as " << large_in->data.size() << " bytes";

        agent_side->send_text(answer);
        agent_side->send_binary(large_to_app);
        agent_side->send_binary(every_byte);
        EXPECT_EQ(app_side->receive(), text(answer));
        const auto large_out = app_side->receive(10s);
        ASSERT_TRUE(large_out);
        EXPECT_FALSE(large_out->text);
        EXPECT_TRUE(large_out->data == large_to_app) << "3 MiB to the App arrived as " << large_out->data.size() << " bytes";
        EXPECT_EQ(app_side->receive(), binary(every_byte));
    }
}

TEST_F(ClusterPairing, AnAppBeforeItsAgentIsToldNoAgentAndPairsOnceTheAgentHasRegistered) {
    for (const Placement& at : PLACEMENTS) {
        SCOPED_TRACE(at.name);
        const std::string key = fresh_key("early-app");
        auto early = app(at.app, key);
        EXPECT_EQ(early->receive(), text(no_agent(key)));
        EXPECT_TRUE(early->closed_by_relay());

        auto agent_side = waiting_agent(at.agent, key);
        auto app_side = app(at.app, key);
        EXPECT_EQ(app_side->receive(), text(MATCHED));
        EXPECT_EQ(agent_side->receive(), text(MATCHED));
        signals_pass(*agent_side, *app_side);
    }
}

TEST_F(ClusterPairing, ASecondAppReplacesTheFirst) {
    for (const Placement& at : PLACEMENTS) {
        SCOPED_TRACE(at.name);
        const std::string key = fresh_key("app-twice");
        auto [agent_side, first_app] = pair(at.agent, at.app, key);
        auto second_app = app(at.third, key);
        EXPECT_EQ(second_app->receive(), text(MATCHED));
        EXPECT_EQ(first_app->receive(), text(REPLACED))
            << "first App " << first_app->state() << "; its node:\n" << cluster().log_tail(at.app);
        EXPECT_EQ(first_app->receive(), text(PEER_GONE)) << "first App " << first_app->state();
        EXPECT_EQ(agent_side->receive(), text(MATCHED));
        signals_pass(*agent_side, *second_app);

        // The replaced App leaving tells the Agent nothing: its partner is the second App.
        first_app->close();
        const std::string after = R"({"type":"p2p_after_the_old_app_left"})";
        second_app->send_text(after);
        EXPECT_EQ(agent_side->receive(), text(after));
    }
}

TEST_F(ClusterPairing, ANewerAgentEndsTheWaitingOneAndTakesItsApp) {
    for (const Placement& at : PLACEMENTS) {
        SCOPED_TRACE(at.name);
        const std::string key = fresh_key("agent-wait");
        auto older = waiting_agent(at.agent, key);
        auto newer = waiting_agent(at.third, key);
        std::vector<WsMessage> before_end;
        EXPECT_TRUE(older->closed_by_relay(5s, &before_end));
        EXPECT_TRUE(before_end.empty()) << "the replaced Agent got " << before_end.front().data;

        auto app_side = app(at.app, key);
        EXPECT_EQ(app_side->receive(), text(MATCHED));
        EXPECT_EQ(newer->receive(), text(MATCHED));
        signals_pass(*newer, *app_side);
    }
}

TEST_F(ClusterPairing, ANewerAgentTakesOverAPairedApp) {
    for (const Placement& at : PLACEMENTS) {
        SCOPED_TRACE(at.name);
        const std::string key = fresh_key("agent-over");
        auto [older, app_side] = pair(at.agent, at.app, key);
        auto newer = agent(at.third, key);
        EXPECT_EQ(newer->receive(), text(MATCHED));
        EXPECT_EQ(app_side->receive(), text(MATCHED));
        signals_pass(*newer, *app_side);
    }
}

TEST_F(ClusterPairing, ADepartureIsToldToTheOtherSideAndTheKeyPairsAgain) {
    for (const Placement& at : PLACEMENTS) {
        SCOPED_TRACE(at.name);
        const std::string key = fresh_key("depart");
        auto [agent_side, first_app] = pair(at.agent, at.app, key);

        first_app->close();
        EXPECT_EQ(agent_side->receive(), text(PEER_GONE));
        // The Agent stays registered: another App, from elsewhere, pairs with it.
        auto second_app = app(at.third, key);
        EXPECT_EQ(second_app->receive(), text(MATCHED));
        EXPECT_EQ(agent_side->receive(), text(MATCHED));
        signals_pass(*agent_side, *second_app);

        // An Agent whose TCP connection just goes is a departure too; its registration goes with it.
        agent_side->drop();
        EXPECT_EQ(second_app->receive(), text(AGENT_GONE));
        auto orphan = app(at.app, key);
        EXPECT_EQ(orphan->receive(), text(no_agent(key)));

        auto new_agent = waiting_agent(at.third, key);
        auto third_app = app(at.agent, key);
        EXPECT_EQ(third_app->receive(), text(MATCHED));
        EXPECT_EQ(new_agent->receive(), text(MATCHED));
        signals_pass(*new_agent, *third_app);
    }
}

TEST_F(ClusterPairing, AFullPeerQueueEndsThePushingSide) {
    struct Case {
        Placement at;
        bool app_pushes;
    };
    std::vector<Case> cases;
    for (const Placement& at : PLACEMENTS)
        for (bool app_pushes : {true, false}) cases.push_back({at, app_pushes});
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, {} pushes", c.at.name, c.app_pushes ? "the App" : "the Agent"));
        auto [agent_side, app_side] = pair(c.at.agent, c.at.app, fresh_key("flood"));
        Peer& pusher = c.app_pushes ? *app_side : *agent_side;
        Peer& stalled = c.app_pushes ? *agent_side : *app_side;

        // The stalled side reads nothing: its socket fills, then its queue of 64.
        const std::string chunk = pattern(256 * 1024, 3);
        std::size_t sent = 0;
        for (; sent < 400 && !pusher.ended(); ++sent) {
            if (!pusher.send_binary(chunk)) break;
            while (pusher.receive(0ms)) {
            }
        }
        EXPECT_TRUE(pusher.closed_by_relay(10s)) << "still open after " << sent << " chunks";
        EXPECT_EQ(pusher.close_code(), 1008);
        EXPECT_EQ(pusher.close_reason(), "peer queue full");

        // The stalled side gets everything queued before the drop, intact, then the notice.
        std::size_t chunks = 0;
        std::optional<WsMessage> got;
        while ((got = stalled.receive()) && !got->text) {
            ASSERT_TRUE(got->data == chunk) << "chunk " << chunks << " arrived as " << got->data.size() << " bytes";
            ++chunks;
        }
        EXPECT_EQ(got, text(c.app_pushes ? PEER_GONE : AGENT_GONE));
        EXPECT_GE(chunks, 64u);
    }
}

TEST_F(ClusterPairing, MetricsShowTheClusterAndItsCrossNodeTraffic) {
    const Placement& across = PLACEMENTS[1];
    auto [agent_side, app_side] = pair(across.agent, across.app, fresh_key("metrics"));
    Cluster& c = cluster();
    const auto out_before = c.sample(across.app, R"(relay_cluster_remote_messages_total{direction="out"})");
    const auto in_before = c.sample(across.agent, R"(relay_cluster_remote_messages_total{direction="in"})");
    const auto bytes_before = c.sample(across.app, R"(relay_cluster_remote_bytes_total{direction="out"})");
    ASSERT_TRUE(out_before && in_before && bytes_before);

    const std::string blob = pattern(10'000, 5);
    constexpr int SENT = 5;
    for (int i = 0; i < SENT; ++i) app_side->send_binary(blob);
    for (int i = 0; i < SENT; ++i) ASSERT_EQ(agent_side->receive(), binary(blob));

    EXPECT_GE(*c.sample(across.app, R"(relay_cluster_remote_messages_total{direction="out"})"), *out_before + SENT);
    EXPECT_GE(*c.sample(across.agent, R"(relay_cluster_remote_messages_total{direction="in"})"), *in_before + SENT);
    EXPECT_GE(*c.sample(across.app, R"(relay_cluster_remote_bytes_total{direction="out"})"),
              *bytes_before + SENT * blob.size());
    // The Agent's registration at least went through its node's registry.
    EXPECT_GE(c.sample(across.agent, R"(relay_cluster_registry_operations_total{result="ok"})").value_or(0), 1u);
    for (int i = 0; i < Cluster::SIZE; ++i) {
        SCOPED_TRACE(Cluster::name(i));
        EXPECT_EQ(c.sample(i, "relay_cluster_nats_connected"), 1u);
        EXPECT_EQ(c.sample(i, "relay_cluster_nodes_alive"), 3u);
        EXPECT_EQ(c.sample(i, "relay_cluster_malformed_messages_total"), 0u);
        EXPECT_EQ(c.sample(i, R"(relay_cluster_pairs_ended_total{cause="nats"})"), 0u);
        EXPECT_EQ(c.sample(i, R"(relay_cluster_registry_operations_total{result="error"})"), 0u);
        EXPECT_EQ(http_status(c.health(i), "/ready"), 200);
    }
}

// Races between nodes: the registry decides, and whichever side it keeps
// is the one that relays.
class ClusterRaces : public ClusterPairing {};

TEST_F(ClusterRaces, TwoAppsAtOnceOnTwoNodesLeaveExactlyOne) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const int agent_node = round % Cluster::SIZE;
        const std::array<int, 2> app_nodes{(round + 1) % Cluster::SIZE, (round + 2) % Cluster::SIZE};
        const std::string key = fresh_key("app-race");
        auto agent_side = waiting_agent(agent_node, key);
        std::array<std::unique_ptr<Peer>, 2> apps{client(app_nodes[0]), client(app_nodes[1])};
        const std::string hello = first("connect", key);
        apps[0]->send_text(hello);
        apps[1]->send_text(hello);

        std::array<std::vector<WsMessage>, 2> heard{apps[0]->drain(1500ms), apps[1]->drain(500ms)};
        std::vector<std::size_t> survivors;
        for (std::size_t i = 0; i < 2; ++i) {
            const bool replaced = std::find(heard[i].begin(), heard[i].end(), text(REPLACED)) != heard[i].end();
            if (replaced) {
                // The loser is told it was replaced and that its partner is gone, in that order, last.
                ASSERT_GE(heard[i].size(), 2u);
                EXPECT_EQ(heard[i][heard[i].size() - 2], text(REPLACED));
                EXPECT_EQ(heard[i].back(), text(PEER_GONE));
            } else {
                EXPECT_EQ(heard[i], std::vector<WsMessage>{text(MATCHED)}) << "App on " << Cluster::name(app_nodes[i]);
                survivors.push_back(i);
            }
        }
        ASSERT_EQ(survivors.size(), 1u);
        Peer& survivor = *apps[survivors[0]];
        Peer& loser = *apps[1 - survivors[0]];
        const auto agent_heard = agent_side->drain(500ms);
        ASSERT_FALSE(agent_heard.empty());
        for (const auto& m : agent_heard) EXPECT_EQ(m, text(MATCHED));

        signals_pass(*agent_side, survivor);
        EXPECT_EQ(loser.receive(500ms), std::nullopt);
    }
}

TEST_F(ClusterRaces, TwoAgentsAtOnceOnTwoNodesLeaveExactlyOne) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const std::array<int, 2> agent_nodes{round % Cluster::SIZE, (round + 1) % Cluster::SIZE};
        const int app_node = (round + 2) % Cluster::SIZE;
        const std::string key = fresh_key("agent-race");
        std::array<std::unique_ptr<Peer>, 2> agents{client(agent_nodes[0]), client(agent_nodes[1])};
        const std::string hello = first("register", key);
        agents[0]->send_text(hello);
        agents[1]->send_text(hello);

        // One of the two is ended, the other waits.
        std::array<std::vector<WsMessage>, 2> heard{agents[0]->drain(1500ms), agents[1]->drain(500ms)};
        std::vector<std::size_t> survivors;
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(fmt::format("Agent on {}", Cluster::name(agent_nodes[i])));
            EXPECT_TRUE(heard[i].empty()) << heard[i].front().data;
            if (!agents[i]->ended()) survivors.push_back(i);
        }
        ASSERT_EQ(survivors.size(), 1u);
        Peer& survivor = *agents[survivors[0]];

        auto app_side = app(app_node, key);
        EXPECT_EQ(app_side->receive(), text(MATCHED));
        EXPECT_EQ(survivor.receive(), text(MATCHED));
        signals_pass(survivor, *app_side);
    }
}

// Nodes and NATS going away. Each test has a cluster of its own.
class ClusterFaults : public ClusterTest {
protected:
    /** The status /ready of node `i` answers once it is `expected`, or the last one when `timeout` ran out first. */
    int ready_becomes(int i, int expected, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        int status;
        while ((status = http_status(cluster().health(i), "/ready")) != expected && Clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return status;
    }
    void SetUp() override {
        own_ = std::make_unique<Cluster>();
        ASSERT_TRUE(own_->joined()) << own_->log_tail(0) << own_->log_tail(1) << own_->log_tail(2);
    }
    Cluster& cluster() override { return *own_; }

    std::unique_ptr<Cluster> own_;
};

TEST_F(ClusterFaults, AKilledNodesPartnersAreToldWithinFourSeconds) {
    struct Case {
        const char* name;
        int killed;
        int agent;
        int app;
        bool agent_survives;
    };
    // n1 goes first, then n2; the survivors stay on nodes still running.
    const Case cases[] = {
        {"the Agent's node n1 dies", 0, 0, 1, false},
        {"the App's node n2 dies", 1, 2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = fresh_key("node-death");
        auto [agent_side, app_side] = pair(c.agent, c.app, key);
        Peer& survivor = c.agent_survives ? *agent_side : *app_side;
        const int survivor_node = c.agent_survives ? c.agent : c.app;
        const auto ended_before = cluster().sample(survivor_node, R"(relay_cluster_pairs_ended_total{cause="node"})");
        ASSERT_TRUE(ended_before);

        cluster().kill(c.killed);
        EXPECT_EQ(survivor.receive(4s), text(c.agent_survives ? PEER_GONE : AGENT_GONE))
            << cluster().log_tail(survivor_node);
        EXPECT_EQ(cluster().sample(survivor_node, R"(relay_cluster_pairs_ended_total{cause="node"})"), *ended_before + 1);
        EXPECT_EQ(cluster().sample(survivor_node, "relay_cluster_nodes_alive"), static_cast<std::uint64_t>(2 - c.killed));

        if (c.agent_survives) {
            // The Agent is still registered: an App on the surviving node pairs with it.
            auto new_app = app(survivor_node, key);
            EXPECT_EQ(new_app->receive(), text(MATCHED));
            EXPECT_EQ(agent_side->receive(), text(MATCHED));
            signals_pass(*agent_side, *new_app);
        } else {
            // The dead node's Agent is no Agent any more.
            auto late = app(survivor_node, key);
            EXPECT_EQ(late->receive(), text(no_agent(key)));
        }
    }
}

TEST_F(ClusterFaults, LosingNatsEndsCrossNodePairsAndRegistrationsAndPairingReturnsWithIt) {
    Cluster& c = cluster();
    auto [cross_agent, cross_app] = pair(0, 1, fresh_key("cross"));
    auto [local_agent, local_app] = pair(2, 2, fresh_key("local"));
    const std::string waiting_key = fresh_key("waiting");
    auto waiting = waiting_agent(1, waiting_key);
    for (int i = 0; i < Cluster::SIZE; ++i) ASSERT_EQ(http_status(c.health(i), "/ready"), 200);

    c.nats.kill();
    // Cross-node pairs end at once, on both nodes.
    EXPECT_EQ(cross_agent->receive(4s), text(PEER_GONE)) << c.log_tail(0);
    EXPECT_EQ(cross_app->receive(4s), text(AGENT_GONE)) << c.log_tail(1);
    // A newcomer is turned away while the node is out of the cluster.
    for (int i = 0; i < Cluster::SIZE; ++i) {
        SCOPED_TRACE(Cluster::name(i));
        EXPECT_EQ(ready_becomes(i, 503, 4s), 503);
        for (const char* type : {"register", "connect"}) {
            auto newcomer = client(i);
            newcomer->send_text(first(type, fresh_key("while-out")));
            EXPECT_EQ(newcomer->receive(), text(UNAVAILABLE));
            EXPECT_TRUE(newcomer->closed_by_relay());
        }
        EXPECT_EQ(c.sample(i, "relay_cluster_nats_connected"), 0u);
    }
    EXPECT_GE(c.sample(0, R"(relay_cluster_pairs_ended_total{cause="nats"})").value_or(0), 1u);
    EXPECT_GE(c.sample(1, R"(relay_cluster_pairs_ended_total{cause="nats"})").value_or(0), 1u);
    // Every registered client is sent away, with "going away".
    const std::pair<const char*, Peer*> registered[] = {{"cross-node Agent", cross_agent.get()},
                                                        {"cross-node App", cross_app.get()},
                                                        {"local Agent", local_agent.get()},
                                                        {"local App", local_app.get()},
                                                        {"waiting Agent", waiting.get()}};
    for (const auto& [what, peer] : registered) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(peer->closed_by_relay(6s));
        EXPECT_EQ(peer->close_code(), 1001);
    }

    c.nats.start();
    for (int i = 0; i < Cluster::SIZE; ++i) {
        SCOPED_TRACE(Cluster::name(i));
        EXPECT_EQ(ready_becomes(i, 200, 20s), 200) << c.log_tail(i);
        EXPECT_EQ(c.sample(i, "relay_cluster_nats_connected"), 1u);
    }
    // What was registered before the loss is gone: the kept store must not bring it back.
    auto stale = app(2, waiting_key);
    EXPECT_EQ(stale->receive(), text(no_agent(waiting_key)));
    for (const Placement& at : PLACEMENTS) {
        SCOPED_TRACE(at.name);
        auto [agent_side, app_side] = pair(at.agent, at.app, fresh_key("rejoined"));
        signals_pass(*agent_side, *app_side);
    }
}

TEST_F(ClusterFaults, ASigtermedNodeTellsPartnersElsewhereAndSendsItsOwnClientsAway) {
    Cluster& c = cluster();
    const std::string agent_key = fresh_key("term-agent");
    auto [agent_here, app_there] = pair(0, 1, agent_key);
    auto [agent_there, app_here] = pair(2, 0, fresh_key("term-app"));
    auto [local_agent, local_app] = pair(0, 0, fresh_key("term-local"));

    c.node(0).signal(SIGTERM);
    EXPECT_EQ(app_there->receive(4s), text(AGENT_GONE)) << c.log_tail(1);
    EXPECT_EQ(agent_there->receive(4s), text(PEER_GONE)) << c.log_tail(2);
    // The terminated node's own clients, paired across nodes or not, get "going away" and no notice.
    for (auto* peer : {agent_here.get(), app_here.get(), local_agent.get(), local_app.get()}) {
        std::vector<WsMessage> before_close;
        EXPECT_TRUE(peer->closed_by_relay(5s, &before_close));
        EXPECT_EQ(peer->close_code(), 1001);
        EXPECT_TRUE(before_close.empty()) << before_close.front().data;
    }
    EXPECT_EQ(c.node(0).wait_exit(10s), 0);

    // The departed Agent's registration went with its node.
    auto late = app(1, agent_key);
    EXPECT_EQ(late->receive(), text(no_agent(agent_key)));
    auto [agent_side, app_side] = pair(1, 2, fresh_key("after-term"));
    signals_pass(*agent_side, *app_side);
}

// Start-up of a node on its own: what stops it before it binds anything.
class ClusterStartup : public testing::Test {};

TEST_F(ClusterStartup, WithoutNatsTheNodeGivesUpWithAnErrorAndBindsNothing) {
    const UnreachableNats down;
    const std::string address = down.url().substr(std::string("nats://").size());
    const auto started = Clock::now();
    RelayProcess node({.args = {"127.0.0.1:0"},
                       .env = {{"RELAY_CLUSTER_NATS_URL", "nats://relay:s3cret@" + address},
                               {"RELAY_CLUSTER_NODE", "lonely"}}});
    // While it tries, nothing is bound (once it has exited, a port proves nothing).
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(listening_sockets(node.pid()), 0u);
    EXPECT_EQ(node.wait_exit(15s), 1) << testing::PrintToString(node.lines());
    // It keeps trying for 10 s, not much longer.
    EXPECT_LE(Clock::now() - started, 13s);
    const auto& lines = node.lines();
    const auto error = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Error: "); });
    ASSERT_NE(error, lines.end()) << testing::PrintToString(lines);
    EXPECT_NE(error->find(address), std::string::npos) << *error;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("listening on"), std::string::npos) << line;
        EXPECT_EQ(line.find("Cluster node "), std::string::npos) << line;
    }
}

TEST_F(ClusterStartup, ABadNodeNameStopsStartUpAtOnce) {
    NatsServer nats;
    const char* bad_names[] = {"two words", "dotted.name", "slash/name", "ünïcode",
                               "a-name-of-thirty-three-characters"};
    for (const char* name : bad_names) {
        SCOPED_TRACE(name);
        const auto started = Clock::now();
        RelayProcess node({.args = {"127.0.0.1:0"},
                           .env = {{"RELAY_CLUSTER_NATS_URL", nats.url()}, {"RELAY_CLUSTER_NODE", name}}});
        EXPECT_EQ(node.wait_exit(5s), 1);
        // Well before the 1.5 s of listening for peers a node that joins spends.
        EXPECT_LE(Clock::now() - started, 1500ms);
        ASSERT_FALSE(node.lines().empty());
        const auto& last = node.lines().back();
        EXPECT_TRUE(last.starts_with("Error: ")) << last;
        EXPECT_NE(last.find("RELAY_CLUSTER_NODE"), std::string::npos) << last;
        for (const auto& line : node.lines()) EXPECT_EQ(line.find("listening on"), std::string::npos) << line;
    }
}

TEST_F(ClusterStartup, ANameOfThirtyTwoCharactersJoinsAndTheLogShowsNoCredentials) {
    NatsServer nats;
    const std::string name = "Node_32-characters-long-00000000";
    ASSERT_EQ(name.size(), 32u);
    // A server without authorization takes any user and password.
    RelayProcess node({.args = {"127.0.0.1:0"},
                       .env = {{"RELAY_CLUSTER_NATS_URL", "nats://relay:s3cret@127.0.0.1:" + std::to_string(nats.port())},
                               {"RELAY_CLUSTER_NODE", name}}});
    const auto joined = node.wait_for_line("Cluster node " + name + " (epoch ", 15s);
    ASSERT_TRUE(joined) << testing::PrintToString(node.lines());
    const std::regex form("Cluster node " + name + R"( \(epoch [0-9a-fA-F]{16}\) joined through nats://127\.0\.0\.1:)" +
                          std::to_string(nats.port()) + "$");
    EXPECT_TRUE(std::regex_search(*joined, form)) << *joined;
    EXPECT_NE(node.signaling_port(), 0);
    for (const auto& line : node.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace
}  // namespace oskrel::test
