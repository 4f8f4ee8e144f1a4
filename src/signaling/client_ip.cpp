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
        return (b >= 0x20 && b <= 0x7E) || b == '\t';
    });
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

std::optional<net::ip::address> from_header(std::optional<std::string_view> value, bool first_entry_only) {
    if (!value || !visible_ascii(*value)) return std::nullopt;
    std::string_view text = *value;
    if (first_entry_only) text = text.substr(0, text.find(','));
    return parse_ip(trim(text));
}

}  // namespace

std::optional<net::ip::address> parse_ip(std::string_view text) {
    // inet_pton needs a terminated string; anything longer than the longest
    // IPv6 text cannot be an address.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string s(text);
    if (text.find(':') == std::string_view::npos) {
        net::ip::address_v4::bytes_type v4;
        if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return net::ip::address_v4(v4);
        return std::nullopt;
    }
    net::ip::address_v6::bytes_type v6;
    if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return net::ip::address_v6(v6);
    return std::nullopt;
}

bool is_loopback(const net::ip::address& ip) noexcept {
    if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
    return ip.to_v6() == net::ip::address_v6::loopback();
}

net::ip::address resolve_client_ip(const net::ip::address& peer_ip, const ProxyHeaders& headers) {
    if (!is_loopback(peer_ip)) return peer_ip;
    if (auto ip = from_header(headers.x_real_ip, false)) return *ip;
    if (auto ip = from_header(headers.x_forwarded_for, true)) return *ip;
    return peer_ip;
}

}  // namespace oskrel::signaling
