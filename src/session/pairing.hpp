#pragma once
// The one place where pairing is decided: connections ask it to register an
// Agent, to connect an App, whom a frame goes to, and what their leaving
// means; it answers in domain words. The local implementation is the
// process's session store; another may keep the registry elsewhere and
// reach peers in other processes.

#include "session/peer_queue.hpp"
#include "session/role.hpp"
#include "session/routing_key.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oskrel::session {

/** What registering an Agent gave it. */
struct AgentJoined {
    std::uint64_t connection_id;
    /** The App registered under the key, if any: the Agent is matched at once. */
    std::optional<PeerSender> app;
};

/** An Agent's registration: joined, or the reason it is refused ("cluster unavailable, try again later"). */
using AgentJoinResult = boost::system::result<AgentJoined, std::string>;

/** What connecting an App gave it when its key has an Agent. */
struct AppJoined {
    std::uint64_t connection_id;
    PeerSender agent;
    /** The App it replaced, which the caller tells (`session_replaced`, then `peer_gone`). */
    std::optional<PeerSender> replaced_app;
};

/** The reason an App is refused with when its key has no Agent: "no agent for token <prefix>...". */
inline std::string no_agent_reason(const RoutingKeyId& key) {
    return "no agent for token " + std::string(key.prefix()) + "...";
}

/** An App's connect: joined, or the reason it is refused (`no_agent_reason`). */
using AppJoinResult = boost::system::result<AppJoined, std::string>;

/** What a connection's leaving decided, and what the clean-up line reports. */
struct Departure {
    /** Whether its own role's entry under the key was still this connection's. */
    bool was_current = false;
    /**
     * The other side to tell that it left: there was one, and this side was
     * current. A side in another process the pairing layer tells itself.
     */
    std::optional<PeerSender> notify;
    // Whether the key had an Agent and an App entry before and after.
    bool agent_before = false;
    bool app_before = false;
    bool agent_after = false;
    bool app_after = false;
};

/** Who this process has registered: counts and, when asked for, the Agents' key prefixes. */
struct Listing {
    std::size_t agents = 0;
    std::size_t apps = 0;
    std::vector<std::string> agent_key_prefixes;
};

/**
 * What a pairing layer that reaches other processes needs of a registered
 * connection: things that happen to it later, elsewhere. Called from any
 * thread; an implementation only posts to its own.
 */
class Member {
public:
    /** A frame it pushed was refused where its peer is: it ends as a refusal here would end it. */
    virtual void post_refused(Pushed::Outcome outcome) = 0;
    /** The pairing can no longer serve it: what is queued goes out, then Close 1001. */
    virtual void post_go_away() = 0;

protected:
    ~Member() = default;
};

/**
 * The pairing decisions, as connections need them. Thread rules: every
 * member may be called from any thread. `register_agent` and `connect_app`
 * hand their outcome to `done`, which an implementation may call inline
 * (before returning) or later from another thread: a caller that cares
 * about its thread moves the outcome there itself. `leave` and `peer_of`
 * answer at once; `peer_of` is asked for every relayed frame, so it must
 * neither allocate nor wait.
 */
class Pairing {
public:
    virtual ~Pairing() = default;

    /**
     * Records the Agent of `key` (its queue's sender `own`; `member`, held
     * weakly, for what happens to it later), replacing an earlier Agent of
     * the key, which is told nothing; an App registered under the key stays
     * and is the new Agent's peer. Refused only when the pairing cannot
     * decide now (another process's registry is out of reach).
     */
    virtual void register_agent(const RoutingKeyId& key, PeerSender own, std::weak_ptr<Member> member,
                                std::function<void(AgentJoinResult)> done) = 0;

    /**
     * Records the App of `key` when the key has an Agent, replacing an
     * earlier App; without an Agent nothing is recorded and the outcome is
     * the refusal's reason.
     */
    virtual void connect_app(const RoutingKeyId& key, PeerSender own, std::weak_ptr<Member> member,
                             std::function<void(AppJoinResult)> done) = 0;

    /**
     * The connection `connection_id` of `role` under `key` leaves: its
     * entry goes if it is still its own (an Agent's with the key's App
     * entry), and the answer says whom to tell. One decision, not a
     * sequence a concurrent registration could interleave with.
     */
    virtual Departure leave(const RoutingKeyId& key, Role role, std::uint64_t connection_id) = 0;

    /**
     * Where a frame from connection `connection_id` of `role` under `key`
     * goes now: the other role's registered side, if any. The sender may
     * be one made for that connection, so that a refusal elsewhere finds it.
     */
    virtual std::optional<PeerSender> peer_of(const RoutingKeyId& key, Role role,
                                              std::uint64_t connection_id) const = 0;

    /** The clients registered in this process, for the health page. */
    virtual Listing listing(bool with_prefixes) const = 0;
};

}  // namespace oskrel::session
