#pragma once
// The byte pipe under a WebSocket connection: a nonblocking TCP socket,
// optionally with TLS on it. Every call does what the kernel allows right
// now and says what to wait for otherwise, so a connection waits for
// readiness (holding no buffer) instead of keeping a read posted.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <sys/uio.h>

namespace oskrel::ws {

/** What a nonblocking call did: bytes moved, or what to wait for, or why it failed. */
struct IoResult {
    enum class Wait : std::uint8_t { none, read, write };
    std::size_t bytes = 0;
    Wait wait = Wait::none;  // set when nothing could be done yet
    boost::system::error_code error;  // eof for an orderly end of the stream

    bool blocked() const noexcept { return wait != Wait::none; }
};

struct SslDeleter {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

/**
 * A connection's socket and, over TLS, its TLS session, driven directly on
 * the socket's descriptor. The TLS library keeps no buffers for an idle
 * session (they are released when empty), and nothing here does either:
 * reads go into the caller's buffer and writes come from the caller's.
 *
 * Errors carry the same codes the Asio TLS stream would report: eof for an
 * orderly end (a FIN in plain mode, a close_notify over TLS),
 * `ssl::error::stream_truncated` for a FIN without close_notify, the TLS
 * library's code for a protocol failure, the OS error otherwise.
 */
class Transport {
public:
    /** Plain TCP. */
    explicit Transport(boost::asio::ip::tcp::socket socket);
    /** TLS as the server side, from `context`; the handshake is still to come. Throws when the session cannot be made. */
    Transport(boost::asio::ip::tcp::socket socket, SSL_CTX* context);

    Transport(Transport&&) noexcept = default;
    Transport& operator=(Transport&&) noexcept = default;

    bool is_tls() const noexcept { return ssl_ != nullptr; }

    /** One step of the TLS server handshake; `bytes` is 1 once it is complete. */
    IoResult handshake();

    /** Reads what is available, up to `into.size()` bytes. */
    IoResult read(std::span<std::uint8_t> into);

    /**
     * Writes from the front of `pieces` (total `size` bytes) as far as the
     * socket takes it. Over TLS at most one record (16 KiB) is written per
     * call; after a blocked call, the next one must offer the same bytes
     * again (the record is already sealed), which callers that advance by
     * `bytes` do naturally.
     */
    IoResult write(std::span<const iovec> pieces, std::size_t size);

    /**
     * Sends the TLS close_notify if it fits now; nothing in plain mode, nor
     * on a session that has failed (a fatal error forbids a shutdown).
     */
    void close_notify() noexcept;

    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

private:
    IoResult tls_result(int ret) noexcept;

    boost::asio::ip::tcp::socket socket_;
    SslPtr ssl_;
    bool broken_ = false;  // the TLS session met a fatal error
};

/** Largest plaintext the TLS layer seals into one record. */
inline constexpr std::size_t TLS_RECORD_SIZE = 16384;

}  // namespace oskrel::ws
