/*
 * Reads the socket-activation variables and checks that the single descriptor passed is a
 * listening TCP socket before wrapping it in an acceptor. It also writes one datagram per state
 * change to the notification socket. The two entry points share no state; the helpers number_in
 * and socket_option serve only the first.
 */
#include "base/service_manager.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace oskrel {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The whole text must parse as a decimal long, so "3x" or "" gives nullopt, as does null (an unset
// variable); from_chars accepts a leading minus.
std::optional<long> number_in(const char* text) {
    if (text == nullptr) return std::nullopt;
    long value = 0;
    const auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
    if (ec != std::errc{} || *end != '\0') return std::nullopt;
    return value;
}

// Returns -1 on failure, which matches none of the values it is compared with.
int socket_option(int fd, int option) {
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
    return value;
}

}  // namespace

Result<std::optional<tcp::acceptor>> inherited_listener(net::io_context& ctx) {
    const auto pid = number_in(std::getenv("LISTEN_PID"));
    const char* fds_env = std::getenv("LISTEN_FDS");
    // Copied before unsetenv, because the getenv pointer may not survive removal of the variable
    // and the error message still needs the text.
    const std::string fds_text = fds_env ? fds_env : "";
    const auto fds = number_in(fds_env);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // LISTEN_PID must name this process, so variables meant for a parent are ignored; a matching
    // pid without LISTEN_FDS also counts as nothing passed.
    if (!pid || *pid != ::getpid() || fds_env == nullptr) return std::nullopt;
    // Unparsable text gives nullopt, which also fails this test: "two" and "2" both produce the
    // error.
    if (fds != 1)
        return Error{fmt::format("LISTEN_FDS is \"{}\": the relay takes exactly one listening socket", fds_text), {}};
    const int fd = LISTEN_FDS_START;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // The checks stop at the first failure; SO_ACCEPTCONN is 1 only after listen(), so a connected
    // or merely bound stream socket is refused.
    if (socket_option(fd, SO_TYPE) != SOCK_STREAM || socket_option(fd, SO_ACCEPTCONN) != 1 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6))
        return Error{fmt::format("descriptor {} passed by LISTEN_FDS is not a listening TCP socket", fd), {}};
    // Inherited descriptors come without close-on-exec.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    tcp::acceptor acceptor(ctx);
    boost::system::error_code ec;
    // The protocol follows the bound address family, so an IPv6 socket is not assigned as IPv4.
    acceptor.assign(address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) return os_error(ec);
    return std::optional<tcp::acceptor>(std::move(acceptor));
}

void notify_service_manager(std::string_view state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0') return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract name
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The length counts exactly the name's bytes, which an abstract name needs because every byte
    // after its leading zero is significant.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    [[maybe_unused]] const auto sent =
        ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
    ::close(fd);
}

}  // namespace oskrel
