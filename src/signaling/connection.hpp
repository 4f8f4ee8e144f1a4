#pragma once
// The per-connection work: from an accepted TCP socket through the TLS
// handshake and the WebSocket upgrade to the signaling exchange and the end
// of the connection.

#include "base/metrics.hpp"
#include "session/peer_queue.hpp"
#include "session/session_store.hpp"
#include "signaling/rate_limiter.hpp"
#include "signaling/settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

namespace oskrel::signaling {

class Connection;

/**
 * Every open WebSocket connection of the process, so that a shutdown can
 * reach them all. Connections join and leave on their own threads; the
 * shutdown walks the list from any thread and posts to each connection's
 * own executor.
 */
class ConnectionRegistry {
public:
    /** Tells every connection to go away, and every one that opens from now on. */
    void go_away_all();
    bool closing() const;

private:
    friend class Connection;
    /** False when the process is closing: the newcomer must go away at once. */
    bool add(Connection& connection);
    void remove(Connection& connection) noexcept;

    mutable std::mutex mutex_;
    Connection* head_ = nullptr;
    bool closing_ = false;
};

/** The shared objects every connection holds a handle of, and its fixed settings. */
struct Services {
    std::shared_ptr<MetricsRegistry> metrics;
    std::shared_ptr<session::LockedSessionStore> store{};
    std::shared_ptr<RateLimiter> limiter{};
    std::shared_ptr<ConnectionRegistry> connections = std::make_shared<ConnectionRegistry>();
    ForwardTimings forward{};
    session::QueueBudget queue_budget{};  // byte limits of every connection's queue
};

/** Holds one count of `relay_open_connections` for as long as the connection lives. */
class OpenConnection {
public:
    explicit OpenConnection(std::shared_ptr<MetricsRegistry> metrics) noexcept : metrics_(std::move(metrics)) {
        metrics_->relay_open_connections.inc();
    }
    OpenConnection(OpenConnection&&) noexcept = default;
    OpenConnection& operator=(OpenConnection&&) = delete;
    ~OpenConnection() {
        if (metrics_) metrics_->relay_open_connections.dec();
    }

private:
    std::shared_ptr<MetricsRegistry> metrics_;
};

/**
 * Runs one connection from accept to close: the TLS handshake when `tls`
 * is set, the WebSocket upgrade (client IP from the socket or, for a
 * loopback peer, from proxy headers), then hands the connection to the
 * signaling exchange, which runs on without a coroutine. Failures are
 * logged and never propagate. Runs entirely on the socket's own io_context.
 */
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket,
                                               boost::asio::ip::tcp::endpoint peer,
                                               std::shared_ptr<const Services> services,
                                               std::shared_ptr<boost::asio::ssl::context> tls,
                                               OpenConnection open);

}  // namespace oskrel::signaling
