/*
 * Counts upgraded connections per client identity under one mutex. take normalizes the address,
 * checks the bound and returns a CountedConnection that holds the cap, the identity and that
 * identity's shared holdings. The handle's destructor or move assignment calls give_back, which
 * erases the entry once its count reaches zero.
 */
#include "signaling/connection_cap.hpp"

#include "signaling/client_ip.hpp"

namespace oskrel::signaling {
namespace net = boost::asio;

CountedConnection& CountedConnection::operator=(CountedConnection&& other) noexcept {
    if (this != &other) {
        // The place held before the assignment is returned first, so a reused handle never keeps
        // two places counted.
        if (cap_) cap_->give_back(address_);
        cap_ = std::exchange(other.cap_, nullptr);
        address_ = other.address_;
        holdings_ = std::move(other.holdings_);
    }
    return *this;
}

CountedConnection::~CountedConnection() {
    if (cap_) cap_->give_back(address_);
}

std::optional<CountedConnection> ConnectionCap::take(const net::ip::address& client) {
    const net::ip::address plain = unmap_ipv4(client);
    // A loopback client gets a handle with no cap: nothing is counted, nothing is given back, and
    // its holdings are null.
    if (is_loopback(plain)) return CountedConnection{};
    const net::ip::address address = client_identity(plain, ipv6_prefix_);
    const std::lock_guard lock(mutex_);
    Entry& entry = held_[address];
    // With a bound of 2, a third connection of the same identity is refused; a bound of 0 never
    // refuses.
    if (per_address_ != 0 && entry.connections >= per_address_) return std::nullopt;
    ++entry.connections;
    if (!entry.holdings) entry.holdings = std::make_shared<session::ClientHoldings>();
    return CountedConnection{shared_from_this(), address, entry.holdings};
}

std::size_t ConnectionCap::held(const net::ip::address& client) const {
    const std::lock_guard lock(mutex_);
    const auto it = held_.find(client_identity(unmap_ipv4(client), ipv6_prefix_));
    return it == held_.end() ? 0 : it->second.connections;
}

void ConnectionCap::give_back(const net::ip::address& address) noexcept {
    const std::lock_guard lock(mutex_);
    const auto it = held_.find(address);
    if (it != held_.end() && --it->second.connections == 0) held_.erase(it);
}

}  // namespace oskrel::signaling
