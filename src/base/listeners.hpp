#pragma once
// Binding listening sockets from configuration text.

#include "base/error.hpp"
#include "base/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace oskrel {

inline constexpr int LISTEN_BACKLOG = 128;

/**
 * Reads a numeric socket address: dotted-decimal IPv4 or a bracketed IPv6
 * address (optionally with a numeric zone), a colon and a decimal port.
 */
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

/**
 * Binds a listener on `text`: a numeric socket address, or "host:port" with
 * the host resolved by the system resolver on the runtime's blocking pool.
 * Candidates are tried in order (address reuse on, backlog 128); the last
 * failure is returned when none binds. The acceptor belongs to `ctx`.
 */
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> bind_listener(
    Runtime& runtime, boost::asio::io_context& ctx, std::string_view text);

}  // namespace oskrel

/** Formats an endpoint as "a.b.c.d:port" or "[v6]:port". */
template <>
struct fmt::formatter<boost::asio::ip::tcp::endpoint> : fmt::formatter<std::string_view> {
    auto format(const boost::asio::ip::tcp::endpoint& ep, fmt::format_context& ctx) const
        -> decltype(ctx.out());
};
