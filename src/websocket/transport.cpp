#include "websocket/transport.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <sys/socket.h>

namespace oskrel::ws {
namespace net = boost::asio;
using boost::system::error_code;

namespace {

error_code system_error(int code) { return {code, boost::system::system_category()}; }

IoResult wait_for(IoResult::Wait wait) { return IoResult{0, wait, {}}; }

IoResult failed(error_code ec) { return IoResult{0, IoResult::Wait::none, ec}; }

/**
 * What a TLS failure is reported as: the TLS library's own code, except an
 * end of stream before the close_notify, which is a truncation whatever
 * library version says so.
 */
error_code tls_failure(unsigned long code) {
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return net::ssl::error::stream_truncated;
#endif
    return {static_cast<int>(code), net::error::get_ssl_category()};
}

}  // namespace

namespace {

// Writes are already gathered into batches, and a signaling message should
// not wait for the acknowledgement of the previous one.
void prepare(net::ip::tcp::socket& socket) {
    socket.non_blocking(true);
    error_code ignored;
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
}

}  // namespace

Transport::Transport(net::ip::tcp::socket socket) : socket_(std::move(socket)) { prepare(socket_); }

Transport::Transport(net::ip::tcp::socket socket, SSL_CTX* context) : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    prepare(socket_);
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1)
        throw std::runtime_error("cannot create a TLS session");
    SSL_set_accept_state(ssl_.get());
    // Buffers are released whenever a session has nothing pending, so an
    // idle connection holds none; records are written one per call, from
    // whatever buffer the caller offers on a retry.
    SSL_set_mode(ssl_.get(),
                 SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

IoResult Transport::tls_result(int ret) noexcept {
    const int saved_errno = errno;
    switch (SSL_get_error(ssl_.get(), ret)) {
        case SSL_ERROR_NONE:
            return IoResult{static_cast<std::size_t>(ret), IoResult::Wait::none, {}};
        case SSL_ERROR_WANT_READ:
            return wait_for(IoResult::Wait::read);
        case SSL_ERROR_WANT_WRITE:
            return wait_for(IoResult::Wait::write);
        case SSL_ERROR_ZERO_RETURN:
            return failed(net::error::eof);
        case SSL_ERROR_SYSCALL:
            broken_ = true;
            if (const unsigned long code = ERR_get_error()) return failed(tls_failure(code));
            if (ret < 0 && saved_errno != 0) return failed(system_error(saved_errno));
            return failed(net::ssl::error::stream_truncated);
        default:
            broken_ = true;
            if (const unsigned long code = ERR_get_error()) return failed(tls_failure(code));
            return failed(net::ssl::error::unexpected_result);
    }
}

IoResult Transport::handshake() {
    ERR_clear_error();
    errno = 0;
    return tls_result(SSL_do_handshake(ssl_.get()));
}

IoResult Transport::read(std::span<std::uint8_t> into) {
    if (ssl_) {
        ERR_clear_error();
        errno = 0;
        const int size = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
        return tls_result(SSL_read(ssl_.get(), into.data(), size));
    }
    for (;;) {
        const ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), 0);
        if (n > 0) return IoResult{static_cast<std::size_t>(n), IoResult::Wait::none, {}};
        if (n == 0) return failed(net::error::eof);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_for(IoResult::Wait::read);
        return failed(system_error(errno));
    }
}

IoResult Transport::write(std::span<const iovec> pieces, std::size_t size) {
    if (size == 0) return {};
    if (ssl_) {
        // One record's worth, gathered: many small frames become one record.
        thread_local std::array<std::uint8_t, TLS_RECORD_SIZE> record;
        std::size_t filled = 0;
        for (const iovec& piece : pieces) {
            const std::size_t n = std::min(piece.iov_len, record.size() - filled);
            std::memcpy(record.data() + filled, piece.iov_base, n);
            filled += n;
            if (filled == record.size()) break;
        }
        ERR_clear_error();
        errno = 0;
        return tls_result(SSL_write(ssl_.get(), record.data(), static_cast<int>(filled)));
    }
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces.data());
    message.msg_iovlen = std::min<std::size_t>(pieces.size(), IOV_MAX);
    for (;;) {
        const ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL);
        if (n >= 0) return IoResult{static_cast<std::size_t>(n), IoResult::Wait::none, {}};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_for(IoResult::Wait::write);
        return failed(system_error(errno));
    }
}

void Transport::close_notify() noexcept {
    if (!ssl_) return;
    ERR_clear_error();
    // A session that failed may not be shut down; one that is blocked
    // mid-record cannot send the alert now. Either way the FIN follows.
    if (!broken_ && SSL_in_init(ssl_.get()) == 0) SSL_shutdown(ssl_.get());
    ERR_clear_error();
}

}  // namespace oskrel::ws
