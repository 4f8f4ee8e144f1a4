#include "session/local_pairing.hpp"

namespace oskrel::session {

void LocalPairing::register_agent(const RoutingKeyId& key, PeerSender own, std::weak_ptr<Member>,
                                  std::function<void(AgentJoinResult)> done) {
    auto registered = store_->write([&](SessionStore& s) { return s.register_agent(key, std::move(own)); });
    done(AgentJoined{registered.connection_id, std::move(registered.app)});
}

void LocalPairing::connect_app(const RoutingKeyId& key, PeerSender own, std::weak_ptr<Member>,
                               std::function<void(AppJoinResult)> done) {
    auto connected = store_->write([&](SessionStore& s) { return s.connect_app(key, std::move(own)); });
    if (!connected) return done(AppJoinResult(boost::system::in_place_error, connected.error()));
    done(AppJoined{connected->connection_id, std::move(connected->agent), std::move(connected->replaced_app)});
}

Departure LocalPairing::leave(const RoutingKeyId& key, Role role, std::uint64_t connection_id) {
    return store_->write([&](SessionStore& s) {
        Departure departure;
        departure.agent_before = s.has_agent(key);
        departure.app_before = s.has_app(key);
        departure.was_current = s.is_current(key, role, connection_id);
        if (departure.was_current) departure.notify = s.peer_sender(key, role);
        if (role == Role::Agent) s.remove_agent(key, connection_id);
        else s.remove_app(key, connection_id);
        departure.agent_after = s.has_agent(key);
        departure.app_after = s.has_app(key);
        return departure;
    });
}

std::optional<PeerSender> LocalPairing::peer_of(const RoutingKeyId& key, Role role, std::uint64_t) const {
    return store_->read([&](const SessionStore& s) { return s.peer_sender(key, role); });
}

// Under one read lock, released before any formatting. Without the
// prefixes the lock is held for two loads, however many Agents there are.
Listing LocalPairing::listing(bool with_prefixes) const {
    return store_->read([with_prefixes](const SessionStore& s) {
        return Listing{s.agent_count(), s.app_count(),
                       with_prefixes ? s.agent_key_prefixes() : std::vector<std::string>{}};
    });
}

}  // namespace oskrel::session
