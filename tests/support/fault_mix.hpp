#pragma once
// The fault mix that the fault tests and the soak command share: pairings
// that come and go in every way a client can leave, clients that vanish
// half-way through a request, a frame or a TLS handshake, half-open
// clients, and relaying whose every message is checked. A scenario does not
// assert: it counts what it did and reports whatever the relay got wrong to
// a Ledger, so that the soak can keep going and the tests can print every
// finding at once.

#include "support/async_raw_ws.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace oskrel::test {

// ---- checked messages ----

/** Which way a message travels within its pair. */
enum class Way : std::uint8_t { ToApp = 0, ToAgent = 1 };

/** What a checked message carries about itself; every other byte of it follows from these. */
struct Stamp {
    std::uint32_t pair = 0;
    Way way = Way::ToApp;
    std::uint64_t seq = 0;
};

/** The smallest sizes a checked message can have (its self-description). */
inline constexpr std::size_t CHECKED_TEXT_MIN = 100;
inline constexpr std::size_t CHECKED_BINARY_MIN = 32;

/**
 * A message of exactly `size` bytes: a `p2p_` JSON text whose padding mixes
 * one- to four-byte UTF-8 characters (so fragment cuts fall inside them), or
 * a binary of pseudo-random bytes. `size` is raised to the minimum.
 */
std::string checked_message(bool text, Stamp stamp, std::size_t size);

/**
 * Empty when `got` is the message `expected` names, byte for byte and of
 * the kind it was sent as; otherwise what is wrong: "misdelivered" (another
 * pair's or the other way's), "lost or reordered" (another sequence number),
 * "corrupted" or an unexpected frame, with details.
 */
std::string check_message(const Incoming& got, Stamp expected);

// ---- bookkeeping ----

/** Counters by name and anomalies, shared by every thread of a run. */
class Ledger {
public:
    void add(std::string_view counter, std::uint64_t n = 1);
    void anomaly(std::string what);
    std::uint64_t get(std::string_view counter) const;
    std::map<std::string, std::uint64_t, std::less<>> counters() const;
    /** The first anomalies (all their count is in `anomaly_count`). */
    std::vector<std::string> anomalies() const;
    std::uint64_t anomaly_count() const;

    /** Pairs matched and not yet ended, and the most there were at once. */
    void pair_started();
    void pair_ended();
    std::int64_t peak_pairs() const { return peak_pairs_.load(); }

private:
    static constexpr std::size_t KEPT = 40;
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t, std::less<>> counters_;
    std::vector<std::string> anomalies_;
    std::uint64_t anomaly_count_ = 0;
    std::atomic<std::int64_t> live_pairs_{0};
    std::atomic<std::int64_t> peak_pairs_{0};
};

/**
 * Client addresses for X-Real-IP, so that the relay's limit of 10
 * connections per IP and minute never refuses one: an address is reused
 * once its last 10 uses are a minute old (with a margin), and the pool grows
 * when none is. Reuse keeps the relay's limiter table, and so its memory, as
 * small as the connection rate allows. One pool per thread.
 */
class IpPool {
public:
    explicit IpPool(std::uint8_t second_octet) : second_octet_(second_octet) {}
    /** "X-Real-IP: 10.n.x.y\r\n" for the next connection. */
    std::string next_header();
    std::size_t size() const { return uses_.size(); }

private:
    std::uint8_t second_octet_;
    std::vector<std::vector<std::chrono::steady_clock::time_point>> uses_;
    std::size_t cursor_ = 0;
};

/** One coroutine's world; everything in it stays on the lane's thread. */
struct Lane {
    std::size_t index = 0;
    boost::asio::any_io_executor executor;
    RelayAddress relay;
    std::uint16_t health_port = 0;
    IpPool* ips = nullptr;
    Ledger* ledger = nullptr;
    std::mt19937_64 rng;
    std::string name;
    /** A bound on each step, for a relay that stops answering; never a time limit under test. */
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);
};

// ---- scenarios ----

/**
 * One pairing from start to end in a randomly chosen way: either side
 * leaving by Close frame, FIN or reset; the App leaving and another taking
 * its place; a newer App or Agent replacing a paired one; a waiting Agent
 * leaving before any App, or replaced by a newer one. A few checked messages
 * cross each pairing, and every notice is checked.
 */
boost::asio::awaitable<void> churn_cycle(Lane& lane);

/** Holds lanes until `expected` have arrived, so that their pairs overlap for certain. */
struct Gate {
    std::atomic<std::size_t> arrived{0};
    std::size_t expected = 0;
};

struct IntegrityPlan {
    Gate* gate = nullptr;  // passed once the pair is matched (or has failed to be)
    std::size_t messages_per_way = 40;
    std::size_t window = 8;         // messages in flight per way, below the relay's 64-message queue
    double large_share = 0.0;       // share of messages of 128 KiB to 1 MiB
    double fragmented_share = 0.4;  // share of messages sent in 2 to 4 fragments
};

/**
 * A pair relaying checked texts and binaries both ways at once (random
 * sizes, the frame-header boundaries 125/126 and 65535/65536 among them,
 * some fragmented), then one side sending a last message with its Close:
 * the other must get every message in order and then the notice.
 */
boost::asio::awaitable<void> integrity_pair(Lane& lane, IntegrityPlan plan);

/** Where a vanishing client is when it goes. */
enum class Phase : std::uint8_t {
    Handshake,        // in the TLS handshake (a TLS relay only)
    Upgrade,          // in the HTTP upgrade (after the TLS handshake, if any)
    Upgraded,         // after the 101, before any message
    WaitingAgent,     // a registered Agent without an App
    PairedAgent,      // the Agent of a pair
    PairedApp,        // the App of a pair
    ConnectingApp,    // an App right after its first message
};

enum class Ending : std::uint8_t { Fin, Reset };

/** A client that sends `partial` (whatever it makes) and then leaves with `ending`. */
struct VanishCase {
    const char* name;
    Phase phase;
    std::string (*partial)();
    Ending ending;
};

/** Every vanishing client the mix knows; the TLS handshake ones want a TLS relay. */
std::span<const VanishCase> vanish_cases();

/**
 * Runs one vanishing client and checks what its partner (if any) is told;
 * a registration it leaves must disappear from the listing.
 */
boost::asio::awaitable<void> vanish_once(Lane& lane, const VanishCase& c);

/** A paired client that stops, with or without ever sending a FIN. */
struct HalfOpenCase {
    const char* name;
    bool agent_stops;
    bool vanishes;       // gone without a FIN (TCP_REPAIR); otherwise silent but still there
    bool partner_sends;  // the partner sends towards it before leaving
};

std::span<const HalfOpenCase> half_open_cases();

/**
 * Runs one half-open client: its partner leaves and must be let go at
 * once; a silent client later finds everything queued for it in order and
 * the notice; a vanished one is ended by the relay when a send towards it
 * meets the reset. Counts "half-open skipped" when vanishing is not
 * permitted here.
 */
boost::asio::awaitable<void> half_open_once(Lane& lane, const HalfOpenCase& c);

/**
 * An App that reads nothing while its Agent sends 64 MiB binaries as four
 * 16 MiB fragments as fast as the relay takes them. The relay bounds every
 * queue by bytes, so it must end the pairing (the Agent's sends fail) and
 * unregister it; more than `most` messages taken counts as an anomaly.
 */
boost::asio::awaitable<void> flood_once(Lane& lane, std::size_t most = 16);

/** A fresh pair exchanging one checked message each way and leaving: the relay still serves. */
boost::asio::awaitable<void> probe_pair(Lane& lane);

/** How a batch of lanes runs. */
struct LaneSetup {
    RelayAddress relay;
    std::uint16_t health_port = 0;
    Ledger* ledger = nullptr;
    /** One pool and one thread each; kept across batches, so that no address is overused. */
    std::vector<IpPool>* ips = nullptr;
    std::uint64_t seed = 0;
    std::string name = "lane";
    std::chrono::steady_clock::duration step_timeout = std::chrono::seconds(15);
};

/**
 * Runs `body` once on each of `lanes` lanes, spread over one thread per IP
 * pool, until all have returned; `tick` runs on the calling thread about
 * every 50 ms meanwhile (to read the relay's log, to print progress). False
 * when `limit` passed first: the lanes are then stopped where they stand.
 */
bool run_lanes(const LaneSetup& setup, std::size_t lanes,
               const std::function<boost::asio::awaitable<void>(Lane&)>& body, const std::function<void()>& tick,
               std::chrono::steady_clock::duration limit);

/** A routing key whose first 8 bytes (all the relay shows of it) are unique in the process. */
std::string unique_key(char kind, std::string_view lane_name);

}  // namespace oskrel::test
