#pragma once
// The per-connection task: from an accepted TCP socket to an open WebSocket
// with a known client IP.

#include "base/metrics.hpp"
#include "session/session_store.hpp"
#include "signaling/rate_limiter.hpp"
#include "signaling/settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace oskrel::signaling {

/** The shared objects every connection task holds a handle of, and its fixed settings. */
struct Services {
    std::shared_ptr<MetricsRegistry> metrics;
    std::shared_ptr<session::LockedSessionStore> store{};
    std::shared_ptr<RateLimiter> limiter{};
    std::shared_ptr<boost::asio::ssl::context> tls{};  // set when connections are TLS
    ForwardTimings forward{};
    session::QueueBudget queue_budget{};  // byte limits of every connection's queue
};

/**
 * Runs one connection from accept to close: the TLS handshake when
 * `services.tls` is set, the WebSocket upgrade (client
 * IP from the socket or, for a loopback peer, from proxy headers), then
 * the signaling exchange. Failures are logged here and never propagate.
 * Runs entirely on the socket's own io_context.
 */
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket,
                                               boost::asio::ip::tcp::endpoint peer, Services services);

}  // namespace oskrel::signaling
