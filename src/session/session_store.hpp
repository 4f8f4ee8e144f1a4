#pragma once
// Who is connected under which routing key: at most one Agent and one App
// per key, the replacement rules between registrations, and the lock that
// every connection shares it through.

#include "session/peer_queue.hpp"
#include "session/role.hpp"
#include "session/routing_key.hpp"

#include <boost/system/result.hpp>

#include <pthread.h>

#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace oskrel::session {

/** One registered client: the handle to its own queue and the id of its registration. */
struct SessionEntry {
    PeerSender sender;
    std::uint64_t connection_id;
};

/**
 * What `register_agent` gives the new Agent: the App registered under the
 * key, if any, as its peer (a further handle; the App's entry keeps its
 * own), and the Agent's connection id.
 */
struct AgentRegistration {
    std::optional<PeerSender> app;
    std::uint64_t connection_id;
};

/**
 * What a successful `connect_app` gives the new App: a further handle to the
 * Agent's queue, the handle of the App it replaced (now the caller's only
 * one, so releasing it may close that App's queue), and the App's
 * connection id.
 */
struct AppConnection {
    PeerSender agent;
    std::optional<PeerSender> replaced_app;
    std::uint64_t connection_id;
};

/**
 * `connect_app`'s outcome: the connection, or the reason text sent to the
 * App ("no agent for token <prefix>..."). Read it with `has_value()`, `*`,
 * `->` and `error()`; `value()` does not compile for a text error.
 */
using AppConnectResult = boost::system::result<AppConnection, std::string>;

/**
 * The registered Agents and Apps by routing key, held as `RoutingKeyId`s:
 * keys compare as exact bytes, and no operation's cost depends on the
 * key's length. An App entry only exists under a key that has an Agent entry.
 * The store owns each entry's `PeerSender`: removing or replacing an entry
 * releases it, which closes the queue once no other handle remains.
 *
 * Not thread-safe by itself; the process shares it only inside a
 * `LockedSessionStore`. Operations never wait and do no I/O beyond their
 * log lines (target session).
 */
class SessionStore {
public:
    /** An empty store whose first registration gets connection id 1. */
    SessionStore() = default;
    /**
     * An empty store whose first registration gets `next_connection_id`
     * (0 is taken as 1, since 0 is never handed out). For tests that need
     * the counter near its end.
     */
    explicit SessionStore(std::uint64_t next_connection_id) noexcept;

    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    /**
     * Records `sender` as the Agent of `key` under a new connection id,
     * replacing (and releasing) an earlier Agent of the key, which is told
     * nothing. An App registered under the key stays registered under its
     * own id, so the new Agent and that App relay in both directions; a
     * further handle to it is returned as the new Agent's peer.
     */
    AgentRegistration register_agent(const RoutingKeyId& key, PeerSender sender);

    /**
     * Records `sender` as the App of `key` under a new connection id, when
     * the key has an Agent; an earlier App of the key is replaced and its
     * handle handed to the caller. Without an Agent nothing is stored, no id
     * is taken, `sender` is released and the result is the reason text.
     */
    AppConnectResult connect_app(const RoutingKeyId& key, PeerSender sender);

    /**
     * Removes the Agent of `key` and with it the key's App (whatever its
     * id), but only when the Agent entry still carries `connection_id`;
     * otherwise logs that it skipped and changes nothing.
     */
    void remove_agent(const RoutingKeyId& key, std::uint64_t connection_id);

    /**
     * Removes the App of `key` when its entry still carries
     * `connection_id`; otherwise logs that it skipped and changes nothing.
     */
    void remove_app(const RoutingKeyId& key, std::uint64_t connection_id);

    /**
     * A further handle to the peer of the caller's role under `key`: the
     * App for an Agent, the Agent for an App. Allocates nothing.
     */
    std::optional<PeerSender> peer_sender(const RoutingKeyId& key, Role role) const noexcept;

    /** Whether the caller's own role entry under `key` still carries `connection_id`. */
    bool is_current(const RoutingKeyId& key, Role role, std::uint64_t connection_id) const noexcept;

    /** Whether `key` has an Agent entry. */
    bool has_agent(const RoutingKeyId& key) const noexcept;
    /** Whether `key` has an App entry. */
    bool has_app(const RoutingKeyId& key) const noexcept;

    /** The number of Agent entries. */
    std::size_t agent_count() const noexcept { return agents_.size(); }
    /** The number of App entries. */
    std::size_t app_count() const noexcept { return apps_.size(); }

    /**
     * The key prefix of every Agent entry, in no particular order; keys that
     * share their prefix give equal strings.
     */
    std::vector<std::string> agent_key_prefixes() const;

private:
    using EntryMap = std::unordered_map<RoutingKeyId, SessionEntry, RoutingKeyIdHash>;

    std::uint64_t take_connection_id() noexcept;

    EntryMap agents_;
    EntryMap apps_;
    std::uint64_t next_connection_id_ = 1;
};

/**
 * A readers–writer lock on which a waiting writer holds back readers that
 * arrive after it, so a steady stream of readers cannot starve writers
 * (the default glibc lock, behind `std::shared_mutex`, lets them). Meets the
 * SharedMutex requirements. Not recursive in either mode: a thread that
 * holds it must not take it again, not even for reading, or it deadlocks as
 * soon as a writer waits.
 */
class WriterPreferringMutex {
public:
    /** Throws `std::system_error` when the system cannot provide the lock. */
    WriterPreferringMutex();
    ~WriterPreferringMutex();
    WriterPreferringMutex(const WriterPreferringMutex&) = delete;
    WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

    /** Exclusive ownership; blocks the thread until granted. */
    void lock();
    bool try_lock() noexcept;
    /** Must be called on the thread that locked. */
    void unlock() noexcept;

    /** Shared ownership; blocks the thread while a writer holds or waits. */
    void lock_shared();
    bool try_lock_shared() noexcept;
    /** Must be called on the thread that locked. */
    void unlock_shared() noexcept;

private:
    pthread_rwlock_t rwlock_;
};

namespace detail {
/** A callable result that makes its callable a coroutine (e.g. `net::awaitable`). */
template <class R>
concept CoroutineResult = requires { typename std::coroutine_traits<R>::promise_type; };
}  // namespace detail

/**
 * The process's one `SessionStore` with its lock. The store is reachable
 * only inside a callback that runs with the lock held, and the lock is
 * released when the callback returns or throws; the callback's result is
 * returned by value.
 *
 * Rules for callbacks, because the lock blocks the thread and must be
 * released on the thread that took it:
 * - never `co_await` inside, and never pass a coroutine (refused at compile
 *   time when its result type says so);
 * - never do I/O or wait on anything inside (pushing into a queue with
 *   `try_send_to_peer` is fine: it never waits);
 * - never call `read` or `write` of the same store again (not recursive);
 * - never let a reference or pointer into the store escape.
 * All members may be called from any thread.
 */
class LockedSessionStore {
public:
    /** Runs `f(const SessionStore&)` under the shared lock; readers run side by side. */
    template <class F>
        requires std::invocable<F, const SessionStore&>
    auto read(F&& f) const {
        static_assert(!detail::CoroutineResult<std::invoke_result_t<F, const SessionStore&>>,
                      "the lock cannot be held across a suspension");
        const std::shared_lock lock(mutex_);
        return std::invoke(std::forward<F>(f), std::as_const(store_));
    }

    /** Runs `f(SessionStore&)` under the exclusive lock. */
    template <class F>
        requires std::invocable<F, SessionStore&>
    auto write(F&& f) {
        static_assert(!detail::CoroutineResult<std::invoke_result_t<F, SessionStore&>>,
                      "the lock cannot be held across a suspension");
        const std::unique_lock lock(mutex_);
        return std::invoke(std::forward<F>(f), store_);
    }

private:
    mutable WriterPreferringMutex mutex_;
    SessionStore store_;
};

}  // namespace oskrel::session
