#pragma once
// A bound on the upgraded connections one client address holds at once,
// after nginx's limit_conn. The rate limiter counts only new connections
// per window, so without it one address could keep collecting waiting
// Agents (or refusals still lingering) until the descriptors run out.

#include "session/peer_queue.hpp"

#include "signaling/client_ip.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace oskrel::signaling {

/** Upgraded connections one client address may hold at once unless configured: far beyond one household's devices. */
inline constexpr std::size_t DEFAULT_MAX_CONNECTIONS_PER_IP = 128;

class ConnectionCap;

/**
 * One counted connection; gives its place back when destroyed. Movable,
 * not copyable. It also carries what its client address holds of the
 * queue budget, shared by all that address's connections.
 */
class CountedConnection {
public:
    CountedConnection() = default;
    CountedConnection(CountedConnection&& other) noexcept
        : cap_(std::exchange(other.cap_, nullptr)), address_(other.address_), holdings_(std::move(other.holdings_)) {}
    CountedConnection& operator=(CountedConnection&& other) noexcept;
    CountedConnection(const CountedConnection&) = delete;
    CountedConnection& operator=(const CountedConnection&) = delete;
    ~CountedConnection();

    /** The client address's share of the queue budget; null for a client not counted apart. */
    const std::shared_ptr<session::ClientHoldings>& holdings() const noexcept { return holdings_; }

private:
    friend class ConnectionCap;
    CountedConnection(std::shared_ptr<ConnectionCap> cap, boost::asio::ip::address address,
                      std::shared_ptr<session::ClientHoldings> holdings) noexcept
        : cap_(std::move(cap)), address_(address), holdings_(std::move(holdings)) {}
    std::shared_ptr<ConnectionCap> cap_;
    boost::asio::ip::address address_;
    std::shared_ptr<session::ClientHoldings> holdings_;
};

/**
 * Counts upgraded connections per client (an address, or an IPv6 network), from the moment the
 * upgrade is accepted until the connection is gone, lingering included,
 * and gives the connections of one address one `ClientHoldings`.
 * A loopback client address is a local proxy that named no client: like
 * the intake's per-address bound, it is not counted apart (its clients are
 * bounded by the relay's totals). All members may be called from any
 * thread; one short lock per call.
 */
class ConnectionCap : public std::enable_shared_from_this<ConnectionCap> {
public:
    /**
     * `per_address` 0: no bound (the connections are still counted, for
     * their holdings). An IPv6 client counts as its network of
     * `ipv6_prefix` bits (`client_identity`), as it does for the other bounds.
     */
    explicit ConnectionCap(std::size_t per_address, unsigned ipv6_prefix = IPV6_CLIENT_PREFIX)
        : per_address_(per_address), ipv6_prefix_(ipv6_prefix) {}

    /**
     * A place for one more connection of `client`, or nullopt when it
     * already holds `per_address`.
     */
    std::optional<CountedConnection> take(const boost::asio::ip::address& client);
    /** The connections `client` holds now. */
    std::size_t held(const boost::asio::ip::address& client) const;
    std::size_t per_address() const noexcept { return per_address_; }

private:
    friend class CountedConnection;
    void give_back(const boost::asio::ip::address& address) noexcept;

    struct Entry {
        std::size_t connections = 0;
        std::shared_ptr<session::ClientHoldings> holdings;
    };

    const std::size_t per_address_;
    const unsigned ipv6_prefix_;
    mutable std::mutex mutex_;
    std::unordered_map<boost::asio::ip::address, Entry> held_;
};

}  // namespace oskrel::signaling
