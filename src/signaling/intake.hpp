#pragma once
// An accepted socket's short life before the WebSocket upgrade: the TLS
// handshake, the upgrade request and the 101, all within one deadline, then
// the hand-off to the connection's signaling exchange.

#include "signaling/connection.hpp"
#include "signaling/intake_gate.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace oskrel::signaling {

/**
 * Runs one connection from accept to upgrade: the TLS handshake when `tls`
 * is set, the WebSocket upgrade (client IP from the socket or, for a
 * loopback peer, from proxy headers), then starts the signaling exchange,
 * which runs on without a coroutine. The whole intake must finish within
 * the intake time limit, and ends early when the gate closes `slot` to make
 * room; the connection keeps `slot` until its first message. Failures are logged (within the client-line budget) and never
 * propagate. Runs entirely on the socket's own io_context.
 */
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket,
                                               boost::asio::ip::tcp::endpoint peer,
                                               std::shared_ptr<const Services> services,
                                               std::shared_ptr<boost::asio::ssl::context> tls, OpenConnection open,
                                               std::shared_ptr<IntakeSlot> slot);

}  // namespace oskrel::signaling
