#pragma once
// The per-connection signaling handler: from the open WebSocket to the end
// of the connection.

#include "signaling/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <memory>
#include <string>

namespace oskrel::signaling {

/**
 * Runs the signaling exchange on one open WebSocket: the rate-limit gate,
 * the first message, registration and pairing (or an Agent's wait for its
 * App), the relay of "p2p_" texts and binary frames to the peer, and the
 * clean-up. `peer` is the TCP peer address as logged; `client_ip` the
 * address the limiter counts. Never fails towards its caller. Runs on the
 * WebSocket's own executor; the forward task it starts shares `ws`.
 */
template <class WebSocket>
boost::asio::awaitable<void> handle_signaling(std::shared_ptr<WebSocket> ws, std::string peer,
                                              boost::asio::ip::address client_ip, Services services);

}  // namespace oskrel::signaling
