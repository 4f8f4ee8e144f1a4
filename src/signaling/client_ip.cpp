/*
 * Decides which IP address a connection is attributed to. It parses IP text strictly through
 * inet_pton and turns IPv4-mapped addresses back into IPv4. IPv6 addresses are cut to a prefix for
 * counting. Proxy headers are trusted only when the TCP peer is loopback.
 */
#include "signaling/client_ip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace oskrel::signaling {
namespace net = boost::asio;

namespace {

bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Tab is the only control byte allowed; any other byte outside 0x20–0x7E rejects the whole
        // header value.
        return (b >= 0x20 && b <= 0x7E) || b == '\t';
    });
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    // A value of only spaces and tabs trims to empty, which `parse_ip` rejects.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

std::optional<net::ip::address> from_header(std::optional<std::string_view> value, bool last_entry_only) {
    if (!value || !visible_ascii(*value)) return std::nullopt;
    std::string_view text = *value;
    if (last_entry_only) {
        // npos + 1 wraps to 0: without a comma the whole value is the entry.
        text.remove_prefix(text.rfind(',') + 1);
    }
    return parse_ip(trim(text));
}

}  // namespace

std::optional<net::ip::address> parse_ip(std::string_view text) {
    // inet_pton needs a terminated string; anything longer than the longest
    // IPv6 text cannot be an address.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string s(text);
    // The family is chosen by the presence of a colon: text without one is parsed only as IPv4,
    // and text with one only as IPv6.
    if (text.find(':') == std::string_view::npos) {
        net::ip::address_v4::bytes_type v4;
        if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return net::ip::address_v4(v4);
        return std::nullopt;
    }
    net::ip::address_v6::bytes_type v6;
    if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return net::ip::address_v6(v6);
    return std::nullopt;
}

net::ip::address unmap_ipv4(const net::ip::address& ip) noexcept {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
    return ip;
}

net::ip::address client_identity(const net::ip::address& ip, unsigned ipv6_prefix) noexcept {
    if (ip.is_v4() || ip.to_v6().is_v4_mapped()) return ip;
    net::ip::address_v6::bytes_type bytes = ip.to_v6().to_bytes();
    // Prefixes above 128 are treated as 128, which keeps the whole address; a prefix of 0 zeroes
    // it.
    const unsigned bits = std::min<unsigned>(ipv6_prefix, 128);
    for (unsigned i = 0; i < bytes.size(); ++i) {
        // With a prefix of 60, bytes 0–6 keep all 8 bits (mask 0xFF). Byte 7 keeps 60−56 = 4 bits:
        // 0xFF00>>4 = 0x0FF0, whose low byte is 0xF0. Bytes 8–15 get 0xFF00, whose low byte is 0.
        const unsigned kept = bits > i * 8 ? std::min(bits - i * 8, 8u) : 0;
        bytes[i] = static_cast<unsigned char>(bytes[i] & (0xFF00u >> kept));
    }
    return net::ip::address_v6(bytes);
}

bool is_loopback(const net::ip::address& ip) noexcept {
    const net::ip::address plain = unmap_ipv4(ip);
    // Any address whose first octet is 127 counts as loopback, not only 127.0.0.1.
    if (plain.is_v4()) return plain.to_v4().to_bytes()[0] == 127;
    return plain.to_v6() == net::ip::address_v6::loopback();
}

net::ip::address resolve_client_ip(const net::ip::address& peer_ip, const ProxyHeaders& headers) {
    const net::ip::address peer = unmap_ipv4(peer_ip);
    // A non-loopback peer's headers are never read.
    if (!is_loopback(peer)) return peer;
    if (auto ip = from_header(headers.x_real_ip, false)) return unmap_ipv4(*ip);
    if (auto ip = from_header(headers.x_forwarded_for, true)) return unmap_ipv4(*ip);
    return peer;
}

}  // namespace oskrel::signaling
