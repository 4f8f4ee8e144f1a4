// Fuzzes the handling of client text that reaches the log and of the proxy
// headers. Invariants: escaped text never holds a raw control character
// (C0, DEL, C1, a line or paragraph separator or a bidirectional override,
// embedding or isolate), comes back unchanged when nothing needed escaping, and stays within its
// bound; the client IP rules never throw, never return an
// IPv4-mapped address, and read headers only from a loopback peer.

#include "base/escape.hpp"
#include "signaling/client_ip.hpp"
#include "support/raw_control.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace oskrel;
using oskrel::test::has_raw_control;
namespace net = boost::asio;

namespace {

void check_escape(std::string_view text) {
    // A small bound too, so that fuzzed inputs reach the cut often.
    for (const std::size_t bound : {std::size_t{5}, CLIENT_TEXT_MAX_CHARS}) {
        const std::string escaped = escape_client_text(text, bound);
        if (has_raw_control(escaped)) std::abort();
        // Not an equivalence: a cut value may end in an ellipsis of its own.
        if (!client_text_needs_escape(text, bound) && escaped != text) std::abort();
        // Each character becomes at most eight bytes (\u{202e}), plus the ellipsis.
        if (escaped.size() > bound * 8 + CLIENT_TEXT_ELLIPSIS.size()) std::abort();
    }
}

void check_client_ip(std::string_view data) {
    if (data.size() < 17) return;
    net::ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(data[i + 1]);
    const net::ip::address v6 = net::ip::address_v6(bytes);
    const net::ip::address peer = (data[0] & 1) ? net::ip::address(net::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]})) : v6;
    std::string_view rest = data.substr(17);
    const auto split = rest.find('\n');
    signaling::ProxyHeaders headers;
    if (data[0] & 2) headers.x_real_ip = rest.substr(0, split);
    if ((data[0] & 4) && split != std::string_view::npos) headers.x_forwarded_for = rest.substr(split + 1);

    const net::ip::address ip = signaling::resolve_client_ip(peer, headers);
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) std::abort();
    if (!signaling::is_loopback(peer) && ip != signaling::unmap_ipv4(peer)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_escape(text);
    check_client_ip(text);
    return 0;
}
