#pragma once
// Pairing within one process: the decisions are the session store's, taken
// under its lock, and every call completes before it returns.

#include "session/pairing.hpp"
#include "session/session_store.hpp"

#include <memory>

namespace oskrel::session {

/**
 * `Pairing` on the process's `LockedSessionStore`. Each call takes the
 * store's lock once (shared for `peer_of`, exclusive otherwise) and calls
 * `done` inline, after the lock is released. Nothing happens to a
 * connection later that its own calls do not see, so members go unused.
 */
class LocalPairing final : public Pairing {
public:
    explicit LocalPairing(std::shared_ptr<LockedSessionStore> store) noexcept : store_(std::move(store)) {}

    void register_agent(const RoutingKeyId& key, PeerSender own, std::weak_ptr<Member> member,
                        std::function<void(AgentJoinResult)> done) override;
    void connect_app(const RoutingKeyId& key, PeerSender own, std::weak_ptr<Member> member,
                     std::function<void(AppJoinResult)> done) override;
    Departure leave(const RoutingKeyId& key, Role role, std::uint64_t connection_id) override;
    std::optional<PeerSender> peer_of(const RoutingKeyId& key, Role role, std::uint64_t connection_id) const override;
    Listing listing(bool with_prefixes) const override;

    const std::shared_ptr<LockedSessionStore>& store() const noexcept { return store_; }

private:
    std::shared_ptr<LockedSessionStore> store_;
};

}  // namespace oskrel::session
