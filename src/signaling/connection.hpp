#pragma once
// The per-connection task: from an accepted TCP socket to an open WebSocket
// with a known client IP.

#include "main/metrics.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace oskrel::signaling {

/** The shared objects every connection task holds a handle of. */
struct Services {
    std::shared_ptr<MetricsRegistry> metrics;
};

/**
 * Runs one connection from accept to close: the WebSocket upgrade (client
 * IP from the socket or, for a loopback peer, from proxy headers), then
 * the signaling exchange. Failures are logged here and never propagate.
 * Runs entirely on the socket's own io_context.
 */
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket,
                                               boost::asio::ip::tcp::endpoint peer, Services services);

}  // namespace oskrel::signaling
