#pragma once
// Which IP address a connection is attributed to.

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>

namespace oskrel::signaling {

/** The first occurrence of each proxy header in the upgrade request, if any. */
struct ProxyHeaders {
    std::optional<std::string_view> x_real_ip;
    std::optional<std::string_view> x_forwarded_for;
};

/**
 * Strict IP text: dotted-decimal IPv4 without leading zeros, or IPv6 text
 * (embedded IPv4 allowed). Brackets, ports and zone suffixes fail.
 */
std::optional<boost::asio::ip::address> parse_ip(std::string_view text);

/** 127.0.0.0/8 or exactly ::1; an IPv4-mapped loopback is not loopback. */
bool is_loopback(const boost::asio::ip::address& ip) noexcept;

/**
 * The client IP: from "x-real-ip", else the first entry of
 * "x-forwarded-for", but only when the peer itself is loopback (a local
 * reverse proxy); otherwise, or when neither header holds a plain visible-ASCII
 * address, the peer's own IP.
 */
boost::asio::ip::address resolve_client_ip(const boost::asio::ip::address& peer_ip,
                                           const ProxyHeaders& headers);

}  // namespace oskrel::signaling
