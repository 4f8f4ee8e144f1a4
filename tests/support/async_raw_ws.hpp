#pragma once
// An asynchronous WebSocket client whose every byte the caller controls, so
// that thousands of them can share one io_context and misbehave on purpose:
// stop half-way through a request or a frame, reset, or vanish without a
// FIN. It answers nothing by itself (no Pong, no Close reply).

#include "support/raw_ws.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oskrel::test {

/** Where the relay listens; `tls` is set when it serves TLS (the client verifies nothing). */
struct RelayAddress {
    std::uint16_t port = 0;
    std::shared_ptr<boost::asio::ssl::context> tls{};
};

/** A TLS client context that accepts any certificate. */
std::shared_ptr<boost::asio::ssl::context> insecure_tls_client();

/** What the next read brought. */
enum class Got : std::uint8_t {
    Text,
    Binary,
    Close,
    Pong,
    End,        // the relay's FIN
    Failed,     // a reset or another socket error
    Timeout,
    Malformed,  // a frame no server may send: masked, RSV bits, a stray continuation
};

const char* got_name(Got kind);

struct Incoming {
    Got kind = Got::Failed;
    std::string payload{};
    /** The status code of a Close; 0 when it has none. */
    std::uint16_t close_code() const;
};

/** A client frame masked with `mask` (sent as is when it is all zeros). */
std::string masked_frame(Op op, std::string_view payload, bool fin, std::uint32_t mask);

class AsyncRawWs {
public:
    using Duration = std::chrono::steady_clock::duration;
    using tcp = boost::asio::ip::tcp;

    /** `mask_seed` varies the mask keys; any value will do. */
    AsyncRawWs(const boost::asio::any_io_executor& executor, RelayAddress address, std::uint64_t mask_seed);
    ~AsyncRawWs();
    AsyncRawWs(const AsyncRawWs&) = delete;
    AsyncRawWs& operator=(const AsyncRawWs&) = delete;

    /** The TCP connection alone; false on failure or time-out. */
    boost::asio::awaitable<bool> connect_tcp(Duration timeout);
    /** The TLS handshake, when the relay serves TLS. */
    boost::asio::awaitable<bool> tls_handshake(Duration timeout);
    /** TCP, TLS when served, the upgrade request with `headers` and its 101. */
    boost::asio::awaitable<bool> open(std::string_view headers, Duration timeout);
    /** Sends the upgrade request with `headers` and reads the response head: true on a 101. */
    boost::asio::awaitable<bool> upgrade(std::string_view headers, Duration timeout);

    /** Sends bytes as they are; false once the connection refuses them. */
    boost::asio::awaitable<bool> send_raw(std::string bytes);
    /**
     * One message; `cuts` are ascending offsets into `payload` where a new
     * fragment begins (empty: one frame). Every frame gets a mask of its own.
     */
    boost::asio::awaitable<bool> send_message(Op op, std::string_view payload, std::span<const std::size_t> cuts = {});
    /** A Close frame with `code`. */
    boost::asio::awaitable<bool> send_close(std::uint16_t code = 1000);
    enum class Sent : std::uint8_t { Whole, Refused, Stalled };
    /**
     * Sends bytes as they are; Stalled when they have not all gone out
     * within `timeout` (the stream is then unusable for further sends).
     */
    boost::asio::awaitable<Sent> send_raw_within(std::string bytes, Duration timeout);
    /**
     * A message made of `fragments` frames of `fragment_size` zero bytes
     * each, unmasked by an all-zero key; Stalled when one frame has not gone
     * out within `timeout`.
     */
    boost::asio::awaitable<Sent> send_zero_binary(std::size_t fragments, std::size_t fragment_size, Duration timeout);

    /** The next message, Close or Pong; Pings are counted and skipped. */
    boost::asio::awaitable<Incoming> next(Duration timeout);
    /** Reads and drops until the relay's FIN: true on the FIN, false on a reset or the time-out. */
    boost::asio::awaitable<bool> wait_end(Duration timeout);

    /**
     * Caps the kernel's receive buffer (SO_RCVBUF), as a client that reads
     * nothing and offers only a small window: what the relay sends it then
     * waits in the relay's own socket buffer, which fills after a few MiB.
     */
    void limit_receive_buffer(int bytes);

    /** Closes with a FIN. */
    void close();
    /** Closes with a reset (SO_LINGER 0). */
    void reset();
    /**
     * Closes without sending anything, as if the client's host had gone:
     * the relay learns of it only from the reset its next segment meets.
     * False (and nothing done) without the privilege it takes (CAP_NET_ADMIN).
     */
    bool vanish();

    std::uint64_t pings_seen() const { return pings_; }
    /**
     * What the last read failed with: a TLS client tells a clean end
     * (`eof`, after the close_notify) from a cut (`stream_truncated`) by it.
     */
    const boost::system::error_code& last_read_error() const { return last_read_error_; }
    /** The client's own port (0 before the TCP connection), as the relay's log names it. */
    std::uint16_t local_port() const { return local_port_; }

private:
    boost::asio::awaitable<std::size_t> read_some(Duration timeout, boost::system::error_code& ec);
    tcp::socket& socket();
    std::uint32_t next_mask();

    boost::asio::any_io_executor executor_;
    RelayAddress address_;
    tcp::socket socket_;
    std::unique_ptr<boost::asio::ssl::stream<tcp::socket>> tls_;
    std::string in_;
    std::size_t in_pos_ = 0;
    std::uint64_t mask_state_;
    std::uint64_t pings_ = 0;
    boost::system::error_code last_read_error_{};
    std::uint16_t local_port_ = 0;
};

}  // namespace oskrel::test
