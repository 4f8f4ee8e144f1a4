#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "signaling/connection.hpp"
#include "signaling/settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>


namespace oskrel::signaling {

/**
 * Accepts connections for ever, counting each one and spawning its
 * connection task on the runtime's next context (round-robin). Resource
 * exhaustion (EMFILE, ENFILE, ENOBUFS, ENOMEM) is logged and retried after a
 * pause; errors that concern only the pending connection are retried at
 * once. Returns only on any other failure, with that error.
 */
boost::asio::awaitable<Error> accept_loop(Runtime& runtime, boost::asio::ip::tcp::acceptor listener,
                                          Services services);

}  // namespace oskrel::signaling
