/*
 * Tests SessionStore, which keeps one Agent and one App entry per routing key and numbers
 * connections from one counter, and LockedSessionStore, which guards it for threads. Bench holds a
 * store, one key and up to four clients, and gives the store the only sender of each client's
 * queue, so a closed receiver shows the store dropped it. Table-driven transition cases run one
 * operation from a given prior state, then expect_registered checks every query the store answers.
 * They repeat over four keys to check the prefix in log lines and refusals. Further tests cover id
 * numbering and wrap-around, case-sensitive keys, prefix listing, concurrent use and writer
 * starvation.
 */
#include "session/session_store.hpp"

#include "base/logging.hpp"
#include "session/peer_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace oskrel::session {
namespace {

using test::debug;
using test::info;
using test::LogCapture;
using test::LogRecord;
using test::warn;

// The top of the id range, used to start the counter just before it wraps.
constexpr std::uint64_t MAX_ID = std::numeric_limits<std::uint64_t>::max();

// A callback that is a coroutine would run after the lock was released.
static_assert(detail::CoroutineResult<boost::asio::awaitable<void>>);
static_assert(detail::CoroutineResult<boost::asio::awaitable<std::optional<PeerSender>>>);
// The negative checks show that a plain return type, even the optional<PeerSender> an awaitable
// would yield, is not taken for a coroutine result.
static_assert(!detail::CoroutineResult<void>);
static_assert(!detail::CoroutineResult<std::optional<PeerSender>>);


/**
 * Sends every line to a counter instead of stderr, for tests that log from
 * several threads; restores the stderr logger afterwards.
 */
class LogDiscard {
public:
    // A "debug" filter lets lines of every level reach the counting sink, so debug-level
    // formatting is exercised from the threads too.
    LogDiscard() {
        log::install(log::parse_filter("debug").filter, false,
                     [count = count_](std::string_view) { count->fetch_add(1); });
    }
    ~LogDiscard() { log::install(log::parse_filter("info").filter, false); }
    // Not copyable, so the stderr logger is reinstalled by exactly one destructor.
    LogDiscard(const LogDiscard&) = delete;
    LogDiscard& operator=(const LogDiscard&) = delete;

private:
    // Shared with the sink lambda, so the counter stays alive for as long as the installed sink
    // holds its copy.
    std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// ---------------------------------------------------------------------------
// Replacement rules under one key.

/** The clients of one key: two Agents and two Apps, in order of registration. */
enum class Who : std::size_t { A1, A2, P1, P2 };
// Listed in enum order, which is also the index into the name table and into Bench's clients.
constexpr std::array<Who, 4> EVERYONE{Who::A1, Who::A2, Who::P1, Who::P2};

const char* name(Who who) {
    constexpr std::array<const char*, 4> names{"A1", "A2", "P1", "P2"};
    return names[static_cast<std::size_t>(who)];
}

bool is_agent(Who who) {
    return who == Who::A1 || who == Who::A2;
}

// gtest finds this PrintTo for Who, so failed checks on Who or optional<Who> print "A1" rather
// than raw bytes.
void PrintTo(Who who, std::ostream* os) {
    *os << name(who);
}

/**
 * A routing key and the prefix its log lines must show, written out by hand;
 * `sent` is the prefix in the reason sent to the client, when it differs.
 */
struct KeyCase {
    std::string key;
    // The key's first eight bytes as the log prints them, or the whole key when shorter:
    // "k3y-0123456" shows "k3y-0123".
    std::string shown;
    std::optional<std::string> sent{};
};

/**
 * A store, one key and its clients. Each client's queue is created when it
 * registers; the store gets the only sending handle, so the client's
 * receiver tells whether the store (or a caller) still holds one.
 */
class Bench {
public:
    // id_ is built from key_.key after key_ has been moved in, which relies on key_ being declared
    // before id_.
    explicit Bench(KeyCase key) : key_(std::move(key)), id_(key_.key) {}

    SessionStore& store() { return store_; }
    const RoutingKeyId& key() const { return id_; }
    /** `text` with the key's prefix in place of "{}". */
    std::string shown(std::string_view text) const {
        // fmt::runtime is needed because the text is not a compile-time format string; it holds a
        // single "{}".
        return fmt::format(fmt::runtime(text), key_.shown);
    }
    /** `text` with the prefix as the client is sent it. */
    std::string sent(std::string_view text) const {
        // When `sent` is unset, the client sees the same prefix the log shows.
        return fmt::format(fmt::runtime(text), key_.sent.value_or(key_.shown));
    }

    AgentRegistration register_agent(Who who) {
        Client& client = create(who);
        // take_sender hands the store the client's only sender, so from here on the store alone
        // decides whether the queue stays open.
        AgentRegistration registration = store_.register_agent(key(), take_sender(client));
        client.id = registration.connection_id;
        return registration;
    }

    AppConnectResult connect_app(Who who) {
        Client& client = create(who);
        AppConnectResult connection = store_.connect_app(key(), take_sender(client));
        // A refused App keeps id 0, which id() also returns for a client that never registered.
        if (connection)
            client.id = connection->connection_id;
        return connection;
    }

    /** Registers in order: Agents with `register_agent`, Apps with `connect_app`. */
    void register_all(const std::vector<Who>& clients) {
        // Agents and Apps can be mixed in any order; every `before` list puts an Agent ahead of
        // its Apps, so each App pairs.
        for (Who who : clients) {
            if (is_agent(who))
                register_agent(who);
            else
                ASSERT_TRUE(connect_app(who).has_value()) << name(who);
        }
    }

    /** The connection id `who` was given (0 when it has none). */
    std::uint64_t id(Who who) const { return client(who) ? client(who)->id : 0; }

    /** Whether `who` has a queue and no sending handle to it is left anywhere. */
    bool released(Who who) const { return client(who) && client(who)->receiver.closed(); }

    /** Whose queue `handle` feeds, found by pushing a marker through it. */
    std::optional<Who> reached_by(const PeerSender& handle) {
        // A counter makes each marker distinct, so a marker left over from an earlier probe cannot
        // pass for this one.
        const std::string marker = fmt::format("marker {}", ++markers_);
        EXPECT_TRUE(try_send_to_peer(handle, PeerMessage::text(marker)));
        std::optional<Who> found;
        for (Who who : EVERYONE) {
            if (!client(who))
                continue;
            // Drains every client's queue, failing on any other payload and on a marker that turns
            // up in two queues.
            while (auto message = clients_[index(who)]->receiver.try_receive()) {
                EXPECT_EQ(message->payload, marker) << "unexpected item in " << name(who);
                EXPECT_FALSE(found) << "marker reached " << name(*found) << " and " << name(who);
                found = who;
            }
        }
        // Empty when the marker reached none of this bench's clients.
        return found;
    }

private:
    struct Client {
        // Set only between create and take_sender; a registered client holds no sender of its own.
        std::optional<PeerSender> sender;
        PeerReceiver receiver;
        std::uint64_t id = 0;
    };

    static std::size_t index(Who who) { return static_cast<std::size_t>(who); }
    const std::optional<Client>& client(Who who) const { return clients_[index(who)]; }

    Client& create(Who who) {
        auto [sender, receiver] = create_peer_queue();
        // emplace replaces any earlier client stored under the same Who.
        return clients_[index(who)].emplace(Client{std::move(sender), std::move(receiver)});
    }

    static PeerSender take_sender(Client& client) {
        PeerSender sender = std::move(*client.sender);
        // reset leaves the optional empty rather than holding a moved-from sender.
        client.sender.reset();
        return sender;
    }

    // Queues refer to the context, so it is destroyed last.
    boost::asio::io_context ctx_;
    SessionStore store_;
    KeyCase key_;
    RoutingKeyId id_;
    std::array<std::optional<Client>, 4> clients_;
    // Numbers the markers of reached_by.
    int markers_ = 0;
};

/**
 * One transition of the pair of entries under a key: the clients registered
 * before, the operation (which checks its own results), who is registered
 * after, whose handles are gone for good, and the log lines of the operation
 * with "{}" for the key prefix.
 */
struct TransitionCase {
    const char* name;
    std::vector<Who> before;
    std::function<void(Bench&)> operation;
    std::optional<Who> agent_after;
    std::optional<Who> app_after;
    std::vector<Who> released;
    std::vector<LogRecord> logs;
};

std::vector<TransitionCase> transition_cases() {
    // Messages keep "{}" for the prefix; TransitionsUnderOneKey fills it in with Bench::shown for
    // each key.
    const LogRecord agent_registered = info("Agent registered: token {}...");
    const LogRecord agent_replaced = warn("Agent re-registered, replaced for token {}...");
    const LogRecord agent_skip = debug("Skipping agent remove for token {}... (already replaced)");
    const LogRecord app_skip = debug("Skipping app remove for token {}... (already replaced)");
    // Removals take effect only when the id is the current entry's for that role; a stale id, the
    // other role's id, or an id nobody holds (such as the Agent's id plus one) only logs a skip.
    return {
        {"first Agent waits for a peer", {},
         [](Bench& b) { EXPECT_FALSE(b.register_agent(Who::A1).app); },
         Who::A1, std::nullopt, {}, {agent_registered}},
        {"second Agent replaces the first", {Who::A1},
         [](Bench& b) { EXPECT_FALSE(b.register_agent(Who::A2).app); },
         Who::A2, std::nullopt, {Who::A1}, {agent_replaced, agent_registered}},
        {"new Agent gets the registered App, which stays", {Who::A1, Who::P1},
         [](Bench& b) {
             // A2 replaces A1 and is handed the App already waiting, so r.app must feed P1's
             // queue.
             const AgentRegistration r = b.register_agent(Who::A2);
             ASSERT_TRUE(r.app);
             EXPECT_EQ(b.reached_by(*r.app), Who::P1);
         },
         Who::A2, Who::P1, {Who::A1}, {agent_replaced, agent_registered}},
        {"App without an Agent is refused and released", {},
         [](Bench& b) {
             // No Agent under the key means a refusal; the store drops P1's sender, so P1 ends up
             // released and no log line is written.
             const AppConnectResult r = b.connect_app(Who::P1);
             ASSERT_FALSE(r.has_value());
             EXPECT_EQ(r.error(), b.sent("no agent for token {}..."));
         },
         std::nullopt, std::nullopt, {Who::P1}, {}},
        {"App pairs with the Agent", {Who::A1},
         [](Bench& b) {
             const AppConnectResult r = b.connect_app(Who::P1);
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(b.reached_by(r->agent), Who::A1);
             // replaced_app stays empty when no earlier App was registered.
             EXPECT_FALSE(r->replaced_app);
         },
         Who::A1, Who::P1, {}, {info("App matched to agent for token {}...")}},
        {"second App replaces the first and gets its handle", {Who::A1, Who::P1},
         [](Bench& b) {
             const AppConnectResult r = b.connect_app(Who::P2);
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(b.reached_by(r->agent), Who::A1);
             // The old App's sender comes back to the caller, so P1's queue stays open until r is
             // destroyed when the operation returns; only then is P1 released.
             ASSERT_TRUE(r->replaced_app);
             EXPECT_EQ(b.reached_by(*r->replaced_app), Who::P1);
             EXPECT_FALSE(b.released(Who::P1)) << "the returned handle keeps the queue open";
         },
         Who::A1, Who::P2, {Who::P1}, {info("App replaced previous session for token {}...")}},
        {"current App leaves, its Agent stays", {Who::A1, Who::P1},
         [](Bench& b) { b.store().remove_app(b.key(), b.id(Who::P1)); },
         Who::A1, std::nullopt, {Who::P1}, {}},
        {"current Agent leaves with its App", {Who::A1, Who::P1},
         [](Bench& b) { b.store().remove_agent(b.key(), b.id(Who::A1)); },
         std::nullopt, std::nullopt, {Who::A1, Who::P1}, {}},
        {"current Agent leaves with an App that replaced another", {Who::A1, Who::P1, Who::P2},
         [](Bench& b) { b.store().remove_agent(b.key(), b.id(Who::A1)); },
         std::nullopt, std::nullopt, {Who::A1, Who::P1, Who::P2}, {}},
        {"lone Agent leaves", {Who::A1},
         [](Bench& b) { b.store().remove_agent(b.key(), b.id(Who::A1)); },
         std::nullopt, std::nullopt, {Who::A1}, {}},
        {"replaced Agent's removal changes nothing", {Who::A1, Who::P1, Who::A2},
         [](Bench& b) { b.store().remove_agent(b.key(), b.id(Who::A1)); },
         Who::A2, Who::P1, {Who::A1}, {agent_skip}},
        {"replaced App's removal changes nothing", {Who::A1, Who::P1, Who::P2},
         [](Bench& b) { b.store().remove_app(b.key(), b.id(Who::P1)); },
         Who::A1, Who::P2, {Who::P1}, {app_skip}},
        {"Agent removal with the App's id changes nothing", {Who::A1, Who::P1},
         [](Bench& b) { b.store().remove_agent(b.key(), b.id(Who::P1)); },
         Who::A1, Who::P1, {}, {agent_skip}},
        {"App removal with the Agent's id changes nothing", {Who::A1, Who::P1},
         [](Bench& b) { b.store().remove_app(b.key(), b.id(Who::A1)); },
         Who::A1, Who::P1, {}, {app_skip}},
        {"App removal without an App changes nothing", {Who::A1},
         [](Bench& b) { b.store().remove_app(b.key(), b.id(Who::A1) + 1); },
         Who::A1, std::nullopt, {}, {app_skip}},
        {"Agent removal on an empty store", {},
         [](Bench& b) { b.store().remove_agent(b.key(), 1); },
         std::nullopt, std::nullopt, {}, {agent_skip}},
        {"App removal on an empty store", {},
         [](Bench& b) { b.store().remove_app(b.key(), 1); },
         std::nullopt, std::nullopt, {}, {app_skip}},
    };
}

/** Checks everything the store says about the key against who should hold it. */
void expect_registered(Bench& b, std::optional<Who> agent, std::optional<Who> app,
                       const std::vector<Who>& released) {
    for (Who who : EVERYONE) {
        // A client that never registered has no queue, so released() is false for it; it must not
        // be listed.
        const bool should_be_released =
            std::find(released.begin(), released.end(), who) != released.end();
        EXPECT_EQ(b.released(who), should_be_released) << name(who);
        const std::optional<Who>& current = is_agent(who) ? agent : app;
        // A client without an id asks with 0, which is never the current id because the counter
        // skips 0.
        EXPECT_EQ(b.store().is_current(b.key(), is_agent(who) ? Role::Agent : Role::App, b.id(who)), current == who)
            << name(who) << " with id " << b.id(who);
    }
    EXPECT_EQ(b.store().has_agent(b.key()), agent.has_value());
    EXPECT_EQ(b.store().has_app(b.key()), app.has_value());
    // Counts cover the whole store, which holds only this key, so each is 1 or 0.
    EXPECT_EQ(b.store().agent_count(), agent ? 1U : 0U);
    EXPECT_EQ(b.store().app_count(), app ? 1U : 0U);

    // An App's peer is the Agent entry, an Agent's peer the App entry.
    const std::optional<PeerSender> agent_entry = b.store().peer_sender(b.key(), Role::App);
    // reached_by pushes a marker and drains the queues, so the peer handle must lead to exactly
    // the expected client.
    EXPECT_EQ(agent_entry ? b.reached_by(*agent_entry) : std::nullopt, agent);
    const std::optional<PeerSender> app_entry = b.store().peer_sender(b.key(), Role::Agent);
    EXPECT_EQ(app_entry ? b.reached_by(*app_entry) : std::nullopt, app);
}

TEST(SessionStore, TransitionsUnderOneKey) {
    // One key longer than eight bytes, one shorter, one of 4 MiB whose shown prefix is eight 'h',
    // and one of control bytes, which the log writes out escaped while the client's reason carries
    // the raw eight bytes.
    const std::vector<KeyCase> keys{
        {"k3y-0123456", "k3y-0123"},
        {"abc", "abc"},
        {std::string(4 << 20, 'h') + "end", "hhhhhhhh"},
        {"\r\x1b[2Kforged\n", R"(\r\x1b[2Kfor)", "\r\x1b[2Kfor"},
    };
    for (const KeyCase& key : keys) {
        for (const TransitionCase& c : transition_cases()) {
            SCOPED_TRACE(fmt::format("{} (key '{}')", c.name, key.shown));
            // LogCapture is installed before the bench so setup lines are caught too, then
            // cleared, leaving only the operation's lines to compare.
            LogCapture logs;
            Bench bench(key);
            bench.register_all(c.before);
            logs.clear();

            c.operation(bench);

            std::vector<LogRecord> expected_logs;
            for (const LogRecord& r : c.logs)
                expected_logs.push_back({r.level, bench.shown(r.message)});
            // Only lines of the session target are compared.
            EXPECT_EQ(logs.records(log::Target::session), expected_logs);
            expect_registered(bench, c.agent_after, c.app_after, c.released);
        }
    }
}

// ---------------------------------------------------------------------------
// Connection ids, keys and listings.

/** A new queue's sender, its receiver kept in `receivers` so the queue stays open. */
PeerSender open_queue(std::vector<PeerReceiver>& receivers) {
    auto [sender, receiver] = create_peer_queue();
    // Keeping the receiver keeps the queue open, so the store's sender always feeds a live queue.
    receivers.push_back(std::move(receiver));
    // Structured bindings are not moved implicitly on return, so std::move avoids a copy.
    return std::move(sender);
}

TEST(SessionStore, OneIdCounterForBothRolesAndRefusalsTakeNone) {
    LogDiscard quiet;
    boost::asio::io_context ctx;
    std::vector<PeerReceiver> receivers;
    SessionStore store;
    const auto agent = [&](std::string_view key) {
        return store.register_agent(RoutingKeyId(key), open_queue(receivers)).connection_id;
    };
    const auto app = [&](std::string_view key) {
        AppConnectResult r = store.connect_app(RoutingKeyId(key), open_queue(receivers));
        return r ? r->connection_id : 0;
    };

    // Ids run 1 and 2 for "one"; both refusals take none, so "two" gets 3 and 4, and
    // re-registering "one" continues at 5 and 6 with the replacements.
    EXPECT_EQ(agent("one"), 1U);
    EXPECT_EQ(app("one"), 2U);
    EXPECT_EQ(app("nobody"), 0U);
    EXPECT_EQ(agent("two"), 3U);
    EXPECT_EQ(app("nobody"), 0U);
    EXPECT_EQ(app("two"), 4U);
    EXPECT_EQ(agent("one"), 5U);
    EXPECT_EQ(app("one"), 6U);
}

TEST(SessionStore, IdCounterSkipsZeroWhenItWraps) {
    struct Case {
        std::uint64_t start;
        std::array<std::uint64_t, 3> ids;
    };
    // The start is the first id given unless it is 0. Start 0 gives 1, 2, 3. MAX_ID - 1 gives
    // MAX_ID - 1, then MAX_ID, then the counter wraps past 0 to 1. MAX_ID gives MAX_ID, 1, 2.
    const Case cases[] = {
        {0, {1, 2, 3}},
        {MAX_ID - 1, {MAX_ID - 1, MAX_ID, 1}},
        {MAX_ID, {MAX_ID, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        LogDiscard quiet;
        boost::asio::io_context ctx;
        std::vector<PeerReceiver> receivers;
        SessionStore store(c.start);
        const std::uint64_t first = store.register_agent(RoutingKeyId("k"), open_queue(receivers)).connection_id;
        const AppConnectResult second = store.connect_app(RoutingKeyId("k"), open_queue(receivers));
        ASSERT_TRUE(second.has_value());
        const std::uint64_t third = store.register_agent(RoutingKeyId("k2"), open_queue(receivers)).connection_id;
        EXPECT_EQ((std::array{first, second->connection_id, third}), c.ids);
        // The ids the store recorded match the ones it returned, also across the wrap.
        EXPECT_TRUE(store.is_current(RoutingKeyId("k"), Role::Agent, c.ids[0]));
        EXPECT_TRUE(store.is_current(RoutingKeyId("k"), Role::App, c.ids[1]));
    }
}

TEST(SessionStore, KeysThatDifferOnlyInCaseAreSeparate) {
    boost::asio::io_context ctx;
    std::vector<PeerReceiver> receivers;
    LogCapture logs;
    SessionStore store;
    const std::uint64_t upper = store.register_agent(RoutingKeyId("Room"), open_queue(receivers)).connection_id;
    // Kept by the test so the pairing can be checked against this exact queue.
    const PeerSender lower_agent = open_queue(receivers);
    store.register_agent(RoutingKeyId("room"), lower_agent);
    EXPECT_EQ(store.agent_count(), 2U);

    // "ROOM" matches neither entry, and the refusal shows its own prefix.
    const AppConnectResult refused = store.connect_app(RoutingKeyId("ROOM"), open_queue(receivers));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "no agent for token ROOM...");

    const AppConnectResult paired = store.connect_app(RoutingKeyId("room"), open_queue(receivers));
    ASSERT_TRUE(paired.has_value());
    EXPECT_TRUE(paired->agent.same_queue(lower_agent));
    EXPECT_FALSE(store.peer_sender(RoutingKeyId("Room"), Role::Agent)) << "the App belongs to 'room' only";

    // Removing the "Room" Agent leaves the "room" Agent and its App untouched.
    store.remove_agent(RoutingKeyId("Room"), upper);
    EXPECT_FALSE(store.has_agent(RoutingKeyId("Room")));
    EXPECT_TRUE(store.has_agent(RoutingKeyId("room")));
    EXPECT_TRUE(store.has_app(RoutingKeyId("room")));
    // The refusal writes no session line, so only the two registrations and the pairing appear.
    EXPECT_EQ(logs.records(log::Target::session), (std::vector<LogRecord>{info("Agent registered: token Room..."),
                                                      info("Agent registered: token room..."),
                                                      info("App matched to agent for token room...")}));
}

TEST(SessionStore, AgentKeyPrefixesListEveryAgentThroughItsPrefix) {
    LogDiscard quiet;
    boost::asio::io_context ctx;
    std::vector<PeerReceiver> receivers;
    SessionStore store;
    const auto sorted_prefixes = [&] {
        // One prefix per Agent in no set order, so the list is sorted before comparing; Apps add
        // nothing.
        std::vector<std::string> prefixes = store.agent_key_prefixes();
        std::sort(prefixes.begin(), prefixes.end());
        return prefixes;
    };
    EXPECT_TRUE(sorted_prefixes().empty());

    const std::uint64_t first = store.register_agent(RoutingKeyId("abcdefgh1"), open_queue(receivers)).connection_id;
    store.register_agent(RoutingKeyId("abcdefgh2"), open_queue(receivers));
    store.register_agent(RoutingKeyId("xy"), open_queue(receivers));
    ASSERT_TRUE(store.connect_app(RoutingKeyId("xy"), open_queue(receivers)).has_value());
    // "abcdefgh1" and "abcdefgh2" share the eight-byte prefix "abcdefgh", which is listed once per
    // Agent.
    EXPECT_EQ(sorted_prefixes(), (std::vector<std::string>{"abcdefgh", "abcdefgh", "xy"}));

    store.remove_agent(RoutingKeyId("abcdefgh1"), first);
    // Removing one of the two leaves a single "abcdefgh".
    EXPECT_EQ(sorted_prefixes(), (std::vector<std::string>{"abcdefgh", "xy"}));
}

// ---------------------------------------------------------------------------
// The shared, locked store.

TEST(LockedSessionStore, ConcurrentUseKeepsIdsUniqueAndAppsWithTheirAgents) {
    constexpr std::size_t WRITERS = 2;
    constexpr std::size_t READERS = 2;
    constexpr std::size_t ROUNDS = 300;
    const std::array<RoutingKeyId, 3> keys{RoutingKeyId("room-0"), RoutingKeyId("room-1"), RoutingKeyId("room-2")};

    LogDiscard quiet;
    boost::asio::io_context ctx;
    LockedSessionStore store;
    std::array<std::vector<std::uint64_t>, WRITERS> ids;
    std::atomic<std::size_t> inconsistencies{0};
    std::atomic<std::size_t> pushes{0};

    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            for (std::size_t round = 0; round < ROUNDS; ++round) {
                // Writer w uses keys[(round + w) % 3], so the two writers' keys often coincide and
                // one's registration replaces the other's.
                const RoutingKeyId& key = keys[(round + w) % keys.size()];
                std::pair<PeerSender, PeerReceiver> agent = create_peer_queue();
                std::pair<PeerSender, PeerReceiver> app = create_peer_queue();
                // write runs the callback under the exclusive lock and returns its result.
                const std::uint64_t agent_id = store.write([&](SessionStore& s) {
                    return s.register_agent(key, std::move(agent.first)).connection_id;
                });
                ids[w].push_back(agent_id);
                const std::optional<std::uint64_t> app_id =
                    store.write([&](SessionStore& s) -> std::optional<std::uint64_t> {
                        // Can be refused when the other writer replaced this Agent and then
                        // removed its own between these two writes, leaving the key without an
                        // Agent; a refusal takes no id.
                        AppConnectResult r = s.connect_app(key, std::move(app.first));
                        if (!r)
                            return std::nullopt;
                        return r->connection_id;
                    });
                if (app_id)
                    ids[w].push_back(*app_id);
                // Empties whatever the readers pushed into this round's queues.
                while (agent.second.try_receive() || app.second.try_receive()) {
                }
                if (app_id)
                    store.write([&](SessionStore& s) { s.remove_app(key, *app_id); });
                store.write([&](SessionStore& s) { s.remove_agent(key, agent_id); });
            }
        });
    }
    for (std::size_t r = 0; r < READERS; ++r) {
        threads.emplace_back([&, r] {
            for (std::size_t i = 0; i < ROUNDS * 4; ++i) {
                const RoutingKeyId& key = keys[(i + r) % keys.size()];
                // read takes the shared lock. The Agent-role peer is the App entry, hence the
                // order of names. Consistency means an App only where its Agent is, one prefix per
                // Agent, and never more Apps than Agents.
                auto [app, agent, consistent] = store.read([&](const SessionStore& s) {
                    return std::tuple{s.peer_sender(key, Role::Agent), s.peer_sender(key, Role::App),
                                      (!s.has_app(key) || s.has_agent(key)) &&
                                          s.agent_key_prefixes().size() == s.agent_count() &&
                                          s.app_count() <= s.agent_count()};
                });
                if (!consistent)
                    inconsistencies.fetch_add(1);
                // Handles outlive the lock and are pushed into and released
                // here while their owners use and drop the queues elsewhere.
                if (app && try_send_to_peer(*app, PeerMessage::binary("to app")))
                    pushes.fetch_add(1);
                if (agent && try_send_to_peer(*agent, PeerMessage::text("to agent")))
                    pushes.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(inconsistencies.load(), 0U);
    std::vector<std::uint64_t> all;
    for (const auto& mine : ids)
        all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    // Every round registers an Agent, so at least WRITERS * ROUNDS ids were taken.
    ASSERT_GE(all.size(), WRITERS * ROUNDS);
    // Sorted ids equal to 1, 2, 3, ... show that no id was handed out twice and none skipped.
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], i + 1) << "ids must be taken once each, without gaps";
    // Every entry was removed by its owner unless a newer one replaced it, and
    // the newest of each key was removed last.
    EXPECT_EQ(store.read([](const SessionStore& s) { return s.agent_count() + s.app_count(); }), 0U);
}

TEST(LockedSessionStore, WaitingWriterIsNotStarvedByOverlappingReaders) {
    constexpr int READERS = 4;
    constexpr int WRITES = 20;
    // Far more reads than the writes need; running out means the writer starved.
    constexpr long READS_PER_READER = 100'000;
    // How long a reader keeps the lock for a successor once a writer waits.
    constexpr int HOLD_WHILE_WRITER_WAITS = 2'000;

    LogDiscard quiet;
    boost::asio::io_context ctx;
    LockedSessionStore store;
    // Counts every entry into the read lock, across all readers.
    std::atomic<long> entries{0};
    std::atomic<bool> writer_waiting{false};
    std::atomic<bool> writer_done{false};
    std::atomic<bool> reads_ran_out{false};

    // Readers hand the lock on among themselves: each leaves only once
    // another has entered, so with a lock that admits readers past a waiting
    // writer, the lock never falls free and the writer never gets in.
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r) {
        readers.emplace_back([&] {
            for (long n = 0; !writer_done.load(); ++n) {
                if (n == READS_PER_READER) {
                    reads_ran_out.store(true);
                    return;
                }
                store.read([&](const SessionStore& s) {
                    static_cast<void>(s.peer_sender(RoutingKeyId("room"), Role::Agent));
                    // The reader stays inside while no other reader has entered since it did. With
                    // a writer-preferring lock no newcomer gets in, so after 2000 spins counted
                    // while the writer waits it leaves and frees the lock.
                    const long mine = entries.fetch_add(1) + 1;
                    int waited = 0;
                    while (entries.load() == mine && waited < HOLD_WHILE_WRITER_WAITS &&
                           !writer_done.load() && !reads_ran_out.load()) {
                        if (writer_waiting.load())
                            ++waited;
                        std::this_thread::yield();
                    }
                });
            }
        });
    }

    // Write only once the readers are handing the lock on; every read counts
    // towards this, so the wait ends even if the readers run out.
    while (entries.load() < 100 * READERS)
        std::this_thread::yield();

    std::vector<PeerReceiver> receivers;
    for (int w = 0; w < WRITES; ++w) {
        PeerSender sender = open_queue(receivers);
        // Set before asking for the lock and cleared once inside, so readers count spins only
        // while the writer waits.
        writer_waiting.store(true);
        store.write([&](SessionStore& s) {
            writer_waiting.store(false);
            // Each registration under "room" replaces the last, leaving one Agent.
            s.register_agent(RoutingKeyId("room"), std::move(sender));
        });
    }
    writer_done.store(true);
    for (std::thread& t : readers)
        t.join();

    // Readers running out of reads means the writer could not get in during their whole budget.
    EXPECT_FALSE(reads_ran_out.load());
    EXPECT_EQ(store.read([](const SessionStore& s) { return s.agent_count(); }), 1U);
}

}  // namespace
}  // namespace oskrel::session
