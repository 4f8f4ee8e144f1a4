#pragma once
// Which IP address a connection is attributed to.

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>

namespace oskrel::signaling {

/**
 * The proxy headers of the upgrade request: the first "x-real-ip" (a local
 * proxy sets it, replacing whatever the client sent) and the last
 * "x-forwarded-for" (a proxy that does not fold the client's header into
 * its own adds its header after it).
 */
struct ProxyHeaders {
    std::optional<std::string_view> x_real_ip;
    std::optional<std::string_view> x_forwarded_for;
};

/**
 * Strict IP text: dotted-decimal IPv4 without leading zeros, or IPv6 text
 * (embedded IPv4 allowed). Brackets, ports and zone suffixes fail.
 */
std::optional<boost::asio::ip::address> parse_ip(std::string_view text);

/**
 * An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
 * maps; every other address unchanged. A dual-stack listener sees IPv4
 * clients in the mapped form.
 */
boost::asio::ip::address unmap_ipv4(const boost::asio::ip::address& ip) noexcept;

/** 127.0.0.0/8, also IPv4-mapped, or exactly ::1. */
bool is_loopback(const boost::asio::ip::address& ip) noexcept;

/**
 * The client IP: from "x-real-ip", else the last entry of
 * "x-forwarded-for" (the address the local proxy itself saw; entries before
 * it are whatever the client claimed), but only when the peer itself is
 * loopback (a local reverse proxy); otherwise, or when the chosen header
 * value is not a plain visible-ASCII address, the peer's own IP. The result
 * is never IPv4-mapped, so a client is counted under one address whichever
 * family it arrived by.
 */
boost::asio::ip::address resolve_client_ip(const boost::asio::ip::address& peer_ip,
                                           const ProxyHeaders& headers);

}  // namespace oskrel::signaling
