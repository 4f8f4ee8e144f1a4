// Faults against the real binary: clients that vanish half-way through a TLS
// handshake, an upgrade or a frame, or right after their first message;
// half-open clients; ten thousand pairings coming and going in every way a
// client can leave; many pairs relaying checked messages at once. After each
// the relay must still serve new pairs and be back where it started: no
// client, registration or queued byte left, and no descriptor more.

#include "support/fault_mix.hpp"
#include "support/relay_probe.hpp"
#include "support/relay_process.hpp"
#include "support/test_certs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace oskrel::test {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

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

/** Lines the relay (or a sanitizer in it) must never write while these clients run. */
constexpr std::array<std::string_view, 4> NEVER_LOGGED{"Peer queue full", "send timed out", "runtime error:",
                                                      "AddressSanitizer"};

/** Closing connections linger by design (up to 5 s after Close frames); a broken relay gets this long. */
constexpr auto SETTLE_BOUND = std::chrono::seconds(20);

/** A certificate and key for a TLS relay, as files that live as long as the object. */
struct TlsFiles {
    std::filesystem::path dir;
    std::string cert, key;

    TlsFiles() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fault_e2e.XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        dir = pattern;
        // EC rather than RSA: the handshakes are many and ASan slows RSA down most.
        const Identity identity = self_signed(EVP_PKEY_EC, "localhost");
        cert = write("cert.pem", cert_pem(identity.cert.get()));
        key = write("key.pem", pkcs8_pem(identity.key.get()));
    }
    ~TlsFiles() { std::filesystem::remove_all(dir); }
    TlsFiles(const TlsFiles&) = delete;
    TlsFiles& operator=(const TlsFiles&) = delete;

    std::string write(const char* name, const std::string& text) const {
        std::ofstream out(dir / name, std::ios::binary);
        out << text;
        require(out.good(), "writing a certificate file");
        return (dir / name).string();
    }
};

testing::AssertionResult no_anomalies(const Ledger& ledger) {
    if (ledger.anomaly_count() == 0) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure() << ledger.anomaly_count() << " anomalies, the first ones:";
    for (const auto& anomaly : ledger.anomalies()) failure << "\n  " << anomaly;
    return failure;
}

std::string counters_text(const Ledger& ledger) {
    std::string out;
    for (const auto& [name, count] : ledger.counters()) out += fmt::format("\n  {:>8}  {}", count, name);
    return out;
}

/** The relay of one test, and what it looked like before the test's clients came. */
class FaultTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Hundreds of pairs at once: both ends of each live in this process.
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }

    void start(bool tls) {
        RelayProcess::Options options{.args = {"127.0.0.1:0"}};
        if (tls) {
            files.emplace();
            options.args.push_back(files->cert);
            options.args.push_back(files->key);
            address.tls = insecure_tls_client();
        }
        relay.emplace(std::move(options));
        address.port = relay->signaling_port();
        ASSERT_NE(address.port, 0);
        ASSERT_TRUE(relay->wait_health_ready()) << testing::PrintToString(relay->lines());
        // The count is the relay's steady state: taken once a few pairs have
        // come and gone, not straight after start-up.
        Ledger warm_up;
        run(warm_up, 1, [](Lane& lane) -> net::awaitable<void> {
            for (int i = 0; i < 4; ++i) co_await probe_pair(lane);
        }, std::chrono::seconds(60));
        ASSERT_TRUE(no_anomalies(warm_up));
        const Settled settled = wait_settled(relay->health_port(), relay->pid(), std::nullopt, SETTLE_BOUND);
        ASSERT_TRUE(settled.reached) << describe(settled);
        const auto fds = steady_descriptors(relay->pid());
        ASSERT_TRUE(fds);
        baseline_fds = *fds;
    }

    /** Runs `body` on `lanes` lanes against the relay, reading its log meanwhile so that it never blocks on it. */
    void run(Ledger& ledger, std::size_t lanes, const std::function<net::awaitable<void>(Lane&)>& body,
             std::chrono::seconds limit, std::uint64_t seed = 1) {
        const LaneSetup setup{.relay = address,
                              .health_port = relay->health_port(),
                              .ledger = &ledger,
                              .ips = &ips,
                              .seed = seed,
                              .name = "lane"};
        const bool in_time = run_lanes(setup, lanes, body, [this] { relay->wait_for_line("\x01", std::chrono::milliseconds(5), relay->lines().size()); }, limit);
        EXPECT_TRUE(in_time) << "the clients did not finish within " << limit.count() << " s";
    }

    /** The gauges read 0, the listing is empty and the descriptors are as many as before. */
    void expect_settled() {
        const Settled settled = wait_settled(relay->health_port(), relay->pid(), baseline_fds, SETTLE_BOUND);
        EXPECT_TRUE(settled.reached) << describe(settled) << ", descriptors before: " << baseline_fds;
    }

    void expect_clean_log() {
        relay->wait_for_line("\x01", std::chrono::milliseconds(50), relay->lines().size());
        for (const auto& line : relay->lines())
            for (const auto never : NEVER_LOGGED) EXPECT_EQ(line.find(never), std::string::npos) << line;
    }

    std::optional<TlsFiles> files;
    std::optional<RelayProcess> relay;
    RelayAddress address;
    std::size_t baseline_fds = 0;
    std::vector<IpPool> ips{IpPool(1), IpPool(2)};
};

class Faults : public FaultTest {};

TEST_F(Faults, VanishingClientsLeaveNothingBehind) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS relay" : "plain relay");
        ASSERT_NO_FATAL_FAILURE(start(tls));
        for (const VanishCase& c : vanish_cases()) {
            if (c.phase == Phase::Handshake && !tls) continue;
            SCOPED_TRACE(c.name);
            Ledger ledger;
            run(ledger, 1, [&c](Lane& lane) -> net::awaitable<void> {
                co_await vanish_once(lane, c);
                co_await probe_pair(lane);
            }, std::chrono::seconds(60));
            EXPECT_TRUE(no_anomalies(ledger));
            expect_settled();
        }
        expect_clean_log();
        relay.reset();
    }
}

TEST_F(Faults, HalfOpenClientsLoseTheirPairingWhenThePartnerLeaves) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    bool skipped = false;
    for (const HalfOpenCase& c : half_open_cases()) {
        SCOPED_TRACE(c.name);
        Ledger ledger;
        run(ledger, 1, [&c](Lane& lane) -> net::awaitable<void> {
            co_await half_open_once(lane, c);
            co_await probe_pair(lane);
        }, std::chrono::seconds(60));
        EXPECT_TRUE(no_anomalies(ledger));
        expect_settled();
        for (const auto& [name, count] : ledger.counters()) skipped |= name.starts_with("half-open skipped");
    }
    expect_clean_log();
    if (skipped) GTEST_SKIP() << "clients vanishing without a FIN need CAP_NET_ADMIN (TCP_REPAIR); only the silent ones ran";
}

TEST_F(Faults, HundredsOfPairsRelayEveryMessageInOrderByteForByte) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    constexpr std::size_t PAIRS = 120;
    Gate gate;
    gate.expected = PAIRS;
    const IntegrityPlan plan{.gate = &gate, .messages_per_way = 30, .window = 8, .large_share = 0.01, .fragmented_share = 0.4};
    Ledger ledger;
    run(ledger, PAIRS, [&plan](Lane& lane) { return integrity_pair(lane, plan); }, std::chrono::seconds(150));
    EXPECT_TRUE(no_anomalies(ledger));
    // Every message both ways, and the last one each pair sent with its Close.
    EXPECT_EQ(ledger.get("messages checked"), PAIRS * (2 * plan.messages_per_way + 1)) << counters_text(ledger);
    EXPECT_GT(ledger.get("fragmented messages"), 0u);
    EXPECT_GT(ledger.get("messages at a frame-header boundary"), 0u);
    EXPECT_EQ(ledger.peak_pairs(), static_cast<std::int64_t>(PAIRS));
    expect_settled();
    expect_clean_log();
}

class FaultChurn : public FaultTest {
protected:
    static constexpr std::size_t CYCLES = 10'000;
    /** Several hundred pairs at once: each lane is in some pairing nearly all the time. */
    static constexpr std::size_t LANES = 600;

    /** CYCLES pairings, each lane taking the next until none is left. */
    void churn(Ledger& ledger, std::uint64_t seed) {
        std::atomic<std::size_t> claimed{0};
        const auto started = Clock::now();
        run(ledger, LANES, [&claimed](Lane& lane) -> net::awaitable<void> {
            while (claimed.fetch_add(1) < CYCLES) co_await churn_cycle(lane);
        }, std::chrono::seconds(420), seed);
        std::cout << fmt::format("{} cycles in {:.1f} s, at most {} pairs at once{}", ledger.get("cycles"),
                                 std::chrono::duration<double>(Clock::now() - started).count(), ledger.peak_pairs(),
                                 counters_text(ledger))
                  << std::endl;
    }

    std::uint64_t rss_kib() { return status_kib(relay->pid(), "VmRSS").value_or(0); }
};

// RSS: under ASan it says nothing about the relay (measured: 66 MiB before
// and 470 MiB after one churn, the quarantine holding freed memory by
// design), so there descriptors and gauges are asserted and the test command
// runs this test once more against a release build for RSS. There the
// relay's allocator keeps some of what the first busy minute took, with a
// few live blocks on its pages (measured: 9.8 MiB fresh, 11.8 MiB after the
// first 10 000 cycles, 11.8 MiB after the next), so a first churn sets the
// level and the measured one must come back within 10 % of it; the soak
// reports the rise from a fresh start.
TEST_F(FaultChurn, TenThousandPairingsComeAndGoWithoutLeftovers) {
    const char* given = std::getenv("FAULT_SEED");
    const std::uint64_t seed = given != nullptr ? std::strtoull(given, nullptr, 10) : std::random_device{}();
    std::cout << "churn seed " << seed << " (FAULT_SEED=" << seed << " repeats each lane's choices)" << std::endl;
    RecordProperty("seed", std::to_string(seed));

    ASSERT_NO_FATAL_FAILURE(start(false));
    if (!ADDRESS_SANITIZER) {
        Ledger first;
        churn(first, seed + 1);
        ASSERT_TRUE(no_anomalies(first)) << "seed " << seed;
        expect_settled();
    }
    const std::uint64_t rss_before = rss_kib();
    Ledger ledger;
    churn(ledger, seed);

    EXPECT_TRUE(no_anomalies(ledger)) << "seed " << seed;
    EXPECT_EQ(ledger.get("cycles"), CYCLES);
    EXPECT_GE(ledger.peak_pairs(), 200);
    expect_settled();
    expect_clean_log();
    // Memory goes back a little after the last close.
    std::uint64_t rss_after = rss_kib();
    for (int i = 0; i < 50 && rss_after * 10 > rss_before * 11; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rss_after = rss_kib();
    }
    std::cout << fmt::format("relay RSS {} KiB before, {} KiB after", rss_before, rss_after) << std::endl;
    if (!ADDRESS_SANITIZER) {
        EXPECT_LE(rss_after * 10, rss_before * 11);
    }
}

}  // namespace
}  // namespace oskrel::test
