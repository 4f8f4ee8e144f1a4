/*
 * Keeps one Agent entry and one App entry per routing key in two hash maps, each stamped with a
 * connection id drawn from one shared counter. Because of that stamp, a remove or `is_current`
 * call from a connection that has since been replaced can be told apart from the registration that
 * replaced it. `register_agent` and `connect_app` add or replace entries. The remove calls act
 * only while the stamped id still matches, and the lookups hand out further copies of the stored
 * senders. The writer-preferring lock is a pthread rwlock of the writer-preferring kind, and its
 * failures are raised as `std::system_error`.
 */
#include "session/session_store.hpp"

#include "base/escape.hpp"
#include "base/logging.hpp"
#include "session/pairing.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace oskrel::session {
using log::Target;

// The stored counter is never 0, so `take_connection_id` never returns 0 either.
SessionStore::SessionStore(std::uint64_t next_connection_id) noexcept
    : next_connection_id_(next_connection_id == 0 ? 1 : next_connection_id) {}

std::uint64_t SessionStore::take_connection_id() noexcept {
    const std::uint64_t id = next_connection_id_;
    // After the largest value the counter goes back to 1 and skips 0: with next_connection_id_ at
    // 2^64-1 that id is returned and the next call returns 1.
    next_connection_id_ = id == std::numeric_limits<std::uint64_t>::max() ? 1 : id + 1;
    return id;
}

AgentRegistration SessionStore::register_agent(const RoutingKeyId& key, PeerSender sender) {
    SessionEntry entry{std::move(sender), take_connection_id()};
    const std::uint64_t id = entry.connection_id;
    // try_emplace leaves `entry` untouched when the key is already there.
    auto [agent, inserted] = agents_.try_emplace(key, std::move(entry));
    const ClientText prefix{key.prefix()};
    // On replacement the old Agent's id goes away with its entry, so a later `remove_agent`
    // carrying that old id is skipped.
    if (!inserted) {
        // Held until after the warning: releasing it may close the old Agent's
        // queue, and its handler's own line should follow this one.
        SessionEntry replaced = std::exchange(agent->second, std::move(entry));
        LOG_WARN(Target::session, "Agent re-registered, replaced for token {}...", prefix);
    }
    LOG_INFO(Target::session, "Agent registered: token {}...", prefix);

    // The App entry is only read here; the returned optional holds a copy of its sender, and the
    // entry keeps its own.
    const auto app = apps_.find(key);
    if (app == apps_.end())
        return {std::nullopt, id};
    return {app->second.sender, id};
}

AppConnectResult SessionStore::connect_app(const RoutingKeyId& key, PeerSender sender) {
    // The id is taken only after the Agent lookup succeeds, so a refused App uses up no id; its
    // `sender` is released when this call returns.
    const auto agent = agents_.find(key);
    // The reason goes to the client as JSON, where error_reply escapes it.
    if (agent == agents_.end())
        return {boost::system::in_place_error, no_agent_reason(key)};

    // A copy is made so the caller gets its own handle to the Agent's queue; the Agent's entry
    // keeps its own.
    PeerSender agent_sender = agent->second.sender;
    SessionEntry entry{std::move(sender), take_connection_id()};
    const std::uint64_t id = entry.connection_id;
    auto [app, inserted] = apps_.try_emplace(key, std::move(entry));
    std::optional<PeerSender> replaced_app;
    if (inserted) {
        LOG_INFO(Target::session, "App matched to agent for token {}...", ClientText{key.prefix()});
    } else {
        // The old App's id is dropped with its entry, so that App's own later `remove_app` finds a
        // different id and changes nothing.
        replaced_app = std::exchange(app->second, std::move(entry)).sender;
        LOG_INFO(Target::session, "App replaced previous session for token {}...",
                 ClientText{key.prefix()});
    }
    return AppConnection{std::move(agent_sender), std::move(replaced_app), id};
}

void SessionStore::remove_agent(const RoutingKeyId& key, std::uint64_t connection_id) {
    const auto agent = agents_.find(key);
    // A missing entry and an entry with another id are treated alike: both mean this caller's
    // registration is already gone.
    if (agent == agents_.end() || agent->second.connection_id != connection_id) {
        LOG_DEBUG(Target::session, "Skipping agent remove for token {}... (already replaced)",
                  ClientText{key.prefix()});
        return;
    }
    agents_.erase(agent);
    // The App has been told its Agent left; a later Agent under the key must
    // wait for a new App rather than pair with this one.
    if (const auto app = apps_.find(key); app != apps_.end())
        apps_.erase(app);
}

void SessionStore::remove_app(const RoutingKeyId& key, std::uint64_t connection_id) {
    const auto app = apps_.find(key);
    if (app == apps_.end() || app->second.connection_id != connection_id) {
        LOG_DEBUG(Target::session, "Skipping app remove for token {}... (already replaced)",
                  ClientText{key.prefix()});
        return;
    }
    apps_.erase(app);
}

std::optional<PeerSender> SessionStore::peer_sender(const RoutingKeyId& key, Role role) const noexcept {
    // Each role looks in the other role's map: Role::Agent reads apps_, and Role::App reads
    // agents_.
    const EntryMap& peers = role == Role::Agent ? apps_ : agents_;
    const auto peer = peers.find(key);
    if (peer == peers.end())
        return std::nullopt;
    return peer->second.sender;
}

bool SessionStore::is_current(const RoutingKeyId& key, Role role, std::uint64_t connection_id) const noexcept {
    // Unlike `peer_sender`, this looks in the caller's own map, so it checks only whether the
    // caller itself is still registered.
    const EntryMap& own = role == Role::Agent ? agents_ : apps_;
    const auto entry = own.find(key);
    return entry != own.end() && entry->second.connection_id == connection_id;
}

bool SessionStore::has_agent(const RoutingKeyId& key) const noexcept {
    return agents_.contains(key);
}

bool SessionStore::has_app(const RoutingKeyId& key) const noexcept {
    return apps_.contains(key);
}

std::vector<std::string> SessionStore::agent_key_prefixes() const {
    std::vector<std::string> prefixes;
    prefixes.reserve(agents_.size());
    for (const auto& [key, entry] : agents_)
        prefixes.emplace_back(key.prefix());
    return prefixes;
}

namespace {

[[noreturn]] void throw_rwlock_error(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

WriterPreferringMutex::WriterPreferringMutex() {
    pthread_rwlockattr_t attr;
    if (const int error = pthread_rwlockattr_init(&attr); error != 0)
        throw_rwlock_error(error, "pthread_rwlockattr_init");
    int error = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (error == 0)
        error = pthread_rwlock_init(&rwlock_, &attr);
    // The attribute object is destroyed whether or not the lock was created, before either error
    // is thrown.
    pthread_rwlockattr_destroy(&attr);
    if (error != 0)
        throw_rwlock_error(error, "pthread_rwlock_init");
}

WriterPreferringMutex::~WriterPreferringMutex() {
    pthread_rwlock_destroy(&rwlock_);
}

void WriterPreferringMutex::lock() {
    if (const int error = pthread_rwlock_wrlock(&rwlock_); error != 0)
        throw_rwlock_error(error, "pthread_rwlock_wrlock");
}

// Every non-zero result, whether busy or another failure, is reported as false.
bool WriterPreferringMutex::try_lock() noexcept {
    return pthread_rwlock_trywrlock(&rwlock_) == 0;
}

void WriterPreferringMutex::unlock() noexcept {
    // The same pthread call releases both exclusive and shared ownership, so `unlock_shared` is
    // identical.
    pthread_rwlock_unlock(&rwlock_);
}

void WriterPreferringMutex::lock_shared() {
    int error;
    // EAGAIN means the reader count is at its limit; it clears as readers leave.
    do {
        error = pthread_rwlock_rdlock(&rwlock_);
    } while (error == EAGAIN);
    // Any error other than EAGAIN ends the wait and is thrown.
    if (error != 0)
        throw_rwlock_error(error, "pthread_rwlock_rdlock");
}

bool WriterPreferringMutex::try_lock_shared() noexcept {
    return pthread_rwlock_tryrdlock(&rwlock_) == 0;
}

void WriterPreferringMutex::unlock_shared() noexcept {
    pthread_rwlock_unlock(&rwlock_);
}

}  // namespace oskrel::session
