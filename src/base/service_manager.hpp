#pragma once
// What the relay and its service manager (systemd) tell each other: the
// listening socket it may be handed at start, and the state changes it
// reports. Both follow systemd's documented conventions (LISTEN_PID and
// LISTEN_FDS, the NOTIFY_SOCKET datagram), so no library is needed, and
// both are inert when the variables are not set.

#include "base/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

namespace oskrel {

/** The first descriptor a service manager passes. */
inline constexpr int LISTEN_FDS_START = 3;

/**
 * The listening socket the service manager passed, when LISTEN_PID names
 * this process and LISTEN_FDS counts one descriptor: that descriptor as an
 * acceptor of `ctx`. nullopt when nothing was passed (the variables unset,
 * or meant for another process). An error when the descriptors passed are
 * not exactly one listening TCP socket. The variables are removed either
 * way, so that nothing started later takes them for its own.
 */
Result<std::optional<boost::asio::ip::tcp::acceptor>> inherited_listener(boost::asio::io_context& ctx);

/**
 * Sends `state` (e.g. "READY=1") to the service manager's NOTIFY_SOCKET, a
 * path or an abstract name ("@..."). Does nothing when the variable is
 * unset; a failed send is ignored, since the relay serves the same either
 * way.
 */
void notify_service_manager(std::string_view state);

}  // namespace oskrel
