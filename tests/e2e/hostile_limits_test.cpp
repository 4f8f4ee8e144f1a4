// Clients that go for the relay's memory, descriptors and log on purpose:
// Ping floods from clients that never read, handshakes that stall from one
// address and from many, first messages that never come, messages never
// finished, one tenant filling the queue budget, log floods, and a few
// malformed upgrades and endings. Each case checks the bound the relay
// keeps, and that afterwards it still pairs a fresh Agent and App and
// answers /metrics.

#include "support/attacked_relay.hpp"
#include "support/hostile_clients.hpp"
#include "support/relay_probe.hpp"
#include "support/relay_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

namespace oskrel::test {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using Sent = AsyncRawWs::Sent;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

const std::string MATCHED = R"({"type":"matched"})";
const std::string PEER_GONE = R"({"type":"peer_gone"})";
const std::string AGENT_GONE = R"({"type":"agent_gone"})";

std::string first_message(std::string_view type, std::string_view key) {
    return fmt::format(R"({{"type":"{}","token":"{}"}})", type, key);
}

std::string p2p_text(std::size_t n) { return fmt::format(R"({{"type":"p2p_n","n":{}}})", n); }

/** The Agent waiting under "patient-key" all along pairs with a new App and relays; so does a fresh pair. */
void expect_patient_agent_pairs(AttackedRelay& relay, std::unique_ptr<SyncWs> agent) {
    auto app = relay.open_client();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->send_text(first_message("connect", "patient-key")));
    EXPECT_TRUE(is_text(app->next(), MATCHED));
    EXPECT_TRUE(is_text(agent->next(), MATCHED));
    Pair pair{std::move(agent), std::move(app)};
    expect_pair_relays(relay, pair);
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

/** A binary of `size` bytes that names `n` in its first bytes. */
std::string numbered_binary(std::size_t n, std::size_t size) {
    std::string payload = fmt::format("binary {:04}|", n);
    payload.resize(size, 'b');
    return payload;
}

/**
 * A binary message of `size` bytes in `fragments` equal frames (all-zero
 * mask keys), none with FIN: the relay holds it as a message still arriving.
 */
std::string unfinished_binary(std::size_t size, std::size_t fragments) {
    std::string out;
    const std::string piece(size / fragments, 'u');
    for (std::size_t i = 0; i < fragments; ++i)
        out += masked_frame(i == 0 ? Op::Binary : Op::Continuation, piece, false, 0);
    return out;
}

// ---- Pings from clients that never read ----

/**
 * How much a flood of Pings alone offers: at one Pong per read, the relay
 * owes little for it and reads on, at hundreds of MiB a second over loopback.
 */
constexpr std::uint64_t PINGS_ONLY_BYTES = 300 * MIB;
/** A flood that the relay is to stop goes on until it does, or this long: beyond every limit that acts on it. */
constexpr auto FLOOD_TIME_BOUND = std::chrono::seconds(30);
/** A flood whose next MiB has not gone out in this long has met a relay that stopped reading it. */
constexpr auto FLOOD_STALL = std::chrono::seconds(3);
/** What the relay may grow by while it is flooded (checked in a release build only). */
constexpr std::uint64_t FLOOD_RSS_ALLOWANCE_KIB = 64 * 1024;

/** How a Ping flood ended: `Whole` when the relay took everything offered. */
struct Flood {
    Sent last = Sent::Whole;
    std::uint64_t bytes = 0;
};

/** The most a control frame may carry, and the size of such a Ping from a client. */
constexpr std::size_t PING_PAYLOAD = 125;
constexpr std::size_t PING_FRAME = 2 + 4 + PING_PAYLOAD;

/** About 1 MiB of whole Pings. */
const std::string& ping_burst() {
    static const std::string burst = [] {
        std::string out;
        const std::string frame = masked_frame(Op::Ping, std::string(PING_PAYLOAD, 'p'), true, 0x1234abcd);
        while (out.size() < MIB) out += frame;
        return out;
    }();
    return burst;
}

/** Sends Pings until the relay stops taking them (they stall, or it refuses them), `most` bytes, or the time bound. */
net::awaitable<Flood> ping_flood(AsyncRawWs& ws, std::uint64_t most) {
    Flood flood;
    const auto give_up = Clock::now() + FLOOD_TIME_BOUND;
    while (flood.bytes < most && Clock::now() < give_up) {
        flood.last = co_await ws.send_raw_within(ping_burst(), FLOOD_STALL);
        if (flood.last != Sent::Whole) co_return flood;
        flood.bytes += ping_burst().size();
    }
    co_return flood;
}

/**
 * Reads up to the Pong that answers a Ping with `payload`; how many Pongs
 * came before it, or nullopt when something else came or nothing did.
 */
net::awaitable<std::optional<std::uint64_t>> pongs_before(AsyncRawWs& ws, std::string payload,
                                                          AsyncRawWs::Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    std::uint64_t before = 0;
    for (;;) {
        const Incoming got = co_await ws.next(deadline - Clock::now());
        if (got.kind != Got::Pong) co_return std::nullopt;
        if (got.payload == payload) co_return before;
        ++before;
    }
}

/** Where a Ping-flooding client stands. */
enum class FloodRole : std::uint8_t {
    NoFirstMessage,  // upgraded, and never sends a first message
    SelfPaired,      // the Agent and the App of one key, each owed a large binary by the other
    AppFloods,       // an App owed a large binary by its Agent, which reads
    AgentFloods,     // an Agent owed a large binary by its App, which reads
    PingsOnly,       // an Agent owed nothing, whose App reads
};

/**
 * A binary that a client with a small receive window cannot take: more
 * than the relay's socket send buffer holds (tcp_wmem allows 4 MiB by default).
 */
constexpr std::size_t OWED_BINARY = 16 * MIB;

/** The clients of one flood case: who floods, who is owed a binary, and who reads on. */
struct FloodScene {
    const char* name;
    FloodRole role;
    Pair pair{};
    std::unique_ptr<SyncWs> alone{};
    std::vector<SyncWs*> flooders{};
    std::vector<std::pair<SyncWs*, SyncWs*>> owed{};  // (sender, receiver) of a large binary
    SyncWs* reader = nullptr;  // the flooder's partner, which reads
    std::string notice{};      // what the reader is told once the relay has ended the flooder
};

/** Opens the clients of `scene` and says who does what. */
void set_up(AttackedRelay& relay, FloodScene& scene, int index) {
    if (scene.role == FloodRole::NoFirstMessage) {
        scene.alone = relay.open_client();
        ASSERT_TRUE(scene.alone);
        scene.flooders = {scene.alone.get()};
        return;
    }
    scene.pair = matched_pair(relay, fmt::format("flood{:03}-key", index));
    ASSERT_TRUE(scene.pair.app);
    SyncWs* agent = scene.pair.agent.get();
    SyncWs* app = scene.pair.app.get();
    switch (scene.role) {
        case FloodRole::SelfPaired:
            scene.flooders = {agent, app};
            scene.owed = {{agent, app}, {app, agent}};
            break;
        case FloodRole::AppFloods:
            scene.flooders = {app};
            scene.owed = {{agent, app}};
            scene.reader = agent;
            scene.notice = PEER_GONE;
            break;
        case FloodRole::AgentFloods:
            scene.flooders = {agent};
            scene.owed = {{app, agent}};
            scene.reader = app;
            scene.notice = AGENT_GONE;
            break;
        default:
            scene.flooders = {agent};
            scene.reader = app;
            break;
    }
}

// A client that pings without reading once grew the relay to gigabytes:
// one Pong per Ping, queued without bound. Now a newer Ping replaces an
// unsent Pong, and while a write is blocked with the relay's own frames
// behind it the client is not read, so its sends stall; a write blocked for
// the send limit (10 s) ends the connection.
TEST(HostileLimits, PingFloodsFromClientsThatNeverReadCostNothingAndEndAtTheLimits) {
    struct Case {
        const char* name;
        FloodRole role;
    };
    constexpr Case cases[] = {
        {"never sends a first message", FloodRole::NoFirstMessage},
        {"Agent and App of one key, both pinging, each owed a binary", FloodRole::SelfPaired},
        {"an App pings, owed a binary; its Agent reads", FloodRole::AppFloods},
        {"an Agent pings, owed a binary; its App reads", FloodRole::AgentFloods},
        {"an Agent pings, owed nothing; its App reads", FloodRole::PingsOnly},
    };
    constexpr std::size_t ENDED_BY_SEND_LIMIT = 4;  // both self-paired, and the two flooding partners
    struct Relay {
        std::unique_ptr<AttackedRelay> relay;
        std::vector<FloodScene> scenes{};
        std::uint64_t owed_bytes = 0;
        std::uint64_t baseline_kib = 0;
        std::uint64_t peak_kib = 0;
        std::uint64_t peak_queued = 0;
        std::vector<std::future<Flood>> floods{};
    };
    std::vector<Relay> relays;
    relays.reserve(2);
    for (const bool tls : {false, true}) {
        Relay& r = relays.emplace_back(Relay{
            std::make_unique<AttackedRelay>(RelaySetup{.tls = tls, .env = {{"RELAY_INTAKE_TIMEOUT_SECONDS", "2"}}})});
        for (const Case& c : cases) r.scenes.push_back(FloodScene{c.name, c.role});
        AttackedRelay& relay = *r.relay;
        SCOPED_TRACE(relay.name());
        ASSERT_TRUE(relay.started());
        ASSERT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
        int index = 0;
        for (FloodScene& scene : r.scenes) {
            SCOPED_TRACE(scene.name);
            ASSERT_NO_FATAL_FAILURE(set_up(relay, scene, ++index));
            for (const auto& [sender, receiver] : scene.owed) {
                receiver->raw().limit_receive_buffer(static_cast<int>(64 * KIB));
                ASSERT_TRUE(sender->send_raw(masked_frame(Op::Binary, std::string(OWED_BINARY, 'o'), true, 0)));
                r.owed_bytes += OWED_BINARY;
            }
        }
        // Every binary read and waiting for its receiver: from here on, what the relay grows by is the Pings'.
        EXPECT_TRUE(eventually([&] { return relay.queued_bytes() == r.owed_bytes; }, std::chrono::seconds(10)))
            << relay.queued_bytes().value_or(0) << " of " << r.owed_bytes;
        r.baseline_kib = relay.rss_kib();
    }

    // Every flooder of both relays at once; the relays' memory and queued bytes are sampled meanwhile.
    for (Relay& r : relays)
        for (FloodScene& scene : r.scenes)
            for (SyncWs* flooder : scene.flooders)
                r.floods.push_back(net::co_spawn(
                    r.relay->io().context(),
                    ping_flood(flooder->raw(), scene.role == FloodRole::PingsOnly ? PINGS_ONLY_BYTES : UINT64_MAX),
                    net::use_future));
    for (;;) {
        std::future<Flood>* running = nullptr;
        for (Relay& r : relays) {
            r.peak_kib = std::max(r.peak_kib, r.relay->rss_kib());
            r.peak_queued = std::max(r.peak_queued, r.relay->queued_bytes().value_or(0));
            for (auto& flood : r.floods)
                if (!running && flood.wait_for(std::chrono::seconds(0)) != std::future_status::ready) running = &flood;
        }
        if (!running) break;
        running->wait_for(std::chrono::milliseconds(100));
    }

    for (Relay& r : relays) {
        AttackedRelay& relay = *r.relay;
        SCOPED_TRACE(relay.name());
        std::cout << fmt::format("{}: RSS {} KiB before the floods, at most {} KiB during them\n", relay.name(),
                                 r.baseline_kib, r.peak_kib);
        // Under ASan the RSS says nothing about the relay (its quarantine holds freed memory by design).
        if (!ADDRESS_SANITIZER) {
            EXPECT_LE(r.peak_kib, r.baseline_kib + FLOOD_RSS_ALLOWANCE_KIB);
        }
        // Pongs are not relayed messages: nothing but the owed binaries (and a notice or two) is queued.
        EXPECT_LE(r.peak_queued, r.owed_bytes + 4 * KIB);
        auto flood = r.floods.begin();
        for (FloodScene& scene : r.scenes) {
            SCOPED_TRACE(scene.name);
            for (SyncWs* flooder : scene.flooders) {
                const Flood result = (flood++)->get();
                if (scene.role != FloodRole::PingsOnly) {
                    EXPECT_NE(result.last, Sent::Whole) << "the relay read all of " << result.bytes << " bytes";
                    continue;
                }
                // Answered about once per read, not once per Ping: a few MiB of Pongs, which the
                // socket buffers hold, so the relay reads on.
                EXPECT_EQ(result.last, Sent::Whole) << "stalled after " << result.bytes << " bytes";
                ASSERT_TRUE(flooder->send_raw(masked_frame(Op::Ping, "the last one", true, 0x01020304)));
                const auto pongs =
                    relay.io().run(pongs_before(flooder->raw(), "the last one", std::chrono::seconds(20)));
                ASSERT_TRUE(pongs) << "the last Ping was not answered";
                EXPECT_LT(*pongs * 10, result.bytes / PING_FRAME);
                const std::string after = p2p_text(1);
                ASSERT_TRUE(scene.reader->send_text(after));
                EXPECT_TRUE(is_text(flooder->next(), after));
                scene.reader->close();
                flooder->close();
            }
            if (scene.role == FloodRole::NoFirstMessage) {
                EXPECT_TRUE(relay.process().wait_for_line(
                    fmt::format("via 127.0.0.1:{} within 2s, closing", scene.alone->local_port())));
            }
            if (!scene.notice.empty()) {
                // The flooder's write was given up after the send limit, and with it the flooder.
                EXPECT_TRUE(is_text(scene.reader->next(std::chrono::seconds(30)), scene.notice));
                scene.reader->close();
            }
        }
    }
    for (Relay& r : relays) {
        AttackedRelay& relay = *r.relay;
        SCOPED_TRACE(relay.name());
        // No registration left behind, nothing queued. (That the sockets of the flooders
        // the send limit ended are closed too is WriteGivenUpAtTheSendLimitClosesTheConnection.)
        EXPECT_TRUE(eventually([&] { return store_empty(relay); }, std::chrono::seconds(10)));
        EXPECT_EQ(relay.limit_hits("first_message_timeout"), 1u);
        pump_log(relay.process());
        EXPECT_EQ(count_lines(relay.process().lines(), "send timed out"), ENDED_BY_SEND_LIMIT);
        EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
    }
}

// The send limit ends the pairing at once; the connection itself must go
// too, or a client that reads nothing keeps a descriptor of the relay's,
// and the write it blocked (no longer counted as queued), as long as it likes.
TEST(HostileLimits, WriteGivenUpAtTheSendLimitClosesTheConnection) {
    AttackedRelay relay({});
    ASSERT_TRUE(relay.started());
    ASSERT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
    const auto baseline = steady_descriptors(relay.process().pid());
    ASSERT_TRUE(baseline);
    Pair pair = matched_pair(relay, "stuck-app-key");
    ASSERT_TRUE(pair.app);
    pair.app->raw().limit_receive_buffer(static_cast<int>(64 * KIB));
    ASSERT_TRUE(pair.agent->send_raw(masked_frame(Op::Binary, std::string(OWED_BINARY, 'o'), true, 0)));
    EXPECT_TRUE(is_text(pair.agent->next(std::chrono::seconds(10 + 10)), PEER_GONE));
    pair.agent->close();
    // The App holds its end open and reads nothing: the relay must have let go of its own.
    const Settled settled =
        wait_settled(relay.process().health_port(), relay.process().pid(), *baseline, std::chrono::seconds(10));
    EXPECT_TRUE(settled.reached) << describe(settled) << "; descriptors before: " << *baseline;
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

// ---- handshakes that stall ----

/** Bytes that leave a connection in its handshake: half a request head, or part of a ClientHello. */
const std::string HALF_HEAD = "GET /ws HTTP/1.1\r\nHost: relay\r\nUpgrade: webs";
const std::string PART_OF_CLIENT_HELLO("\x16\x03\x01\x00\xc8\x01\x00\x00", 8);

TEST(HostileLimits, StalledHandshakesFromManyAddressesMakeTheRelayCloseTheOldest) {
    struct Case {
        const char* name;
        bool tls;
        const std::string& stall;
    };
    const Case cases[] = {
        {"plain relay, half a request head", false, HALF_HEAD},
        {"TLS relay, part of a ClientHello", true, PART_OF_CLIENT_HELLO},
    };
    constexpr unsigned long DESCRIPTOR_LIMIT = 512;
    constexpr std::size_t INTAKE_TOTAL = 64;  // max(64, DESCRIPTOR_LIMIT / 8)
    constexpr std::size_t STALLED = 600;
    constexpr std::size_t EVICTED = STALLED - INTAKE_TOTAL;
    std::vector<std::unique_ptr<AttackedRelay>> relays;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttackedRelay& relay = *relays.emplace_back(
            std::make_unique<AttackedRelay>(RelaySetup{.tls = c.tls, .descriptor_limit = DESCRIPTOR_LIMIT}));
        ASSERT_TRUE(relay.started());
        // The count is the relay's steady state, taken once a pair has come and gone.
        ASSERT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
        const auto baseline = steady_descriptors(relay.process().pid());
        ASSERT_TRUE(baseline);

        // Loopback sources are not limited apart, so only the total bound acts on these.
        std::vector<RawSocket> stalled;
        stalled.reserve(STALLED);
        std::size_t peak = 0;
        for (std::size_t i = 0; i < STALLED; ++i) {
            const std::string source = fmt::format("127.0.0.{}", 2 + i % 249);
            RawSocket& s = stalled.emplace_back("127.0.0.1", relay.address.port, source);
            ASSERT_TRUE(s.connected()) << i;
            s.send(c.stall);  // refused when the relay has already closed it for a newer one
            peak = std::max(peak, open_descriptors(relay.process().pid()).value_or(0));
            if (i % 50 == 0) pump_log(relay.process());
        }
        EXPECT_TRUE(eventually([&] { return relay.limit_hits("intake_total") == EVICTED; }, std::chrono::seconds(10)))
            << relay.limit_hits("intake_total").value_or(0);
        for (std::size_t i = 0; i < EVICTED; ++i) EXPECT_TRUE(stalled[i].ended_within(std::chrono::seconds(5))) << i;
        for (std::size_t i = EVICTED; i < STALLED; ++i)
            EXPECT_FALSE(stalled[i].ended_within(std::chrono::milliseconds(0))) << "the newer " << i;
        // Those closed to make room go a moment after the newcomers came: some more than the bound
        // are open at times, never hundreds (unbounded, the relay would have run out at 512).
        EXPECT_LE(peak, *baseline + 2 * INTAKE_TOTAL) << "descriptors before: " << *baseline;

        EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
        const auto& lines = relay.process().lines();
        EXPECT_LE(count_lines(lines, "Too many connections in handshake (64 in all), closing the oldest"), 5u);
        EXPECT_LE(count_lines(lines, "error: closed to make room: too many connections in handshake"), 50u);
    }
    // Once the window has passed: every eviction was logged or counted in the summary.
    for (auto& relay : relays) {
        SCOPED_TRACE(relay->name());
        RelayProcess& process = relay->process();
        ASSERT_TRUE(process.wait_for_line("'Too many connections in handshake' lines in the last 10s",
                                          std::chrono::seconds(15)));
        std::uint64_t told = count_lines(process.lines(), "closing the oldest");
        for (const auto& summary : suppressed_summaries(process.lines(), "Too many connections in handshake"))
            told += summary.suppressed;
        EXPECT_EQ(told, relay->limit_hits("intake_total"));
    }
}

/** Reads the response head to an upgrade request, reading the relay's log meanwhile: a flood fills its pipe fast. */
std::string response_head(RawSocket& client, RelayProcess& relay, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    std::string response;
    while (response.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        response += client.read_until("\r\n\r\n", std::chrono::milliseconds(50));
        pump_log(relay);
    }
    return response;
}

// At the total, the intake once closed its oldest handshake whoever held
// it: under a flood of stalled handshakes, an honest client that sent its
// head 50 ms after connecting never upgraded. The flood's own oldest go now.
TEST(HostileLimits, AnHonestHandshakeOutlastsAStalledFloodFromManySourcesAtTheTotal) {
    constexpr unsigned long DESCRIPTOR_LIMIT = 512;
    constexpr std::uint64_t INTAKE_TOTAL = 64;  // max(64, DESCRIPTOR_LIMIT / 8)
    constexpr std::size_t SOURCES = 16;         // 127.0.0.2 to 127.0.0.17, several handshakes each at the total
    constexpr int TRIES = 10;
    constexpr int UPGRADED_AT_LEAST = 9;
    // A long intake limit: only the total may end a handshake here.
    AttackedRelay relay({.env = {{"RELAY_INTAKE_TIMEOUT_SECONDS", "60"}}, .descriptor_limit = DESCRIPTOR_LIMIT});
    ASSERT_TRUE(relay.started());
    RelayProcess& process = relay.process();
    const std::uint16_t port = relay.address.port;

    std::atomic<bool> stop{false};
    auto flood = std::async(std::launch::async, [&] {
        std::deque<RawSocket> held;
        for (std::size_t i = 0; !stop; ++i) {
            RawSocket& s = held.emplace_back("127.0.0.1", port, fmt::format("127.0.0.{}", 2 + i % SOURCES));
            s.send(HALF_HEAD);  // refused when the relay has already closed it for a newer one
            if (held.size() > 4 * INTAKE_TOTAL) held.pop_front();
        }
    });
    for (const auto delay : {std::chrono::milliseconds(50), std::chrono::milliseconds(200)}) {
        SCOPED_TRACE(fmt::format("head sent {} ms after connecting", delay.count()));
        int upgraded = 0;
        for (int t = 0; t < TRIES; ++t) {
            const auto before = relay.limit_hits("intake_total").value_or(0);
            RawSocket honest("127.0.0.1", port, "127.0.0.254");
            ASSERT_TRUE(honest.connected());
            std::this_thread::sleep_for(delay);
            // Until the flood has turned the whole intake over twice: closed by age, the honest one would be gone.
            EXPECT_TRUE(eventually(
                [&] {
                    pump_log(process);
                    return relay.limit_hits("intake_total").value_or(0) >= before + 2 * INTAKE_TOTAL;
                },
                std::chrono::seconds(20)))
                << "the flood did not keep the intake full";
            if (honest.send(upgrade_request()) &&
                response_head(honest, process, std::chrono::seconds(10)).starts_with("HTTP/1.1 101 "))
                ++upgraded;
        }
        EXPECT_GE(upgraded, UPGRADED_AT_LEAST);
    }
    stop = true;
    while (flood.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) pump_log(process);
    flood.get();
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

TEST(HostileLimits, StalledHandshakesFromOneAddressAreCappedAtSixteen) {
    const auto own = own_ipv4_address();
    if (!own) GTEST_SKIP() << "this machine has no non-loopback IPv4 address to connect from";
    constexpr std::size_t CAP = 16;
    constexpr std::size_t TRIED = 20;
    // A long intake limit: only the cap may end a connection here.
    AttackedRelay relay({.env = {{"RELAY_INTAKE_TIMEOUT_SECONDS", "60"}}, .listen = "0.0.0.0:0"});
    ASSERT_TRUE(relay.started());
    std::vector<RawSocket> stalled;
    for (std::size_t i = 0; i < TRIED; ++i) {
        RawSocket& s = stalled.emplace_back(*own, relay.address.port);
        ASSERT_TRUE(s.connected()) << i;
        s.send(HALF_HEAD);
    }
    // Refused at once: far sooner than any time limit.
    for (std::size_t i = CAP; i < TRIED; ++i) EXPECT_TRUE(stalled[i].ended_within(std::chrono::seconds(3))) << i;
    for (std::size_t i = 0; i < CAP; ++i) EXPECT_FALSE(stalled[i].ended_within(std::chrono::milliseconds(0))) << i;
    EXPECT_EQ(relay.limit_hits("intake_per_address"), TRIED - CAP);
    const std::string warning =
        fmt::format("Too many connections in handshake from {} (limit 16), refusing new ones", *own);
    EXPECT_TRUE(relay.process().wait_for_line(warning));
    EXPECT_EQ(count_lines(relay.process().lines(), warning), 1u);

    // A stalled one that leaves gives its place back.
    const std::uint16_t leaving = stalled.front().local_port();
    stalled.front().close();
    ASSERT_TRUE(relay.process().wait_for_line(fmt::format("Connection {}:{} error: ", *own, leaving)));
    RawSocket newcomer(*own, relay.address.port);
    ASSERT_TRUE(newcomer.send(upgrade_request()));
    EXPECT_TRUE(newcomer.read_until("\r\n\r\n", std::chrono::seconds(5)).starts_with("HTTP/1.1 101 "));
    // Loopback peers are a local proxy: not capped apart.
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

// A slow request head held its bytes (up to the parser's limit on a head)
// outside every budget. Heads still arriving count in the queue budget, as
// messages still arriving do: once it is full, the next head's connection is
// closed, and what is held in all never passes the budget.
TEST(HostileLimits, SlowRequestHeadsCountInTheQueueBudget) {
    constexpr std::uint64_t BUDGET = 64 * KIB;
    constexpr std::size_t HEAD = 4 * KIB;
    constexpr std::size_t SLOW = 24;
    constexpr std::size_t HELD = BUDGET / HEAD;
    AttackedRelay relay({.env = {{"RELAY_QUEUE_BUDGET_BYTES", std::to_string(BUDGET)},
                                 {"RELAY_INTAKE_TIMEOUT_SECONDS", "60"}}});
    ASSERT_TRUE(relay.started());
    // Part of a head: a request line and one long header, never ended.
    std::string slow_head = "GET /ws HTTP/1.1\r\nHost: relay\r\nX-Padding: ";
    slow_head.resize(HEAD, 'p');
    std::vector<RawSocket> slow;
    std::uint64_t refused = 0;
    for (std::size_t i = 0; i < SLOW; ++i) {
        RawSocket& s = slow.emplace_back("127.0.0.1", relay.address.port);
        ASSERT_TRUE(s.connected()) << i;
        ASSERT_TRUE(s.send(slow_head)) << i;
        // One at a time: held whole, or refused.
        ASSERT_TRUE(eventually(
            [&] {
                return relay.queued_bytes().value_or(0) >= (i + 1 - refused) * HEAD ||
                       relay.limit_hits("queue_budget").value_or(0) > refused;
            },
            std::chrono::seconds(10)))
            << i;
        if (relay.limit_hits("queue_budget").value_or(0) > refused) {
            EXPECT_TRUE(s.ended_within(std::chrono::seconds(5))) << i;
            ++refused;
        }
    }
    EXPECT_EQ(refused, SLOW - HELD);
    EXPECT_EQ(relay.queued_bytes(), HELD * HEAD);
    EXPECT_NE(relay.metrics().find(fmt::format("\nrelay_handshake_failures_total{{reason=\"budget\"}} {}\n", refused)),
              std::string::npos);
    EXPECT_TRUE(relay.process().wait_for_line("error: request head refused: queue budget full"));
    // Heads that go give their bytes back.
    slow.clear();
    EXPECT_TRUE(eventually([&] { return relay.queued_bytes() == 0u; }, std::chrono::seconds(10)));
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

TEST(HostileLimits, HandshakeNotFinishedWithinTheIntakeLimitIsClosed) {
    struct Case {
        const char* name;
        bool tls;
        std::string sent;
    };
    const Case cases[] = {
        {"half a request head", false, HALF_HEAD},
        {"TCP only, no ClientHello", true, ""},
        {"part of a ClientHello", true, PART_OF_CLIENT_HELLO},
    };
    std::vector<std::unique_ptr<AttackedRelay>> relays;
    for (const bool tls : {false, true}) {
        relays.push_back(std::make_unique<AttackedRelay>(
            RelaySetup{.tls = tls, .env = {{"RELAY_INTAKE_TIMEOUT_SECONDS", "1"}}}));
        ASSERT_TRUE(relays.back()->started()) << relays.back()->name();
    }
    std::array<std::uint64_t, 2> timed_out{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttackedRelay& relay = *relays[c.tls ? 1 : 0];
        ++timed_out[c.tls ? 1 : 0];
        RawSocket client("127.0.0.1", relay.address.port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.sent));
        EXPECT_TRUE(client.ended_within(std::chrono::seconds(1 + 5)));
        EXPECT_TRUE(relay.process().wait_for_line(fmt::format(
            "Connection 127.0.0.1:{} error: handshake not finished within 1s", client.local_port())));
    }
    for (std::size_t i = 0; i < relays.size(); ++i) {
        SCOPED_TRACE(relays[i]->name());
        EXPECT_EQ(relays[i]->limit_hits("intake_timeout"), timed_out[i]);
        EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(*relays[i]));
    }
}

// ---- upgraded connections one client address holds ----

/** How a client behind the local proxy holds its upgraded connections. */
enum class Holding : std::uint8_t {
    Idle,         // upgraded, and never sends a first message
    Waiting,      // an Agent waiting for its App
    RateLimited,  // refused by the rate limit: the reply, then the relay lingers for the rest
};

// Rate-limit refusals that lingered 2 s each once let one address use up
// every descriptor at ~950 upgrades/s, and idle upgrades or waiting Agents
// added up without bound. Now an address holds at most
// RELAY_MAX_CONNECTIONS_PER_IP upgraded connections, lingering ones
// included; the next upgrade gets a 429 instead of the 101 and costs no
// more than its response.
TEST(HostileLimits, UpgradedConnectionsOfOneClientAddressAreCappedWithA429) {
    struct Case {
        const char* name;
        Holding holding;
        const char* rate_limit;
    };
    const Case cases[] = {
        {"upgrades that never send a first message", Holding::Idle, "0"},
        {"Agents waiting for their App", Holding::Waiting, "0"},
        {"rate-limit refusals lingering after their reply", Holding::RateLimited, "1/60"},
    };
    constexpr std::size_t CAP = 8;
    constexpr std::size_t ATTEMPTS = 300;
    constexpr unsigned long DESCRIPTOR_LIMIT = 256;
    // A refused socket may still be closing when the count is taken.
    constexpr std::size_t SLACK = 16;
    const std::string client = "203.0.113.50";
    const std::string header = fmt::format("X-Real-IP: {}\r\n", client);
    const std::string refusal = "HTTP/1.1 429 Too Many Requests\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttackedRelay relay({.env = {{"RELAY_MAX_CONNECTIONS_PER_IP", fmt::format("{}", CAP)},
                                     {"RELAY_INTAKE_TIMEOUT_SECONDS", "60"},
                                     {"RELAY_RATE_LIMIT", c.rate_limit}},
                             .descriptor_limit = DESCRIPTOR_LIMIT});
        ASSERT_TRUE(relay.started());
        ASSERT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
        const auto baseline = steady_descriptors(relay.process().pid());
        ASSERT_TRUE(baseline);

        std::vector<RawSocket> held;
        std::uint64_t refused = 0;
        std::size_t peak = 0;
        for (std::size_t i = 0; i < ATTEMPTS; ++i) {
            RawSocket s("127.0.0.1", relay.address.port);
            ASSERT_TRUE(s.connected()) << i;
            ASSERT_TRUE(s.send(upgrade_request(header))) << i;
            const std::string head = s.read_until("\r\n\r\n", std::chrono::seconds(5));
            if (head.starts_with("HTTP/1.1 101 ")) {
                if (c.holding == Holding::Waiting) {
                    const std::string key = fmt::format("held{:04}-key", i);
                    EXPECT_TRUE(s.send(masked_frame(Op::Text, first_message("register", key), true, 0x01020304)));
                }
                held.push_back(std::move(s));
            } else {
                ASSERT_TRUE(head.starts_with(refusal)) << i << ": " << head.substr(0, 80);
                EXPECT_TRUE(s.ended_within(std::chrono::seconds(5))) << i;
                ++refused;
            }
            peak = std::max(peak, open_descriptors(relay.process().pid()).value_or(0));
            if (i % 50 == 0) pump_log(relay.process());
        }
        // Lingering refusals give their places back after 2 s, so more than
        // CAP may have been upgraded over the run, never more than CAP at once.
        if (c.holding == Holding::RateLimited) EXPECT_GE(held.size(), CAP);
        else EXPECT_EQ(held.size(), CAP);
        EXPECT_EQ(refused + held.size(), ATTEMPTS);
        EXPECT_EQ(relay.limit_hits("connections_per_address"), refused);
        EXPECT_LE(peak, *baseline + CAP + SLACK) << "descriptors before: " << *baseline;
        const std::string warning = fmt::format("Too many connections from client {} via 127.0.0.1:", client);
        EXPECT_TRUE(relay.process().wait_for_line(warning));
        EXPECT_TRUE(relay.process().wait_for_line("(limit 8), refusing new ones"));
        EXPECT_LE(count_lines(relay.process().lines(), warning), 5u);
        EXPECT_EQ(count_lines(relay.process().lines(), "Too many open files"), 0u);

        if (c.holding != Holding::RateLimited) {
            // One that leaves gives its place back.
            held.front().close();
            EXPECT_TRUE(eventually(
                [&] {
                    RawSocket s("127.0.0.1", relay.address.port);
                    if (!s.send(upgrade_request(header))) return false;
                    if (!s.read_until("\r\n\r\n", std::chrono::seconds(5)).starts_with("HTTP/1.1 101 "))
                        return false;
                    held.push_back(std::move(s));
                    return true;
                },
                std::chrono::seconds(10)));
        }
        // Other addresses are not held back by it, and the relay serves them in full.
        EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
    }
}

// Upgrades that never sent a first message, each from a new address behind
// the proxy, once held every descriptor for the 10 s of the intake limit.
// Until its first message a connection keeps its place in the intake, so
// the oldest of them is closed to make room (Close 1013), as in the
// handshake; one that has sent its first message has left the intake.
TEST(HostileLimits, IdleUpgradesFromManyAddressesMakeTheRelayCloseTheOldestButNotAWaitingAgent) {
    constexpr unsigned long DESCRIPTOR_LIMIT = 512;
    constexpr std::size_t INTAKE_TOTAL = 64;    // max(64, DESCRIPTOR_LIMIT / 8)
    constexpr std::size_t DRAINING_TOTAL = 64;  // the same eighth, for those closed meanwhile
    constexpr std::size_t IDLE = 400;
    constexpr std::size_t EVICTED = IDLE - INTAKE_TOTAL;
    constexpr std::size_t SLACK = 16;
    AttackedRelay relay({.env = {{"RELAY_INTAKE_TIMEOUT_SECONDS", "60"}}, .descriptor_limit = DESCRIPTOR_LIMIT});
    ASSERT_TRUE(relay.started());
    auto agent = relay.open_client();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->send_text(first_message("register", "patient-key")));
    ASSERT_TRUE(relay.process().wait_for_line("waiting for peer (token patient-...)"));
    const auto baseline = steady_descriptors(relay.process().pid());
    ASSERT_TRUE(baseline);

    std::vector<RawSocket> idle;
    idle.reserve(IDLE);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < IDLE; ++i) {
        RawSocket& s = idle.emplace_back("127.0.0.1", relay.address.port);
        ASSERT_TRUE(s.connected()) << i;
        ASSERT_TRUE(s.send(upgrade_request(relay.next_ip_header()))) << i;
        ASSERT_TRUE(s.read_until("\r\n\r\n", std::chrono::seconds(5)).starts_with("HTTP/1.1 101 ")) << i;
        peak = std::max(peak, open_descriptors(relay.process().pid()).value_or(0));
        if (i % 50 == 0) pump_log(relay.process());
    }
    EXPECT_TRUE(eventually([&] { return relay.limit_hits("intake_total") == EVICTED; }, std::chrono::seconds(10)))
        << relay.limit_hits("intake_total").value_or(0);
    // Close 1013 with its reason, then the end.
    const std::string close_frame = std::string("\x88\x2e\x03\xf5", 4) + "too many connections without a first message";
    for (std::size_t i = 0; i < EVICTED; ++i) {
        const std::string got = idle[i].read_to_end(std::chrono::seconds(10));
        EXPECT_NE(got.find(close_frame), std::string::npos) << i;
    }
    for (std::size_t i = EVICTED; i < IDLE; ++i)
        EXPECT_FALSE(idle[i].ended_within(std::chrono::milliseconds(0))) << "the newer " << i;
    EXPECT_LE(peak, *baseline + INTAKE_TOTAL + DRAINING_TOTAL + SLACK) << "descriptors before: " << *baseline;
    EXPECT_EQ(count_lines(relay.process().lines(), "Too many open files"), 0u);

    // The Agent that had sent its first message was never a candidate.
    EXPECT_NO_FATAL_FAILURE(expect_patient_agent_pairs(relay, std::move(agent)));
}

// Refusals from ever other addresses each linger for 2 s, so no bound per
// address holds them: all that linger at once are bounded (an eighth of
// the descriptors, at least 64), the oldest closed at once. The reply was
// written before the linger began, so every client still reads it.
TEST(HostileLimits, LingeringRefusalsFromManyAddressesAreBoundedInAllAndEachGetsItsReply) {
    constexpr unsigned long DESCRIPTOR_LIMIT = 256;
    constexpr std::size_t DRAINING_TOTAL = 64;  // max(64, DESCRIPTOR_LIMIT / 8)
    constexpr std::size_t ADDRESSES = 20;
    constexpr std::size_t REFUSED = 300;
    constexpr std::size_t SLACK = 16;
    const std::string reply = R"({"type":"error","reason":"rate limited, try again later"})";
    AttackedRelay relay({.env = {{"RELAY_RATE_LIMIT", "1/60"}}, .descriptor_limit = DESCRIPTOR_LIMIT});
    ASSERT_TRUE(relay.started());
    ASSERT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
    const auto baseline = steady_descriptors(relay.process().pid());
    ASSERT_TRUE(baseline);
    const auto header = [](std::size_t address) { return fmt::format("X-Real-IP: 192.0.2.{}\r\n", 1 + address); };
    // Each address's one admission, used up and let go.
    for (std::size_t a = 0; a < ADDRESSES; ++a) {
        RawSocket s("127.0.0.1", relay.address.port);
        ASSERT_TRUE(s.send(upgrade_request(header(a))));
        ASSERT_TRUE(s.read_until("\r\n\r\n", std::chrono::seconds(5)).starts_with("HTTP/1.1 101 ")) << a;
    }
    struct Refused {
        RawSocket socket;
        std::string received;
    };
    std::vector<Refused> refused;
    refused.reserve(REFUSED);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < REFUSED; ++i) {
        RawSocket s("127.0.0.1", relay.address.port);
        ASSERT_TRUE(s.connected()) << i;
        ASSERT_TRUE(s.send(upgrade_request(header(i % ADDRESSES)))) << i;
        std::string head = s.read_until("\r\n\r\n", std::chrono::seconds(5));
        ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << i << ": " << head.substr(0, 80);
        refused.push_back({std::move(s), std::move(head)});
        peak = std::max(peak, open_descriptors(relay.process().pid()).value_or(0));
        if (i % 50 == 0) pump_log(relay.process());
    }
    for (std::size_t i = 0; i < REFUSED; ++i) {
        Refused& r = refused[i];
        r.received += r.socket.read_to_end(std::chrono::seconds(10));
        EXPECT_NE(r.received.find(reply), std::string::npos) << i;
    }
    EXPECT_LE(peak, *baseline + ADDRESSES + DRAINING_TOTAL + SLACK) << "descriptors before: " << *baseline;
    EXPECT_EQ(count_lines(relay.process().lines(), "Too many open files"), 0u);
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

// ---- time limits on what an upgraded client sends ----

TEST(HostileLimits, NoFirstMessageInTimeGetsAPolicyCloseWhileAWaitingAgentStays) {
    for (const bool tls : {false, true}) {
        AttackedRelay relay({.tls = tls, .env = {{"RELAY_INTAKE_TIMEOUT_SECONDS", "1"}}});
        SCOPED_TRACE(relay.name());
        ASSERT_TRUE(relay.started());
        auto agent = relay.open_client();
        ASSERT_TRUE(agent);
        ASSERT_TRUE(agent->send_text(first_message("register", "patient-key")));
        ASSERT_TRUE(relay.process().wait_for_line("waiting for peer (token patient-...)"));

        auto silent = relay.open_client();
        ASSERT_TRUE(silent);
        EXPECT_TRUE(is_close(silent->next(std::chrono::seconds(1 + 5)), 1008, "no first message in time"));
        // Over TLS the end is clean: the close_notify comes before the FIN.
        EXPECT_EQ(silent->read_to_end(), net::error::eof) << silent->raw().last_read_error().message();
        EXPECT_TRUE(relay.process().wait_for_line(
            fmt::format("via 127.0.0.1:{} within 1s, closing", silent->local_port())));
        EXPECT_EQ(relay.limit_hits("first_message_timeout"), 1u);

        // Registered long before its App comes: the limit is on the first message only.
        EXPECT_NO_FATAL_FAILURE(expect_patient_agent_pairs(relay, std::move(agent)));
    }
}

TEST(HostileLimits, UnfinishedMessagesCountInTheBudgetUntilTheMessageLimitEndsThem) {
    constexpr std::size_t HOLDERS = 5;
    constexpr std::size_t HELD = 8 * MIB;
    AttackedRelay relay({.env = {{"RELAY_MESSAGE_TIMEOUT_SECONDS", "2"}}});
    ASSERT_TRUE(relay.started());
    // Both of a pair, and three that never sent a first message: the limit holds in either phase.
    Pair pair = matched_pair(relay, "unfinished-pair");
    ASSERT_TRUE(pair.app);
    std::vector<std::unique_ptr<SyncWs>> alone;
    for (int i = 0; i < 3; ++i) {
        alone.push_back(relay.open_client());
        ASSERT_TRUE(alone.back());
    }
    std::vector<SyncWs*> holders{pair.agent.get(), pair.app.get()};
    for (auto& client : alone) holders.push_back(client.get());

    // Sent side by side, so that every one is held at once before the first meets its limit.
    const std::string unfinished = unfinished_binary(HELD, 8);
    std::vector<std::future<Sent>> sends;
    for (SyncWs* holder : holders)
        sends.push_back(net::co_spawn(relay.io().context(),
                                      holder->raw().send_raw_within(unfinished, std::chrono::seconds(10)),
                                      net::use_future));
    for (auto& sent : sends) EXPECT_EQ(sent.get(), Sent::Whole);
    std::uint64_t peak = 0;
    EXPECT_TRUE(eventually(
        [&] {
            peak = std::max(peak, relay.queued_bytes().value_or(0));
            return peak >= HOLDERS * HELD;
        },
        std::chrono::seconds(5)))
        << "queued bytes at most " << peak;

    for (SyncWs* holder : holders)
        EXPECT_TRUE(is_close(next_after_texts(*holder, std::chrono::seconds(2 + 5)), 1008,
                             "message not finished in time"));
    for (SyncWs* holder : holders)
        EXPECT_TRUE(relay.process().wait_for_line(
            fmt::format("via 127.0.0.1:{} not finished within 2s, closing", holder->local_port())));
    EXPECT_EQ(relay.limit_hits("message_timeout"), HOLDERS);
    EXPECT_TRUE(eventually([&] { return relay.queued_bytes() == 0u; }, std::chrono::seconds(5)))
        << relay.queued_bytes().value_or(0);
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

// ---- the queue budget and full queues ----

TEST(HostileLimits, UnfinishedMessageBeyondThreeQuartersOfTheBudgetIsRefused) {
    constexpr std::uint64_t BUDGET = 4 * MIB;
    AttackedRelay relay({.env = {{"RELAY_QUEUE_BUDGET_BYTES", std::to_string(BUDGET)}}});
    ASSERT_TRUE(relay.started());
    // Within the three quarters a large holder may fill, arriving and then queued.
    Pair pair = matched_pair(relay, "budget-pair");
    ASSERT_TRUE(pair.app);
    const std::string allowed = numbered_binary(1, 2 * MIB);
    ASSERT_TRUE(pair.app->send_binary(allowed));
    const Incoming delivered = pair.agent->next();
    EXPECT_EQ(delivered.kind, Got::Binary);
    EXPECT_TRUE(delivered.payload == allowed) << delivered.payload.size() << " bytes";

    auto greedy = relay.open_client();
    ASSERT_TRUE(greedy);
    ASSERT_TRUE(greedy->send_raw(unfinished_binary(3 * MIB + MIB / 2, 7)));
    EXPECT_TRUE(is_close(greedy->next(), 1013, "relay busy"));
    const auto refusal = relay.process().wait_for_line(
        "refusing a message from client 198.51.");
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find(fmt::format(" via 127.0.0.1:{}", greedy->local_port())), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find(fmt::format("WARN  oskrel_relay::signaling] Queue budget full (")), std::string::npos)
        << *refusal;
    EXPECT_NE(refusal->find(fmt::format(" of {} bytes queued)", BUDGET)), std::string::npos) << *refusal;
    EXPECT_EQ(relay.limit_hits("queue_budget"), 1u);
    EXPECT_TRUE(eventually([&] { return relay.queued_bytes() == 0u; }, std::chrono::seconds(5)));
    expect_pair_relays(relay, pair);
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

/** The header of a masked frame announcing `size` payload bytes, with an all-zero mask key. */
std::string frame_header(Op op, bool fin, std::size_t size) {
    std::string out;
    append_frame_header(out, op, fin, size, true);
    return out.append(4, '\0');
}

// A header costs its sender 14 bytes. Charged for what it announced (or for
// the 64 KiB the reader reserves on it), a few hundred waiting clients'
// headers once filled the budget, and everyone else's first message drew
// "relay busy". What has arrived is charged, and nothing else.
TEST(HostileLimits, FrameHeadersTakeNothingFromTheQueueBudgetOnlyTheBytesThatCame) {
    constexpr std::uint64_t BUDGET = MIB;
    constexpr std::size_t PER_CASE = 32;  // each case alone would take twice the budget at 64 KiB a header
    struct Case {
        const char* name;
        bool registers;     // a waiting Agent; otherwise no first message yet
        std::string bytes;  // what it sends, and then nothing more
        std::size_t arrived;  // payload bytes of its unfinished message among them
    };
    const Case cases[] = {
        {"a waiting Agent: a 16 MiB binary's header", true, frame_header(Op::Binary, true, 16 * MIB), 0},
        {"a waiting Agent: a 16 MiB text's header and 100 bytes", true,
         frame_header(Op::Text, true, 16 * MIB) + std::string(100, 't'), 100},
        {"a waiting Agent: a fragment, then a 16 MiB continuation's header", true,
         masked_frame(Op::Binary, std::string(1000, 'f'), false, 0) + frame_header(Op::Continuation, true, 16 * MIB),
         1000},
        {"no first message: a 64 KiB binary's header", false, frame_header(Op::Binary, true, 64 * KIB), 0},
    };
    // Without the time limits: only the charge may end a holder here, however slow the machine.
    AttackedRelay relay({.env = {{"RELAY_QUEUE_BUDGET_BYTES", std::to_string(BUDGET)},
                                 {"RELAY_INTAKE_TIMEOUT_SECONDS", "0"},
                                 {"RELAY_MESSAGE_TIMEOUT_SECONDS", "0"}}});
    ASSERT_TRUE(relay.started());
    std::vector<std::unique_ptr<SyncWs>> holders;
    std::uint64_t arrived = 0;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < PER_CASE; ++i) {
            auto& holder = holders.emplace_back(relay.open_client());
            ASSERT_TRUE(holder);
            if (c.registers) {
                const std::string key = fmt::format("hold{:04}-key", ++index);
                ASSERT_TRUE(holder->send_text(first_message("register", key)));
                ASSERT_TRUE(
                    relay.process().wait_for_line(fmt::format("waiting for peer (token {}...)", key.substr(0, 8))));
            }
            ASSERT_TRUE(holder->send_raw(c.bytes));
            arrived += c.arrived;
        }
    }
    // Everything sent has been read: every header is the start of a message the relay holds.
    EXPECT_TRUE(eventually([&] { return unread_bytes(relay.address.port) == 0u; }, std::chrono::seconds(10)))
        << unread_bytes(relay.address.port).value_or(0) << " bytes unread";
    EXPECT_TRUE(eventually([&] { return relay.queued_bytes() == arrived; }, std::chrono::seconds(5)))
        << relay.queued_bytes().value_or(0) << " bytes charged for " << arrived << " that came";
    EXPECT_EQ(relay.limit_hits("queue_budget"), 0u);

    // A pair with nothing to do with them relays a text and a binary each way.
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
    EXPECT_EQ(relay.limit_hits("queue_budget"), 0u);
    // Every holder is still there, holding its message.
    EXPECT_GE(metric_sample(relay.metrics(), "relay_open_connections").value_or(0), holders.size());
    pump_log(relay.process());
    EXPECT_EQ(count_lines(relay.process().lines(), "Queue budget full"), 0u);
    EXPECT_TRUE(eventually([&] { return relay.queued_bytes() == arrived; }, std::chrono::seconds(5)))
        << relay.queued_bytes().value_or(0);
}

TEST(HostileLimits, OneTenantFillingTheQueueBudgetLeavesRoomForEveryoneElse) {
    constexpr std::uint64_t BUDGET = 8 * MIB;
    constexpr std::uint64_t LARGE_HOLDER_SHARE = BUDGET / 4 * 3;
    AttackedRelay relay({.env = {{"RELAY_QUEUE_BUDGET_BYTES", std::to_string(BUDGET)}}});
    ASSERT_TRUE(relay.started());
    Pair bystanders = matched_pair(relay, "bystander-key");
    ASSERT_TRUE(bystanders.app);
    // The tenant's Agent never reads; its App sends until the relay refuses.
    Pair tenant = matched_pair(relay, "tenant-key");
    ASSERT_TRUE(tenant.app);
    tenant.agent->raw().limit_receive_buffer(static_cast<int>(64 * KIB));
    Sent sent = Sent::Whole;
    std::size_t taken = 0;
    for (; taken < 64 && sent == Sent::Whole; ++taken)
        sent = relay.io().run(tenant.app->raw().send_raw_within(
            masked_frame(Op::Binary, numbered_binary(taken, MIB), true, 0), std::chrono::seconds(5)));
    EXPECT_NE(sent, Sent::Whole) << "64 MiB taken for an Agent that reads nothing";
    EXPECT_TRUE(is_close(tenant.app->next(), 1013, "relay busy"));
    const auto refusal = relay.process().wait_for_line("more refused) — dropping peer");
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find(fmt::format("WARN  oskrel_relay::session] Queue budget full (")), std::string::npos)
        << *refusal;
    EXPECT_NE(refusal->find(fmt::format(" of {} bytes queued, {} more refused) — dropping peer", BUDGET, MIB)),
              std::string::npos)
        << *refusal;
    EXPECT_GE(relay.limit_hits("queue_budget").value_or(0), 1u);
    // The tenant's queue holds its three quarters (and a notice), no more.
    const auto queued = relay.queued_bytes();
    ASSERT_TRUE(queued);
    EXPECT_GT(*queued, LARGE_HOLDER_SHARE - MIB);
    EXPECT_LE(*queued, LARGE_HOLDER_SHARE + 4 * KIB);

    // The last quarter is there for everyone else.
    expect_pair_relays(relay, bystanders);
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
    tenant.agent->close();
    EXPECT_TRUE(eventually([&] { return relay.queued_bytes() == 0u; }, std::chrono::seconds(10)));
}

// Each holder under 1 MiB once counted as small and could take the last
// quarter: 72 unfinished messages of 960 KiB from one address filled a
// 64 MiB budget, and everyone else got "relay busy". A client address
// holding more than its share (max(1 MiB, budget / 8)) is large as a whole.
TEST(HostileLimits, ManySmallHoldersOfOneAddressLeaveTheLastQuarterToEveryoneElse) {
    constexpr std::uint64_t BUDGET = 8 * MIB;
    constexpr std::uint64_t THREE_QUARTERS = BUDGET / 4 * 3;
    // Exactly the budget in all: unchecked, it would leave no byte for anyone else.
    constexpr std::size_t HOLDERS = 16;
    constexpr std::size_t HELD = 512 * KIB;
    AttackedRelay relay(
        {.env = {{"RELAY_QUEUE_BUDGET_BYTES", std::to_string(BUDGET)}, {"RELAY_RATE_LIMIT", "0"}}});
    ASSERT_TRUE(relay.started());
    const std::string header = "X-Real-IP: 203.0.113.60\r\n";
    const std::string unfinished = unfinished_binary(HELD, HELD / KIB);
    std::vector<std::unique_ptr<SyncWs>> holders;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < HOLDERS; ++i) {
        auto& holder = holders.emplace_back(std::make_unique<SyncWs>(relay.io(), relay.address, header));
        ASSERT_TRUE(holder->open()) << i;
        const std::uint64_t before = relay.queued_bytes().value_or(0);
        relay.io().run(holder->raw().send_raw_within(unfinished, std::chrono::seconds(5)));
        // One holder at a time: held whole, or refused.
        const auto refused_now = [&] { return relay.limit_hits("queue_budget").value_or(0) > refused; };
        ASSERT_TRUE(eventually([&] { return relay.queued_bytes().value_or(0) >= before + HELD || refused_now(); },
                               std::chrono::seconds(10)))
            << i;
        if (refused_now()) {
            EXPECT_TRUE(is_close(holder->next(), 1013, "relay busy")) << i;
            ++refused;
        }
    }
    // Held whole up to the three quarters, then each refused.
    EXPECT_EQ(refused, HOLDERS - THREE_QUARTERS / HELD);
    EXPECT_EQ(relay.limit_hits("queue_budget"), refused);
    const auto queued = relay.queued_bytes();
    ASSERT_TRUE(queued);
    EXPECT_LE(*queued, THREE_QUARTERS);

    // An unrelated pair still relays both ways, texts and binaries.
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
    holders.clear();
    EXPECT_TRUE(eventually([&] { return relay.queued_bytes() == 0u; }, std::chrono::seconds(10)));
}

TEST(HostileLimits, FullQueueEndsThePusherAndItsStalledReceiverStillGetsEverythingThenTheNotice) {
    struct Case {
        const char* name;
        bool agent_receives;  // otherwise the App receives and the Agent pushes
        std::vector<std::pair<std::string, std::string>> env;
        std::size_t texts;    // sent after the binaries that fill the socket buffers towards the receiver
        const char* refusal;  // the relay's warning
        const std::string& notice;
    };
    const Case cases[] = {
        {"64 messages waiting for an Agent", true, {}, 200, "Peer queue full (cap=64) — dropping peer", PEER_GONE},
        {"64 messages waiting for an App", false, {}, 200, "Peer queue full (cap=64) — dropping peer", AGENT_GONE},
        {"4 MiB waiting for an Agent", true, {{"RELAY_QUEUE_MAX_BYTES", std::to_string(4 * MIB)}}, 0,
         " more refused, max 4194304) — dropping peer", PEER_GONE},
    };
    constexpr std::size_t BINARIES = 24;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttackedRelay relay({.env = c.env});
        ASSERT_TRUE(relay.started());
        Pair pair = matched_pair(relay, "stalled-key");
        ASSERT_TRUE(pair.app);
        SyncWs& receiver = c.agent_receives ? *pair.agent : *pair.app;
        SyncWs& pusher = c.agent_receives ? *pair.app : *pair.agent;
        receiver.raw().limit_receive_buffer(static_cast<int>(64 * KIB));

        std::size_t binaries = 0;
        for (; binaries < BINARIES; ++binaries) {
            const Sent sent = relay.io().run(pusher.raw().send_raw_within(
                masked_frame(Op::Binary, numbered_binary(binaries, MIB), true, 0), std::chrono::seconds(5)));
            if (sent != Sent::Whole) break;
        }
        for (std::size_t i = 0; i < c.texts; ++i)
            if (!pusher.send_text(p2p_text(i))) break;
        EXPECT_TRUE(is_close(pusher.next(), 1008, "peer queue full"));
        pusher.close();
        const auto refusal = relay.process().wait_for_line(c.refusal);
        ASSERT_TRUE(refusal);
        EXPECT_NE(refusal->find("WARN  oskrel_relay::session] Peer queue full ("), std::string::npos) << *refusal;

        // The receiver reads at last (well within the send limit): all that was taken, in order, then the notice.
        std::size_t got_binaries = 0;
        std::size_t got_texts = 0;
        Incoming got = receiver.next();
        for (; got.kind == Got::Binary; got = receiver.next()) {
            EXPECT_EQ(got.payload.substr(0, 12), numbered_binary(got_binaries, 12));
            ++got_binaries;
        }
        for (; got.kind == Got::Text && got.payload != c.notice; got = receiver.next())
            EXPECT_EQ(got.payload, p2p_text(got_texts++));
        EXPECT_TRUE(is_text(got, c.notice)) << got_binaries << " binaries and " << got_texts << " texts before";
        EXPECT_GE(got_binaries + got_texts, 1u);
        EXPECT_LT(got_binaries + got_texts, binaries + c.texts) << "nothing was refused";
        if (c.texts > 0) {
            EXPECT_EQ(got_binaries, binaries) << "every binary went before the texts filled the queue";
        }
        receiver.close();
        const Settled settled =
            wait_settled(relay.process().health_port(), relay.process().pid(), std::nullopt, std::chrono::seconds(15));
        EXPECT_TRUE(settled.reached) << describe(settled);
        EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
    }
}

// ---- the log ----

/** Opens a connection that sends a line no server takes for a request, and waits for the relay to end it. */
bool send_garbage(const std::string& destination, std::uint16_t port) {
    RawSocket client(destination, port);
    return client.send("HELLO RELAY\x01\r\n\r\n") && client.ended_within(std::chrono::seconds(5));
}

/**
 * Every one of `events` occurrences of `line` was either logged or counted
 * in a summary of `what`; and at most `bound` (plus a few) were logged
 * before the first summary.
 */
void expect_bounded_and_told(RelayProcess& relay, std::string_view line, std::string_view what, std::uint64_t events,
                             std::size_t bound) {
    SCOPED_TRACE(what);
    const std::string summary_tail = fmt::format("'{}' lines in the last 10s", what);
    ASSERT_TRUE(relay.wait_for_line(summary_tail, std::chrono::seconds(15)));
    const auto told = [&] {
        std::uint64_t n = count_lines(relay.lines(), line);
        for (const auto& s : suppressed_summaries(relay.lines(), what)) n += s.suppressed;
        return n;
    };
    // A flood that ran into a second window has a second summary to come.
    if (told() < events) relay.wait_for_line(summary_tail, std::chrono::seconds(12),
                                             suppressed_summaries(relay.lines(), what).back().line_index + 1);
    EXPECT_EQ(told(), events);
    // The summary comes up to a second after its window: the next window may have begun meanwhile.
    const auto first = suppressed_summaries(relay.lines(), what).front().line_index;
    const std::vector<std::string> before(relay.lines().begin(),
                                          relay.lines().begin() + static_cast<std::ptrdiff_t>(first));
    EXPECT_LE(count_lines(before, line), bound + 5);
}

TEST(HostileLimits, LogFloodsAreBoundedPerWindowAndSummarized) {
    constexpr std::size_t OWN_ADDRESS_GARBAGE = 30;
    constexpr std::size_t LOOPBACK_GARBAGE = 2000;
    constexpr std::size_t RATE_LIMITED = 300;
    constexpr std::size_t REFUSED_FIRST_MESSAGES = 60;
    constexpr std::size_t SILENT = 7;
    const auto own = own_ipv4_address();
    AttackedRelay relay(
        {.env = {{"RELAY_LOG", "info"}, {"RELAY_INTAKE_TIMEOUT_SECONDS", "1"}}, .listen = "0.0.0.0:0"});
    ASSERT_TRUE(relay.started());
    RelayProcess& process = relay.process();
    const std::uint16_t port = relay.address.port;

    // First, so that its lines open the windows: one non-loopback address is bounded on its own.
    const std::size_t own_garbage = own ? OWN_ADDRESS_GARBAGE : 0;
    for (std::size_t i = 0; i < own_garbage; ++i) ASSERT_TRUE(send_garbage(*own, port)) << i;
    for (std::size_t i = 0; i < LOOPBACK_GARBAGE; ++i) {
        ASSERT_TRUE(send_garbage("127.0.0.1", port)) << i;
        if (i % 20 == 0) pump_log(process);
    }
    // One client address behind the local proxy, far over its connection rate.
    for (std::size_t i = 0; i < RATE_LIMITED; ++i) {
        RawWsClient client(port, "X-Real-IP: 203.0.113.7\r\n");
        ASSERT_TRUE(client.upgraded()) << i;
        client.send(close_frame(1000));
        EXPECT_TRUE(client.sees_end_of_stream()) << i;
        if (i % 20 == 0) pump_log(process);
    }
    // Refused first messages, each from a client address of its own: bounded in all.
    for (std::size_t i = 0; i < REFUSED_FIRST_MESSAGES; ++i) {
        RawWsClient client(port, fmt::format("X-Real-IP: 198.18.0.{}\r\n", i + 1));
        ASSERT_TRUE(client.upgraded()) << i;
        client.send_text(R"({"type":"hello","token":"k"})");
        EXPECT_TRUE(client.sees_end_of_stream()) << i;
    }
    // Silent clients behind one address: bounded for that address.
    std::vector<std::unique_ptr<RawWsClient>> silent;
    for (std::size_t i = 0; i < SILENT; ++i) {
        silent.push_back(std::make_unique<RawWsClient>(port, "X-Real-IP: 203.0.113.8\r\n"));
        ASSERT_TRUE(silent.back()->upgraded()) << i;
    }
    for (auto& client : silent) {
        const auto close = client->next();
        EXPECT_TRUE(close && close->close_code() == 1008);
    }

    const std::string rate_line = "Rate limit exceeded for client 203.0.113.7 via 127.0.0.1:";
    expect_bounded_and_told(process, "] Connection ", "Connection … error", own_garbage + LOOPBACK_GARBAGE, 50);
    expect_bounded_and_told(process, rate_line, "Rate limit exceeded", RATE_LIMITED - 10, 5);
    EXPECT_EQ(count_lines(process.lines(), rate_line), 5u);
    expect_bounded_and_told(process, "Expected register/connect from ", "Refused first message",
                            REFUSED_FIRST_MESSAGES, 50);
    expect_bounded_and_told(process, "No first message from ", "Timed out", SILENT, 5);
    EXPECT_EQ(count_lines(process.lines(), "No first message from "), 5u);
    // Through the local proxy, a loopback peer, connection lines are bounded in all: one client there
    // once wrote thousands a second.
    expect_bounded_and_told(process, "] New connection from ", "New connection from",
                            own_garbage + LOOPBACK_GARBAGE + RATE_LIMITED + REFUSED_FIRST_MESSAGES + SILENT, 500);
    if (own) {
        EXPECT_EQ(count_lines(process.lines(), fmt::format("ERROR oskrel_relay::signaling] Connection {}:", *own)), 5u);
        EXPECT_EQ(count_lines(process.lines(), fmt::format("New connection from {}:", *own)), 10u);
    }
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
    if (!own) GTEST_SKIP() << "no non-loopback IPv4 address here: the per-address bounds were not checked";
}

// ---- who a client is ----

/** What the relay answers a client behind the local proxy, at `ip`, that connects to a key nobody holds. */
std::string answer_to_connect(AttackedRelay& relay, std::string_view ip) {
    SyncWs client(relay.io(), relay.address, fmt::format("X-Real-IP: {}\r\n", ip));
    if (!client.open()) return "(not upgraded)";
    if (!client.send_text(first_message("connect", "nobody-v6"))) return "(not sent)";
    return client.next().payload;
}

// A host is given a whole /64 and picks addresses from it at will: counted
// per address, 20 000 addresses of one /64 were 20 000 clients.
TEST(HostileLimits, TheAddressesOfOneIpv6NetworkAreOneClientForTheRateLimit) {
    const std::string rate_limited = R"({"type":"error","reason":"rate limited, try again later"})";
    const std::string no_agent = R"({"type":"error","reason":"no agent for token nobody-v..."})";
    constexpr unsigned ADDRESSES = 25;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        std::size_t admitted;  // of ADDRESSES addresses of 2001:db8:1:2::/64, one connection each
        const char* neighbour;  // tried afterwards
        bool neighbour_admitted;
    };
    const Case cases[] = {
        {"default: one client per /64; another /64", {}, 10, "2001:db8:1:3::1", true},
        {"RELAY_IPV6_PREFIX=48: another /64 of the /48", {{"RELAY_IPV6_PREFIX", "48"}}, 10, "2001:db8:1:3::1", false},
        {"RELAY_IPV6_PREFIX=128: each address its own", {{"RELAY_IPV6_PREFIX", "128"}}, ADDRESSES, "2001:db8:1:2::1",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttackedRelay relay({.env = c.env});
        ASSERT_TRUE(relay.started());
        std::size_t admitted = 0;
        for (unsigned host = 1; host <= ADDRESSES; ++host) {
            const std::string answer = answer_to_connect(relay, fmt::format("2001:db8:1:2::{:x}", host));
            admitted += answer == no_agent ? 1 : 0;
            EXPECT_TRUE(answer == no_agent || answer == rate_limited) << host << ": " << answer;
        }
        EXPECT_EQ(admitted, c.admitted);
        EXPECT_EQ(answer_to_connect(relay, c.neighbour), c.neighbour_admitted ? no_agent : rate_limited);
        if (c.admitted == ADDRESSES) continue;
        // The line names the client's own address; the network has one client's allowance of such lines.
        EXPECT_TRUE(relay.process().wait_for_line(
            fmt::format("Rate limit exceeded for client 2001:db8:1:2::{:x} via 127.0.0.1:", c.admitted + 1)));
        pump_log(relay.process());
        EXPECT_EQ(count_lines(relay.process().lines(), "Rate limit exceeded for client 2001:db8:1:2::"), 5u);
        EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
    }
}

// ---- upgrades and endings ----

TEST(HostileLimits, UpgradeRequestWithABodyIsRefusedWithoutAResponse) {
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        bool upgrades;
    };
    const Case cases[] = {
        // A trailer would add a header the proxy in front never saw.
        {"chunked, with a trailer", "Transfer-Encoding: chunked\r\n", "0\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n",
         false},
        {"Content-Length: 5", "Content-Length: 5\r\n", "hello", false},
        {"Content-Length: 0", "Content-Length: 0\r\n", "", true},
    };
    AttackedRelay relay({});
    ASSERT_TRUE(relay.started());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket client("127.0.0.1", relay.address.port);
        ASSERT_TRUE(client.send(upgrade_request(c.headers) + c.body));
        const std::string response = client.read_until("\r\n\r\n", std::chrono::seconds(5));
        if (c.upgrades) {
            EXPECT_TRUE(response.starts_with("HTTP/1.1 101 ")) << response;
            continue;
        }
        EXPECT_EQ(response, "");
        EXPECT_TRUE(client.ended_within(std::chrono::seconds(0)));
        EXPECT_TRUE(relay.process().wait_for_line(
            fmt::format("ERROR oskrel_relay::signaling] Connection 127.0.0.1:{} error: WebSocket protocol error: "
                        "upgrade request with a body",
                        client.local_port()),
            std::chrono::seconds(3)));
    }
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

TEST(HostileLimits, TlsConnectionEndedAfterAReplyEndsWithACloseNotify) {
    struct Case {
        const char* name;
        int earlier_connections;  // from the same client address, each answered before the next
        std::string first;
        std::string reply;  // none when empty
    };
    const std::string nobody = first_message("connect", "nobody-tls");
    const Case cases[] = {
        {"no agent for the key", 0, nobody, R"({"type":"error","reason":"no agent for token nobody-t..."})"},
        {"rate limited", 10, nobody, R"({"type":"error","reason":"rate limited, try again later"})"},
        {"not a handshake", 0, R"({"type":"hello"})", ""},
    };
    AttackedRelay relay({.tls = true});
    ASSERT_TRUE(relay.started());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ip = relay.next_ip_header();
        for (int i = 0; i < c.earlier_connections; ++i) {
            SyncWs earlier(relay.io(), relay.address, ip);
            ASSERT_TRUE(earlier.open());
            ASSERT_TRUE(earlier.send_text(nobody));
            ASSERT_EQ(earlier.next().kind, Got::Text) << i;
        }
        SyncWs client(relay.io(), relay.address, ip);
        ASSERT_TRUE(client.open());
        ASSERT_TRUE(client.send_text(c.first));
        if (!c.reply.empty()) {
            EXPECT_TRUE(is_text(client.next(), c.reply));
        }
        const auto end = client.read_to_end();
        EXPECT_EQ(end, net::error::eof) << end.message() << " (stream_truncated: no close_notify)";
    }
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

TEST(HostileLimits, RestartTryAgainAndBadGatewayCloseCodesAreEchoed) {
    AttackedRelay relay({});
    ASSERT_TRUE(relay.started());
    for (const std::uint16_t code : {1012, 1013, 1014}) {
        SCOPED_TRACE(code);
        auto client = relay.open_client();
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send_close(code));
        const Incoming reply = client->next();
        EXPECT_EQ(reply.kind, Got::Close) << got_name(reply.kind);
        EXPECT_EQ(reply.close_code(), code);
    }
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

TEST(HostileLimits, LogShowsLineSeparatorsAndBidiControlsOfAKeyEscaped) {
    AttackedRelay relay({});
    ASSERT_TRUE(relay.started());
    auto agent = relay.open_client();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->send_text(R"({"type":"register","token":"\u2028\u202ebidi-key"})"));
    const auto line =
        relay.process().wait_for_line(fmt::format("via 127.0.0.1:{} waiting for peer", agent->local_port()));
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"((token \u{2028}\u{202e})"), std::string::npos) << *line;
    // Raw, they would end a line or turn the rest of it around in a viewer.
    EXPECT_EQ(count_lines(relay.process().lines(), "\u2028"), 0u);
    EXPECT_EQ(count_lines(relay.process().lines(), "\u202e"), 0u);
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

TEST(HostileLimits, MetricsShowControlBytesOfAKeyAsVisibleEscapes) {
    AttackedRelay relay({});
    ASSERT_TRUE(relay.started());
    auto agent = relay.open_client();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->send_text(R"({"type":"register","token":"\r\u0000\u001bctl-key"})"));
    ASSERT_TRUE(relay.process().wait_for_line(fmt::format("via 127.0.0.1:{} waiting for peer", agent->local_port())));
    const std::string page = relay.metrics();
    EXPECT_NE(page.find("\nrelay_agent_token{token=\"\\\\r\\\\x00\\\\x1bctl-k\"} 1\n"), std::string::npos) << page;
    for (const char raw : {'\r', '\0', '\x1b'}) EXPECT_EQ(page.find(raw), std::string::npos) << int(raw);
    EXPECT_NO_FATAL_FAILURE(expect_serves_fresh_pair(relay));
}

}  // namespace
}  // namespace oskrel::test
