#include "cluster/cluster_pairing.hpp"

#include "base/escape.hpp"
#include "base/logging.hpp"
#include "cluster/nats_client.hpp"
#include "cluster/outbound.hpp"
#include "session/notices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

namespace oskrel::cluster {
using log::Target;
using session::PeerMessage;
using session::PeerSender;
using session::Pushed;
using session::Role;
using Clock = std::chrono::steady_clock;
using Digest = session::RoutingKeyDigest;

namespace {

constexpr std::string_view HEARTBEAT_SUBJECT = "oskrel.relay.heartbeat";
/** How often delete markers older than DELETE_MARKER_AGE are purged from the registry. */
constexpr std::chrono::minutes PURGE_PERIOD{10};
constexpr std::chrono::minutes DELETE_MARKER_AGE{5};
/** How many times one transition is tried again after losing a compare-and-set. */
constexpr int MAX_CONFLICTS = 64;
/** Threads for the registry's synchronous round trips. */
constexpr int REGISTRY_THREADS = 4;

std::string inbox_subject(std::string_view node, std::uint64_t epoch) {
    return fmt::format("oskrel.relay.inbox.{}.{:016x}", node, epoch);
}

std::string hex(const Digest& digest) {
    std::string out;
    out.reserve(digest.size() * 2);
    for (const unsigned char b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

/** Heartbeats: "1 <node> <epoch hex>". */
std::string heartbeat(std::string_view node, std::uint64_t epoch) { return fmt::format("1 {} {:x}", node, epoch); }

std::optional<std::pair<std::string, std::uint64_t>> parse_heartbeat(std::string_view text) {
    if (!text.starts_with("1 ")) return std::nullopt;
    text.remove_prefix(2);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view node = text.substr(0, space);
    if (!valid_node_name(node)) return std::nullopt;
    const std::string_view epoch_text = text.substr(space + 1);
    std::uint64_t epoch = 0;
    const auto [end, ec] = std::from_chars(epoch_text.data(), epoch_text.data() + epoch_text.size(), epoch, 16);
    if (ec != std::errc() || end != epoch_text.data() + epoch_text.size() || epoch == 0) return std::nullopt;
    return std::pair{std::string(node), epoch};
}

}  // namespace

struct ClusterPairing::Impl {
    /** One of this node's clients registered under a key. */
    struct LocalMember {
        Role role;
        std::uint64_t connection;
        std::uint64_t epoch;  // the node instance it registered under
        std::optional<PeerSender> own;      // until its side leaves the entry
        std::optional<PeerSender> to_peer;  // to its partner when that is on another node
        std::optional<Side> to_side;        // whom `to_peer` reaches
        std::weak_ptr<session::Member> member;
        bool joined = false;  // its registration's outcome is in
        // A sender on another node (its epoch, its connection) whose message this queue refused: that
        // sender is ending, and what it sent meanwhile is dropped unlogged, as it would never be pushed.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> refused;
    };
    struct KeyState {
        explicit KeyState(const session::RoutingKeyId& k) : id(k) {}
        session::RoutingKeyId id;
        Entry entry;  // as last learnt
        std::uint64_t revision = 0;
        bool exact = false;  // `entry` is what the registry holds at `revision`, not edited here since
        std::vector<LocalMember> members;

        LocalMember* find(std::uint64_t connection) {
            for (auto& m : members)
                if (m.connection == connection) return &m;
            return nullptr;
        }
        const LocalMember* find(std::uint64_t connection) const {
            return const_cast<KeyState*>(this)->find(connection);
        }
    };
    /** What one node instance sends this one: its next number and its half-joined message. */
    struct Link {
        std::uint64_t expected = 1;
        std::unique_ptr<Reassembly> joining;
    };
    /** A node heard from. */
    struct Heard {
        std::uint64_t epoch;
        Clock::time_point at;
    };
    /** Senders released or notified only after the state's lock is let go. */
    struct After {
        std::vector<PeerSender> released;
        std::vector<std::pair<PeerSender, std::string_view>> notices;
        std::size_t ended = 0;
        void run() {
            for (auto& [to, text] : notices) send_notice(to, PeerMessage::text(std::string(text)));
            notices.clear();
            released.clear();
        }
    };

    Impl(ClusterPairing& owner, Options options) : self(owner), options(std::move(options)) {}

    ClusterPairing& self;
    Options options;
    std::unique_ptr<NatsClient> client;
    std::shared_ptr<Outbound> out;
    std::unique_ptr<JobPool> jobs;

    mutable session::WriterPreferringMutex state_mutex;
    std::unordered_map<Digest, KeyState, session::DigestHash> keys;
    std::unordered_map<std::uint64_t, Digest> by_connection;
    // By epoch: each start of a node draws its own, so an epoch names one node instance.
    std::unordered_map<std::uint64_t, std::shared_ptr<const Destination>> destinations;
    std::atomic<std::uint64_t> next_connection{1};

    std::mutex alive_mutex;
    std::map<std::string, Heard, std::less<>> alive;

    // By origin epoch. The inbox's thread uses them; a node's death drops its half-joined message.
    std::mutex links_mutex;
    std::unordered_map<std::uint64_t, Link> links;

    std::mutex life_mutex;  // the subscription ids, the loss and rejoin times
    std::optional<std::uint64_t> inbox_subscription;
    std::optional<std::uint64_t> heartbeat_subscription;
    std::optional<Clock::time_point> lost_at;
    bool sent_away = true;
    std::optional<Clock::time_point> rejoin_at;

    std::atomic<bool> started{false};  // the parts below exist and run; false again while they stop
    std::thread ticker;
    std::mutex ticker_mutex;
    std::condition_variable ticker_wake;
    bool stopping = false;

    // ---- who is alive ----

    bool is_alive(const Side& side) {
        if (side.node == self.node_) return side.epoch == self.epoch();
        const std::lock_guard lock(alive_mutex);
        const auto it = alive.find(side.node);
        return it != alive.end() && it->second.epoch == side.epoch && Clock::now() - it->second.at < DEAD_AFTER;
    }

    void on_heartbeat(std::string_view data) {
        const auto heard = parse_heartbeat(data);
        if (!heard) return;
        if (heard->first == self.node_) {
            if (heard->second != self.epoch())
                LOG_WARN(Target::session, "Another cluster node is named {}: node names must differ", self.node_);
            return;
        }
        std::optional<std::uint64_t> restarted;
        {
            const std::lock_guard lock(alive_mutex);
            auto [it, fresh] = alive.try_emplace(heard->first, Heard{heard->second, Clock::now()});
            if (!fresh) {
                if (it->second.epoch != heard->second) restarted = it->second.epoch;
                it->second = Heard{heard->second, Clock::now()};
            }
        }
        // A node that came back under a new epoch has lost its earlier instance's clients.
        if (restarted) node_gone(heard->first, *restarted, EndCause::node);
    }

    void check_silent_nodes() {
        std::vector<std::pair<std::string, std::uint64_t>> dead;
        std::size_t alive_count = 1;
        {
            const std::lock_guard lock(alive_mutex);
            const auto now = Clock::now();
            for (auto it = alive.begin(); it != alive.end();) {
                if (now - it->second.at >= DEAD_AFTER) {
                    dead.emplace_back(it->first, it->second.epoch);
                    it = alive.erase(it);
                } else {
                    ++alive_count;
                    ++it;
                }
            }
        }
        self.metrics_->nodes_alive.set(alive_count);
        for (const auto& [node, epoch] : dead) {
            LOG_WARN(Target::session, "Cluster node {} silent for {}s — its pairs end", node,
                     std::chrono::duration_cast<std::chrono::seconds>(DEAD_AFTER).count());
            node_gone(node, epoch, EndCause::node);
        }
    }

    // ---- the local view ----

    /** Under the state's lock. */
    std::shared_ptr<const Destination> destination(std::string_view node, std::uint64_t epoch) {
        auto& d = destinations[epoch];
        if (!d) d = std::make_shared<const Destination>(Destination{std::string(node), epoch, inbox_subject(node, epoch)});
        return d;
    }
    std::shared_ptr<const Destination> destination(const Side& side) { return destination(side.node, side.epoch); }

    bool local(const Side& side) const { return side.node == self.node_ && side.epoch == self.epoch(); }

    static bool current(const KeyState& ks, const LocalMember& m) {
        const auto& side = ks.entry.side(m.role);
        return side && side->connection == m.connection && side->epoch == m.epoch;
    }

    /** After the entry changed: senders to remote partners made anew, sides no longer in it released. */
    void refresh(KeyState& ks, After& after) {
        for (auto& m : ks.members) {
            const auto& partner = ks.entry.side(other(m.role));
            if (partner && !local(*partner)) {
                if (m.to_side != *partner) {
                    m.to_peer = remote_sender(out, destination(*partner), partner->connection, m.connection,
                                              ks.revision);
                    m.to_side = *partner;
                }
            } else if (m.to_peer) {
                after.released.push_back(std::move(*m.to_peer));
                m.to_peer.reset();
                m.to_side.reset();
            }
            if (m.joined && m.own && !current(ks, m)) {
                after.released.push_back(std::move(*m.own));
                m.own.reset();
            }
        }
    }

    /** The sender a frame or notice for `side` takes from this node. */
    std::optional<PeerSender> sender_to(const KeyState& ks, const LocalMember* from, const Side& side) const {
        if (local(side)) {
            const LocalMember* to = ks.find(side.connection);
            return to && to->own ? to->own : std::nullopt;
        }
        return from ? from->to_peer : std::nullopt;
    }

    /** The entry learnt at `revision`, unless a newer one is known; true when it was taken. */
    bool apply(const Digest& digest, const Entry& entry, std::uint64_t revision, After& after) {
        const auto it = keys.find(digest);
        if (it == keys.end() || revision <= it->second.revision) return false;
        it->second.entry = entry;
        it->second.revision = revision;
        it->second.exact = true;
        refresh(it->second, after);
        return true;
    }

    void forget(KeyState& ks, std::uint64_t connection, After& after) {
        const auto it = std::find_if(ks.members.begin(), ks.members.end(),
                                     [&](const LocalMember& m) { return m.connection == connection; });
        if (it == ks.members.end()) return;
        if (it->own) after.released.push_back(std::move(*it->own));
        if (it->to_peer) after.released.push_back(std::move(*it->to_peer));
        ks.members.erase(it);
        by_connection.erase(connection);
    }

    void erase_if_unused(const Digest& digest) {
        const auto it = keys.find(digest);
        if (it != keys.end() && it->second.members.empty()) keys.erase(it);
    }

    /**
     * The partners that `gone` says are gone: this node's current sides
     * under each key are told, as a departure would tell them, and the
     * sides go from the local entry. Returns the keys touched.
     */
    template <class Gone>
    std::vector<session::RoutingKeyId> end_pairs(Gone gone, EndCause cause) {
        std::vector<session::RoutingKeyId> touched;
        After after;
        {
            const std::unique_lock lock(state_mutex);
            for (auto& [digest, ks] : keys) {
                const bool agent_gone = ks.entry.agent && gone(*ks.entry.agent);
                const bool app_gone = ks.entry.app && gone(*ks.entry.app);
                if (!agent_gone && !app_gone) continue;
                for (auto& m : ks.members) {
                    if (!m.joined || !m.own || !current(ks, m)) continue;
                    if ((m.role == Role::App && agent_gone) || (m.role == Role::Agent && app_gone)) {
                        after.notices.emplace_back(*m.own, session::departure_notice(other(m.role)));
                        ++after.ended;
                    }
                }
                if (agent_gone) ks.entry = Entry{};
                else ks.entry.app.reset();
                ks.exact = false;
                refresh(ks, after);
                touched.push_back(ks.id);
            }
        }
        self.metrics_->ended(cause).add(after.ended);
        after.run();
        return touched;
    }

    void node_gone(const std::string& node, std::uint64_t epoch, EndCause cause) {
        const auto touched = end_pairs([&](const Side& s) { return s.on(node, epoch); }, cause);
        {
            // What it had half sent gives its bytes back to the budget.
            const std::lock_guard lock(links_mutex);
            links.erase(epoch);
        }
        {
            const std::unique_lock lock(state_mutex);
            destinations.erase(epoch);
        }
        // Its entries count as absent already; the registry forgets them too.
        if (self.in_cluster())
            for (const auto& key : touched)
                jobs->post([this, key] { transition_and_announce(key, Change::drop_dead, Side{}); });
    }

    // ---- the registry ----

    struct Changed {
        Transition t;
        std::uint64_t revision;
    };

    /** An entry this node knows the registry holds at a revision: a change may start from it without a read. */
    struct Known {
        Entry entry;
        std::uint64_t revision;
    };

    std::optional<Changed> change(const session::RoutingKeyId& key, Change what, const Side& me,
                                  std::optional<Known> known = std::nullopt) {
        const std::string name = hex(key.digest());
        const auto started = Clock::now();
        auto& m = *self.metrics_;
        bool rebound = false;
        // A registry that went away under a connected node (a server restarted between two
        // heartbeats, a bucket deleted) is bound again once, then the change is tried again.
        auto rebind = [&] {
            if (rebound) return false;
            rebound = true;
            std::string error;
            return client->bind_bucket(error);
        };
        for (int attempt = 0; attempt <= MAX_CONFLICTS; ++attempt) {
            std::optional<KvRead> read;
            std::optional<Entry> stored;
            if (known) {
                // A wrong guess costs one conflict; a right one saves a round trip.
                read = KvRead{known->revision, std::nullopt};
                stored = known->entry;
                known.reset();
            } else {
                std::string error;
                read = client->kv_read(name, error);
                if (!read) {
                    m.registry(RegistryResult::error).inc();
                    LOG_WARN(Target::session, "Cluster registry read failed: {}", error);
                    if (rebind()) continue;
                    return std::nullopt;
                }
                if (read->value) stored = decode_entry(*read->value);
            }
            Transition t = transition(stored, what, me, [this](const Side& s) { return is_alive(s); });
            if (!t.write) {
                m.registry(RegistryResult::ok).inc();
                m.observe_registry(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
                return Changed{std::move(t), read->revision};
            }
            const KvWrite w = t.next ? client->kv_write(name, encode_entry(*t.next), read->revision)
                                     : client->kv_delete(name, read->revision);
            if (w.result == KvWrite::Result::conflict) {
                m.registry(RegistryResult::conflict).inc();
                continue;
            }
            if (w.result == KvWrite::Result::error) {
                m.registry(RegistryResult::error).inc();
                LOG_WARN(Target::session, "Cluster registry write failed: {}", w.error);
                if (rebind()) continue;
                return std::nullopt;
            }
            m.registry(RegistryResult::ok).inc();
            m.observe_registry(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
            return Changed{std::move(t), w.revision};
        }
        m.registry(RegistryResult::error).inc();
        LOG_WARN(Target::session, "Cluster registry entry kept changing under {} tries", MAX_CONFLICTS);
        return std::nullopt;
    }

    /** The other nodes in the entry before or after a write learn the entry at its revision. */
    void announce(const session::RoutingKeyId& key, const Changed& c) {
        if (!c.t.write) return;
        const Entry after = c.t.next.value_or(Entry{});
        std::set<std::pair<std::string, std::uint64_t>> nodes;
        for (const auto* side : {&c.t.live.agent, &c.t.live.app, &after.agent, &after.app})
            if (*side && !local(**side)) nodes.emplace((*side)->node, (*side)->epoch);
        if (nodes.empty()) return;
        std::string body(reinterpret_cast<const char*>(key.digest().data()), key.digest().size());
        body += encode_entry(after);
        for (const auto& [node, epoch] : nodes) {
            std::shared_ptr<const Destination> to;
            {
                const std::unique_lock lock(state_mutex);
                to = destination(Side{node, epoch, 0});
            }
            out->control({std::move(to), InboxKind::update, 0, 0, c.revision, body});
        }
    }

    /**
     * `told` (if any) learns first, once the registry has the change, so
     * that a client told of a departure finds the registry agreeing, and
     * before the announcement that releases its queue on its node.
     */
    void transition_and_announce(const session::RoutingKeyId& key, Change what, const Side& me,
                                 std::optional<Known> known = std::nullopt,
                                 std::optional<std::pair<PeerSender, std::string_view>> told = std::nullopt) {
        const auto changed = change(key, what, me, std::move(known));
        if (told) send_notice(told->first, PeerMessage::text(std::string(told->second)));
        if (!changed || !changed->t.write) return;
        announce(key, *changed);
        After after;
        {
            const std::unique_lock lock(state_mutex);
            apply(key.digest(), changed->t.next.value_or(Entry{}), changed->revision, after);
        }
        after.run();
    }

    // ---- registering ----

    /** Records a registering client locally; its registry transition runs on the pool. */
    std::uint64_t add_member(const session::RoutingKeyId& key, Role role, PeerSender own,
                             std::weak_ptr<session::Member> member) {
        const std::uint64_t connection = next_connection.fetch_add(1, std::memory_order_relaxed);
        const std::unique_lock lock(state_mutex);
        auto& ks = keys.try_emplace(key.digest(), key).first->second;
        ks.members.push_back(
            LocalMember{role, connection, self.epoch(), std::move(own), {}, {}, std::move(member), false, {}});
        by_connection[connection] = key.digest();
        return connection;
    }

    void drop_member(const session::RoutingKeyId& key, std::uint64_t connection) {
        After after;
        {
            const std::unique_lock lock(state_mutex);
            const auto it = keys.find(key.digest());
            if (it == keys.end()) return;
            forget(it->second, connection, after);
            erase_if_unused(key.digest());
        }
        after.run();
    }

    /**
     * The registration's transition is in: the member joins, the local
     * entry is the written one, and the outcome is the partner, as the
     * sender this node reaches it by.
     */
    std::optional<PeerSender> join_member(const session::RoutingKeyId& key, Role role, std::uint64_t connection,
                                          const Changed& c) {
        std::optional<PeerSender> partner;
        After after;
        {
            const std::unique_lock lock(state_mutex);
            const auto it = keys.find(key.digest());
            if (it == keys.end()) return partner;
            KeyState& ks = it->second;
            LocalMember* m = ks.find(connection);
            if (m) m->joined = true;
            // A newer entry may have come first and replaced this registration already: then
            // its queue is released now, as it would have been had the two come in order.
            if (!apply(key.digest(), c.t.next.value_or(Entry{}), c.revision, after)) refresh(ks, after);
            if (const auto& side = ks.entry.side(other(role)); side && m) partner = sender_to(ks, m, *side);
        }
        after.run();
        return partner;
    }

    /**
     * The App that `c` replaced, when it is on this node: a handle to its
     * queue, taken before the new entry releases its own. One on another
     * node is told here, before the entry that ends it there is announced,
     * so that its node still has its queue when the notices arrive.
     */
    std::optional<PeerSender> replaced_app(const session::RoutingKeyId& key, std::uint64_t connection,
                                           const Changed& c) {
        const auto& earlier = c.t.live.app;
        if (!earlier) return std::nullopt;
        if (!local(*earlier)) {
            std::shared_ptr<const Destination> to;
            {
                const std::unique_lock lock(state_mutex);
                to = destination(*earlier);
            }
            for (const std::string_view text : {session::SESSION_REPLACED_TEXT, session::PEER_GONE_TEXT})
                out->control({to, InboxKind::notice, earlier->connection, connection, c.revision, std::string(text)});
            LOG_INFO(Target::session, "Kicked previous App on cluster node {} for token {}... (session_replaced + peer_gone)",
                     earlier->node, ClientText{key.prefix()});
            return std::nullopt;
        }
        const std::shared_lock lock(state_mutex);
        const auto it = keys.find(key.digest());
        const LocalMember* was = it == keys.end() ? nullptr : it->second.find(earlier->connection);
        return was ? was->own : std::nullopt;
    }

    // ---- the inbox ----

    void on_inbox(std::string_view data) {
        self.metrics_->bytes_in.add(data.size());
        std::optional<std::pair<std::string, std::uint64_t>> left;
        {
            const std::lock_guard lock(links_mutex);
            BatchReader batch(data);
            while (const auto message = batch.next()) on_inbox_message(*message, left);
            if (batch.malformed()) self.metrics_->malformed.inc();
        }
        // Ended outside the links' lock, which ending a node takes itself.
        if (left) {
            LOG_INFO(Target::session, "Cluster node {} left — its pairs end", left->first);
            node_gone(left->first, left->second, EndCause::node);
        }
    }

    /** One inbox message; a node's goodbye is handed back in `left`, its last message. */
    void on_inbox_message(std::string_view data, std::optional<std::pair<std::string, std::uint64_t>>& left) {
        auto& m = *self.metrics_;
        m.messages_in.inc();
        const auto decoded = decode_inbox(data);
        if (!decoded || decoded->header.target_epoch != self.epoch()) {
            m.malformed.inc();
            return;
        }
        const InboxHeader& h = decoded->header;
        const std::string_view origin = h.origin_node;
        Link& link = links[h.origin_epoch];
        if (!link.joining) link.joining = std::make_unique<Reassembly>(options.budget);
        if (h.sequence != link.expected) {
            LOG_WARN(Target::session, "Messages from cluster node {} lost ({} expected, {} came) — its pairs end",
                     origin, link.expected, h.sequence);
            link.joining = std::make_unique<Reassembly>(options.budget);
            gap_with(origin, h.origin_epoch);
        }
        link.expected = h.sequence + 1;
        switch (h.kind) {
            case InboxKind::text:
            case InboxKind::binary: {
                auto step = link.joining->feed(h, decoded->body);
                if (step.kind == Reassembly::Step::Kind::malformed) m.malformed.inc();
                if (step.kind == Reassembly::Step::Kind::refused) refuse(origin, h, step.why);
                if (step.kind == Reassembly::Step::Kind::complete) deliver(origin, h, std::move(step.message));
                return;
            }
            case InboxKind::notice:
                if (auto to = own_sender(h.target))
                    send_notice(*to, PeerMessage::text(std::string(decoded->body)));
                return;
            case InboxKind::update: {
                Digest digest;
                std::memcpy(digest.data(), decoded->body.data(), digest.size());
                const auto entry = decode_entry(decoded->body.substr(digest.size()));
                if (!entry) {
                    m.malformed.inc();
                    return;
                }
                After after;
                {
                    const std::unique_lock lock(state_mutex);
                    apply(digest, *entry, h.revision, after);
                }
                after.run();
                return;
            }
            case InboxKind::refused: {
                m.refusals.inc();
                LOG_WARN(Target::session, "Peer queue on cluster node {} refused a message — dropping peer", origin);
                if (auto member = member_of(h.target)) member->post_refused(refused_outcome(decoded->body));
                return;
            }
            case InboxKind::bye: {
                const std::lock_guard lock(alive_mutex);
                const auto it = alive.find(origin);
                if (it != alive.end() && it->second.epoch == h.origin_epoch) alive.erase(it);
                left.emplace(origin, h.origin_epoch);
                return;
            }
        }
    }

    /** This node's client `connection`, if it is still registered; under the state's lock. */
    LocalMember* member_at(std::uint64_t connection) {
        const auto it = by_connection.find(connection);
        return it == by_connection.end() ? nullptr : keys.at(it->second).find(connection);
    }
    const LocalMember* member_at(std::uint64_t connection) const {
        return const_cast<Impl*>(this)->member_at(connection);
    }

    std::optional<PeerSender> own_sender(std::uint64_t connection) const {
        const std::shared_lock lock(state_mutex);
        const LocalMember* m = member_at(connection);
        return m ? m->own : std::nullopt;
    }

    std::shared_ptr<session::Member> member_of(std::uint64_t connection) const {
        const std::shared_lock lock(state_mutex);
        const LocalMember* m = member_at(connection);
        return m ? m->member.lock() : nullptr;
    }

    void deliver(std::string_view origin, const InboxHeader& h, PeerMessage message) {
        std::optional<PeerSender> to;
        {
            const std::shared_lock lock(state_mutex);
            const LocalMember* m = member_at(h.target);
            // Gone meanwhile: as a frame to a departed peer, dropped.
            if (!m || !m->own || m->refused == std::pair{h.origin_epoch, h.source}) return;
            to = m->own;
        }
        const Pushed pushed = try_send_to_peer(*to, std::move(message));
        if (!pushed && pushed.outcome != Pushed::Outcome::closed) refuse(origin, h, pushed.outcome);
    }

    /** The sender of `h` learns that its peer's queue refused it; one refusal per sender and queue. */
    void refuse(std::string_view origin, const InboxHeader& h, Pushed::Outcome why) {
        std::shared_ptr<const Destination> to;
        {
            const std::unique_lock lock(state_mutex);
            to = destination(origin, h.origin_epoch);
            if (LocalMember* m = member_at(h.target)) m->refused = std::pair{h.origin_epoch, h.source};
        }
        out->control({std::move(to), InboxKind::refused, h.source, h.target, h.revision, refused_body(why)});
    }

    /** Messages from `node` were lost: this node's sides paired with it go away, and their partners hear it. */
    void gap_with(std::string_view node, std::uint64_t epoch) {
        std::vector<std::shared_ptr<session::Member>> ending;
        {
            const std::shared_lock lock(state_mutex);
            for (const auto& [digest, ks] : keys)
                for (const auto& m : ks.members) {
                    const auto& partner = ks.entry.side(other(m.role));
                    if (m.joined && partner && partner->on(node, epoch))
                        if (auto member = m.member.lock()) ending.push_back(std::move(member));
                }
        }
        self.metrics_->ended(EndCause::gap).add(ending.size());
        for (auto& member : ending) member->post_go_away();
    }

    // ---- NATS lost and back ----

    void on_disconnected() {
        // Before the node has joined, the start's own patience applies; after it leaves, nothing does.
        if (!started.load(std::memory_order_acquire)) return;
        self.in_cluster_.store(false, std::memory_order_release);
        self.metrics_->nats_connected.set(0);
        LOG_WARN(Target::session, "Cluster: NATS connection lost — pairs across nodes end, new clients are refused");
        {
            const std::lock_guard lock(life_mutex);
            lost_at = Clock::now();
            sent_away = false;
            rejoin_at.reset();
        }
        out->close();
        const std::string node = self.node_;
        const std::uint64_t epoch = self.epoch();
        end_pairs([&](const Side& s) { return !s.on(node, epoch); }, EndCause::nats);
    }

    void on_reconnected() {
        if (!started.load(std::memory_order_acquire)) return;
        const std::uint64_t epoch = random_epoch();
        self.epoch_.store(epoch, std::memory_order_release);
        self.metrics_->nats_connected.set(1);
        std::optional<std::uint64_t> old;
        {
            const std::lock_guard lock(life_mutex);
            old = inbox_subscription;
            inbox_subscription.reset();
        }
        if (old) client->unsubscribe(*old);
        subscribe_inbox();
        out->open(epoch);
        send_away_members();
        {
            const std::lock_guard lock(life_mutex);
            lost_at.reset();
            rejoin_at = Clock::now() + LISTEN_BEFORE_JOINING;
        }
        client->publish(std::string(HEARTBEAT_SUBJECT), heartbeat(self.node_, epoch));
        LOG_INFO(Target::session, "Cluster: NATS connection back — rejoining as epoch {:016x}", epoch);
    }

    /** Every registered client goes (Close 1001): its registration belongs to an instance the others saw die. */
    void send_away_members() {
        std::vector<std::shared_ptr<session::Member>> away;
        {
            const std::shared_lock lock(state_mutex);
            for (const auto& [digest, ks] : keys)
                for (const auto& m : ks.members)
                    if (auto member = m.member.lock()) away.push_back(std::move(member));
        }
        for (auto& member : away) member->post_go_away();
        const std::lock_guard lock(life_mutex);
        sent_away = true;
    }

    void subscribe_inbox() {
        auto id = client->subscribe(inbox_subject(self.node_, self.epoch()),
                                    [this](std::string_view, std::string_view data) { on_inbox(data); });
        const std::lock_guard lock(life_mutex);
        inbox_subscription = id;
    }

    /** Back in the cluster once the registry is there: a restarted server may have to have it made again. */
    void rejoin() {
        std::string error;
        if (!client->bind_bucket(error)) {
            LOG_WARN(Target::session, "Cluster registry not available yet: {}", error);
            const std::lock_guard life(life_mutex);
            rejoin_at = Clock::now() + HEARTBEAT_PERIOD;
            return;
        }
        self.in_cluster_.store(true, std::memory_order_release);
        LOG_INFO(Target::session, "Cluster node {} (epoch {:016x}) joined through {}", self.node_, self.epoch(),
                 client->server());
    }

    // ---- the ticker: heartbeats, deaths, the loss's deadline, the rejoin, purges ----

    void tick_loop() {
        auto next_beat = Clock::now();
        auto next_purge = Clock::now() + PURGE_PERIOD;
        std::unique_lock lock(ticker_mutex);
        while (!stopping) {
            ticker_wake.wait_for(lock, std::chrono::milliseconds(100));
            if (stopping) return;
            lock.unlock();
            const auto now = Clock::now();
            if (now >= next_beat) {
                next_beat = now + HEARTBEAT_PERIOD;
                if (client->connected()) client->publish(std::string(HEARTBEAT_SUBJECT), heartbeat(self.node_, self.epoch()));
            }
            check_silent_nodes();
            bool send_away = false;
            bool rejoined = false;
            {
                const std::lock_guard life(life_mutex);
                if (lost_at && !sent_away && now - *lost_at >= KEEP_AFTER_NATS_LOSS) send_away = true;
                if (rejoin_at && now >= *rejoin_at) {
                    rejoin_at.reset();
                    rejoined = true;
                }
            }
            if (send_away) send_away_members();
            if (rejoined) rejoin();
            if (now >= next_purge) {
                next_purge = now + PURGE_PERIOD;
                jobs->post([this] { client->purge_deletes(DELETE_MARKER_AGE); });
            }
            lock.lock();
        }
    }
};

ClusterPairing::ClusterPairing(Options options)
    : node_(options.settings.node), impl_(std::make_unique<Impl>(*this, std::move(options))) {}

std::shared_ptr<ClusterPairing> ClusterPairing::join(Options options, std::string& error) {
    const auto settings = options.settings;
    std::shared_ptr<ClusterPairing> pairing(new ClusterPairing(std::move(options)));
    Impl& impl = *pairing->impl_;
    NatsError nats_error;
    NatsEvents events;
    events.disconnected = [&impl] { impl.on_disconnected(); };
    events.reconnected = [&impl] { impl.on_reconnected(); };
    impl.client = NatsClient::connect(settings.nats_url, BUCKET, settings.replicas, NATS_PATIENCE, std::move(events),
                                      nats_error);
    if (!impl.client) {
        error = std::move(nats_error.text);
        return nullptr;
    }
    pairing->epoch_.store(random_epoch());
    pairing->metrics_->nats_connected.set(1);
    pairing->metrics_->nodes_alive.set(1);
    impl.out = std::make_shared<Outbound>(*impl.client, pairing->node_, pairing->epoch(), impl.options.budget,
                                          *pairing->metrics_);
    impl.jobs = std::make_unique<JobPool>(REGISTRY_THREADS);
    impl.heartbeat_subscription = impl.client->subscribe(
        std::string(HEARTBEAT_SUBJECT), [&impl](std::string_view, std::string_view data) { impl.on_heartbeat(data); });
    impl.subscribe_inbox();
    if (!impl.heartbeat_subscription || !impl.inbox_subscription) {
        error = fmt::format("cannot subscribe at NATS {}", impl.client->server());
        return nullptr;
    }
    impl.ticker = std::thread([&impl] { impl.tick_loop(); });
    impl.started.store(true, std::memory_order_release);
    // Whatever the registry says of nodes not heard yet would count them dead.
    std::this_thread::sleep_for(LISTEN_BEFORE_JOINING);
    pairing->in_cluster_.store(true, std::memory_order_release);
    return pairing;
}

ClusterPairing::~ClusterPairing() {
    impl_->started.store(false, std::memory_order_release);
    {
        const std::lock_guard lock(impl_->ticker_mutex);
        impl_->stopping = true;
    }
    impl_->ticker_wake.notify_all();
    if (impl_->ticker.joinable()) impl_->ticker.join();
    // Inbound traffic first, so that nothing posts to the parts that go next.
    if (impl_->client) {
        const std::lock_guard lock(impl_->life_mutex);
        for (const auto& id : {impl_->inbox_subscription, impl_->heartbeat_subscription})
            if (id) impl_->client->unsubscribe(*id);
    }
    impl_->jobs.reset();
    impl_->out.reset();
    impl_->client.reset();
}

std::string ClusterPairing::server() const { return impl_->client->server(); }

namespace {
/** A registration's outcome when nothing was recorded: the reason the client is told. */
template <class Result>
Result refusal(std::string reason) {
    return Result(boost::system::in_place_error, std::move(reason));
}
}  // namespace

void ClusterPairing::register_agent(const session::RoutingKeyId& key, PeerSender own,
                                    std::weak_ptr<session::Member> member,
                                    std::function<void(session::AgentJoinResult)> done) {
    if (!in_cluster())
        return done(refusal<session::AgentJoinResult>(std::string(CLUSTER_UNAVAILABLE_REASON)));
    const std::uint64_t connection = impl_->add_member(key, Role::Agent, std::move(own), std::move(member));
    impl_->jobs->post([this, key, connection, epoch = epoch(), done = std::move(done)] {
        const auto changed = impl_->change(key, Change::register_agent, Side{node_, epoch, connection});
        if (!changed) {
            impl_->drop_member(key, connection);
            return done(refusal<session::AgentJoinResult>(std::string(CLUSTER_UNAVAILABLE_REASON)));
        }
        impl_->announce(key, *changed);
        if (changed->t.live.agent)
            LOG_WARN(Target::session, "Agent re-registered, replaced for token {}...", ClientText{key.prefix()});
        LOG_INFO(Target::session, "Agent registered: token {}...", ClientText{key.prefix()});
        done(session::AgentJoined{connection, impl_->join_member(key, Role::Agent, connection, *changed)});
    });
}

void ClusterPairing::connect_app(const session::RoutingKeyId& key, PeerSender own,
                                 std::weak_ptr<session::Member> member,
                                 std::function<void(session::AppJoinResult)> done) {
    if (!in_cluster())
        return done(refusal<session::AppJoinResult>(std::string(CLUSTER_UNAVAILABLE_REASON)));
    const std::uint64_t connection = impl_->add_member(key, Role::App, std::move(own), std::move(member));
    impl_->jobs->post([this, key, connection, epoch = epoch(), done = std::move(done)] {
        const auto changed = impl_->change(key, Change::connect_app, Side{node_, epoch, connection});
        if (!changed || changed->t.no_agent) {
            impl_->drop_member(key, connection);
            std::string reason =
                changed ? session::no_agent_reason(key) : std::string(CLUSTER_UNAVAILABLE_REASON);
            return done(refusal<session::AppJoinResult>(std::move(reason)));
        }
        auto replaced = impl_->replaced_app(key, connection, *changed);
        impl_->announce(key, *changed);
        if (changed->t.live.app)
            LOG_INFO(Target::session, "App replaced previous session for token {}...", ClientText{key.prefix()});
        else
            LOG_INFO(Target::session, "App matched to agent for token {}...", ClientText{key.prefix()});
        auto agent = impl_->join_member(key, Role::App, connection, *changed);
        if (!agent) {
            // The Agent went between the write and now: as an Agent leaving at once after the match.
            impl_->drop_member(key, connection);
            return done(refusal<session::AppJoinResult>(session::no_agent_reason(key)));
        }
        done(session::AppJoined{connection, std::move(*agent), std::move(replaced)});
    });
}

session::Departure ClusterPairing::leave(const session::RoutingKeyId& key, Role role, std::uint64_t connection_id) {
    session::Departure d;
    Impl::After after;
    std::optional<Side> me;
    std::optional<PeerSender> remote_notice;
    std::optional<Impl::Known> known;
    {
        const std::unique_lock lock(impl_->state_mutex);
        const auto it = impl_->keys.find(key.digest());
        if (it == impl_->keys.end()) return d;
        Impl::KeyState& ks = it->second;
        Impl::LocalMember* m = ks.find(connection_id);
        d.agent_before = ks.entry.agent.has_value();
        d.app_before = ks.entry.app.has_value();
        if (m) {
            d.was_current = Impl::current(ks, *m);
            if (d.was_current) {
                me = Side{node_, m->epoch, connection_id};
                if (ks.exact && ks.revision > 0) known = Impl::Known{ks.entry, ks.revision};
                // A partner on another node is told by the registry's change: after it is written, and
                // before it is announced to that node, where it releases the partner's queue.
                if (const auto& partner = ks.entry.side(other(role))) {
                    if (impl_->local(*partner)) d.notify = impl_->sender_to(ks, m, *partner);
                    else if (m->to_peer) remote_notice = m->to_peer;
                }
                if (role == Role::Agent) ks.entry = Entry{};
                else ks.entry.app.reset();
                ks.exact = false;
            }
            impl_->forget(ks, connection_id, after);
            impl_->refresh(ks, after);
        }
        d.agent_after = ks.entry.agent.has_value();
        d.app_after = ks.entry.app.has_value();
        impl_->erase_if_unused(key.digest());
    }
    after.run();
    std::optional<std::pair<PeerSender, std::string_view>> told;
    if (remote_notice) told.emplace(std::move(*remote_notice), session::departure_notice(role));
    if (me && in_cluster() && me->epoch == epoch())
        impl_->jobs->post([this, key, role, side = *me, known = std::move(known), told = std::move(told)] {
            impl_->transition_and_announce(key, role == Role::Agent ? Change::leave_agent : Change::leave_app, side,
                                           known, told);
        });
    else if (told)
        send_notice(told->first, PeerMessage::text(std::string(told->second)));
    return d;
}

std::optional<PeerSender> ClusterPairing::peer_of(const session::RoutingKeyId& key, Role role,
                                                  std::uint64_t connection_id) const {
    const std::shared_lock lock(impl_->state_mutex);
    const auto it = impl_->keys.find(key.digest());
    if (it == impl_->keys.end()) return std::nullopt;
    const auto& partner = it->second.entry.side(other(role));
    if (!partner) return std::nullopt;
    return impl_->sender_to(it->second, it->second.find(connection_id), *partner);
}

session::Listing ClusterPairing::listing(bool with_prefixes) const {
    session::Listing out;
    const std::shared_lock lock(impl_->state_mutex);
    for (const auto& [digest, ks] : impl_->keys)
        for (const auto& m : ks.members) {
            if (!m.joined || !Impl::current(ks, m)) continue;
            if (m.role == Role::App) {
                ++out.apps;
                continue;
            }
            ++out.agents;
            if (with_prefixes) out.agent_key_prefixes.emplace_back(ks.id.prefix());
        }
    return out;
}

void ClusterPairing::leave_cluster() {
    // The connection's end that follows is this node's own doing, not a loss.
    impl_->started.store(false, std::memory_order_release);
    if (!in_cluster()) return;
    std::vector<Side> alive;
    {
        const std::lock_guard lock(impl_->alive_mutex);
        for (const auto& [node, heard] : impl_->alive) alive.push_back(Side{node, heard.epoch, 0});
    }
    std::vector<std::shared_ptr<const Destination>> nodes;
    {
        const std::unique_lock state(impl_->state_mutex);
        for (const auto& side : alive) nodes.push_back(impl_->destination(side));
    }
    for (auto& to : nodes) impl_->out->control({std::move(to), InboxKind::bye, 0, 0, 0, {}});
    impl_->out->flush(std::chrono::seconds(2));
}

}  // namespace oskrel::cluster
