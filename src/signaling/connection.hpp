#pragma once
// The per-connection work after the upgrade: the signaling exchange, the
// relaying and the end of the connection; and what every connection
// shares.

#include "base/metrics.hpp"
#include "session/peer_queue.hpp"
#include "session/session_store.hpp"
#include "signaling/intake_gate.hpp"
#include "signaling/line_budget.hpp"
#include "signaling/rate_limiter.hpp"
#include "signaling/settings.hpp"
#include "websocket/transport.hpp"

#include <boost/asio/ip/address.hpp>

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
    ClientTimeouts timeouts{};
    session::QueueBudget queue_budget{};  // byte limits of every connection's queue
    std::shared_ptr<LineBudget> lines = std::make_shared<LineBudget>();
    std::shared_ptr<IntakeGate> intake = std::make_shared<IntakeGate>(IntakeGate::Limits{});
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
 * Starts the signaling exchange of a connection whose upgrade is done; it
 * runs on, without a coroutine, on the transport socket's own io_context
 * until the connection closes. `client_ip` is what the connection is
 * attributed to (rate limit, client-line budget); `peer` names it in the log.
 */
void start_connection(ws::Transport transport, std::string peer, std::shared_ptr<const Services> services,
                      OpenConnection open, const boost::asio::ip::address& client_ip);

}  // namespace oskrel::signaling
