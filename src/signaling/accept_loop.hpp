#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/shared_slot.hpp"
#include "signaling/connection.hpp"
#include "signaling/settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace oskrel::signaling {

/**
 * Accepts connections for ever, counting each one and spawning its
 * connection task on the runtime's next context (round-robin). Resource
 * exhaustion (EMFILE, ENFILE, ENOBUFS, ENOMEM) is logged and retried after a
 * pause; errors that concern only the pending connection are retried at
 * once. Returns only on any other failure, with that error.
 *
 * With `tls`, each connection takes the context current at its accept, so
 * replacing it (certificate reload) changes only later handshakes. The
 * open-connections gauge counts each connection from its accept until its
 * socket is closed. Cancellation ends the loop (and closes the listener).
 */
using TlsSlot = SharedSlot<boost::asio::ssl::context>;
boost::asio::awaitable<Error> accept_loop(Runtime& runtime, boost::asio::ip::tcp::acceptor listener,
                                          Services services, std::shared_ptr<const TlsSlot> tls = nullptr);

}  // namespace oskrel::signaling
