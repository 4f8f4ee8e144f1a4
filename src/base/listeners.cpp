/*
 * Turns listener text into a bound, listening acceptor. `bind_listener` first tries
 * `parse_socket_addr` for a numeric address. If that fails, it splits off the port and resolves
 * the host with getaddrinfo, which runs through `lookup_task` on the runtime's blocking executor;
 * the coroutine waits for the resulting `Lookup`. Each candidate endpoint then goes through
 * `bind_one`, and the first acceptor that binds is returned. The endpoint formatter prints
 * addresses back in the same bracketed form the parser accepts.
 */
#include "base/listeners.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace oskrel {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Accepts only a non-empty run of decimal digits up to 65535; a sign, trailing text such as "80x"
// or "65536" all yield nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Holds either resolved endpoints or an error text; an empty endpoint list with no error ends as
// "could not resolve to any address".
struct Lookup {
    std::vector<tcp::endpoint> endpoints;
    std::optional<std::string> error;
};

// Runs on the blocking pool: getaddrinfo may wait on the network.
Lookup resolve_host(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // No service is passed, so each address comes back with port 0 and the parsed port is set
    // afterwards.
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    Lookup out;
    if (rc != 0) {
        // With EAI_SYSTEM, the resolver's own code says nothing and errno holds the real cause.
        const std::string detail = rc == EAI_SYSTEM
            ? os_error_text(boost::system::error_code(errno, boost::system::system_category()))
            : std::string(::gai_strerror(rc));
        out.error = "failed to lookup address information: " + detail;
        return out;
    }
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        tcp::endpoint ep;
        // Entries of other families are skipped. The raw sockaddr is copied into the endpoint's
        // storage, which keeps an IPv6 scope id.
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
            std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
            ep.port(port);
            out.endpoints.push_back(ep);
        }
    }
    ::freeaddrinfo(list);
    return out;
}

// Wraps the blocking lookup as an awaitable so that co_spawn can run it on another executor.
net::awaitable<Lookup> lookup_task(std::string host, std::uint16_t port) {
    co_return resolve_host(host, port);
}

Result<tcp::acceptor> bind_one(net::io_context& ctx, const tcp::endpoint& ep) {
    const int family = ep.protocol().family();
    // The socket is made by hand with non-blocking and close-on-exec set atomically, then handed
    // to the acceptor.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error({errno, boost::system::system_category()});
    tcp::acceptor acceptor(ctx);
    boost::system::error_code ec;
    acceptor.assign(ep.protocol(), fd, ec);
    // If assign fails, the acceptor never took ownership, so the descriptor must be closed here.
    // After a successful assign, the acceptor's destructor closes it on the later error paths.
    if (ec) {
        ::close(fd);
        return os_error(ec);
    }
    // Address reuse must be set before bind to take effect. Each later step runs only while no
    // error has been recorded.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
    if (ec) return os_error(ec);
    return acceptor;
}

}  // namespace

// Bracketed form: "[fe80::1%2]:8080" gives host "fe80::1", scope 2 and port 8080. Any other text
// is read as IPv4 "a.b.c.d:port".
std::optional<tcp::endpoint> parse_socket_addr(std::string_view text) {
    if (text.starts_with('[')) {
        // The first "]:" ends the address, and everything after it must be the port.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string host(text.substr(1, close - 1));
        const auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        unsigned long scope = 0;
        if (const auto pct = host.find('%'); pct != std::string::npos) {
            std::string_view zone = std::string_view(host).substr(pct + 1);
            auto [ptr, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
            // The zone must be all decimal digits and fit in 32 bits; an interface name such as
            // "%eth0" is rejected.
            if (zone.empty() || ec != std::errc{} || ptr != zone.data() + zone.size() || scope > 0xFFFFFFFFul)
                return std::nullopt;
            host.resize(pct);
        }
        net::ip::address_v6::bytes_type bytes;
        if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1) return std::nullopt;
        return tcp::endpoint(net::ip::address_v6(bytes, static_cast<net::ip::scope_id_type>(scope)), *port);
    }
    // The last colon separates the port. An unbracketed IPv6 text such as "::1:80" leaves host
    // "::1", which the IPv4 parse rejects.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(0, colon));
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    net::ip::address_v4::bytes_type bytes;
    // glibc's inet_pton takes exactly four decimal parts and refuses leading zeros.
    if (::inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
    return tcp::endpoint(net::ip::address_v4(bytes), *port);
}

net::awaitable<Result<tcp::acceptor>> bind_listener(Runtime& runtime, net::io_context& ctx,
                                                    std::string_view text) {
    std::vector<tcp::endpoint> candidates;
    // Only text that is not a numeric address is resolved, e.g. "localhost:8080" goes to the
    // resolver with port 8080.
    if (auto ep = parse_socket_addr(text)) {
        candidates.push_back(*ep);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) co_return Error{"invalid socket address", {}};
        const auto port = parse_port(text.substr(colon + 1));
        if (!port) co_return Error{"invalid port value", {}};
        // The resolver call runs on the runtime's blocking executor, and this coroutine resumes
        // with its `Lookup` once it finishes.
        Lookup lookup = co_await net::co_spawn(
            runtime.blocking(), lookup_task(std::string(text.substr(0, colon)), *port), net::use_awaitable);
        if (lookup.error) co_return Error{std::move(*lookup.error), {}};
        candidates = std::move(lookup.endpoints);
    }
    std::optional<Error> last;
    // Candidates are tried in resolver order. A failure is kept only until the next attempt, so
    // the error returned comes from the last endpoint tried.
    for (const auto& ep : candidates) {
        auto bound = bind_one(ctx, ep);
        if (bound) co_return std::move(*bound);
        last = bound.error();
    }
    if (last) co_return std::move(*last);
    co_return Error{"could not resolve to any address", {}};
}

}  // namespace oskrel

auto fmt::formatter<boost::asio::ip::tcp::endpoint>::format(const boost::asio::ip::tcp::endpoint& ep,
                                                            fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    const auto addr = ep.address();
    // IPv6 addresses are bracketed so the port colon stays unambiguous, e.g. "[::1]:80" rather
    // than "::1:80".
    if (addr.is_v6()) return fmt::format_to(ctx.out(), "[{}]:{}", addr.to_string(), ep.port());
    return fmt::format_to(ctx.out(), "{}:{}", addr.to_string(), ep.port());
}
