#pragma once
// A connection after its upgrade: the signaling exchange, the relaying, and
// the end of the connection.

#include "signaling/registry.hpp"
#include "signaling/services.hpp"
#include "websocket/transport.hpp"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <string>

namespace oskrel::signaling {

/**
 * Starts the signaling exchange of a connection whose upgrade is done; it
 * runs on, without a coroutine, on the transport socket's own io_context
 * until the connection closes. `client_ip` is what the connection is
 * attributed to (rate limit, client-line budget); `peer` names it in the log.
 */
void start_connection(ws::Transport transport, std::string peer, std::shared_ptr<const Services> services,
                      OpenConnection open, const boost::asio::ip::address& client_ip);

}  // namespace oskrel::signaling
