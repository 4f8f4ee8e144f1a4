#pragma once
// Which IP address a connection is attributed to.

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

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

/**
 * How many leading bits of an IPv6 address name one client, unless
 * configured otherwise: a /64 is the smallest network a provider hands one
 * subscriber, and one host picks new addresses within it at will.
 */
inline constexpr unsigned IPV6_CLIENT_PREFIX = 64;

/**
 * The address a client is counted under wherever the relay bounds clients
 * (connection rate, handshakes in progress, log lines): an IPv4 address as
 * it is, an IPv6 address cut to its first `ipv6_prefix` bits (1 to 128),
 * the rest zero. An IPv4-mapped address names one IPv4 host and stays
 * whole (cut, every one of them would fall into ::/64); callers that want
 * it counted with its IPv4 form unmap it first. Log lines still show the
 * whole address.
 */
boost::asio::ip::address client_identity(const boost::asio::ip::address& ip,
                                         unsigned ipv6_prefix = IPV6_CLIENT_PREFIX) noexcept;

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

/**
 * How the log names a connection: its TCP peer "ip:port", or, once a local
 * proxy has told the client's address, "client <ip> via <ip:port>". Formed
 * only when a line is written, so a connection keeps no second name. Holds
 * views; use it within the log call.
 */
struct PeerName {
    PeerName(std::string_view tcp_peer, const boost::asio::ip::address* proxied_client = nullptr) noexcept
        : tcp_peer(tcp_peer), proxied_client(proxied_client) {}
    PeerName(const char* tcp_peer) noexcept : PeerName(std::string_view(tcp_peer)) {}

    std::string_view tcp_peer;
    const boost::asio::ip::address* proxied_client;  // null: the TCP peer is the client
};

}  // namespace oskrel::signaling

template <>
struct fmt::formatter<oskrel::signaling::PeerName> : fmt::formatter<fmt::string_view> {
    template <class FormatContext>
    auto format(const oskrel::signaling::PeerName& name, FormatContext& ctx) const {
        if (name.proxied_client == nullptr)
            return fmt::formatter<fmt::string_view>::format(fmt::string_view(name.tcp_peer.data(), name.tcp_peer.size()),
                                                            ctx);
        const std::string text = fmt::format("client {} via {}", name.proxied_client->to_string(), name.tcp_peer);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(text), ctx);
    }
};
