#pragma once
// Enforces the per-frame size limit on incoming WebSocket data. Beast only
// limits whole messages, so this layer sits under the WebSocket stream and
// reads the frame headers as the bytes pass through.

#include "websocket/limits.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace oskrel::ws {


/** The error a read reports once a frame header announces too large a payload. */
const boost::system::error_code& frame_too_big_error() noexcept;

/**
 * Follows the frame structure of a byte stream that starts at a frame
 * boundary and notices a header whose payload length exceeds the limit.
 * Only header bytes are examined; payload bytes are skipped by count.
 */
class FrameScanner {
public:
    explicit FrameScanner(std::uint64_t max_payload = MAX_FRAME_SIZE) noexcept : max_(max_payload) {}

    /** Consumes the next bytes; false once an oversized frame was announced. */
    bool feed(const std::uint8_t* data, std::size_t size) noexcept;

private:
    std::uint64_t max_;
    std::uint64_t payload_left_ = 0;
    std::array<std::uint8_t, 14> header_{};
    std::size_t header_len_ = 0;
    bool failed_ = false;
};

/**
 * A stream layer that passes reads and writes through to `NextLayer` and,
 * once armed (after the HTTP upgrade), fails a read whose bytes announce a
 * frame larger than MAX_FRAME_SIZE.
 */
template <class NextLayer>
class FrameLimitStream {
public:
    using executor_type = typename NextLayer::executor_type;
    using next_layer_type = NextLayer;

    template <class... Args>
    explicit FrameLimitStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    /** From now on every byte read is WebSocket frame data. */
    void arm() noexcept { armed_ = true; }

    /** Whether the WebSocket layer has ended the connection (Close frames exchanged or a protocol failure). */
    bool torn_down() const noexcept { return torn_down_; }

    /**
     * Marks the connection as torn down and, on plain TCP, sends the FIN
     * right behind the Close frame. Over TLS the close_notify must go first,
     * which the connection's ending takes care of.
     */
    void half_close() noexcept {
        torn_down_ = true;
        if constexpr (std::is_same_v<NextLayer, boost::asio::ip::tcp::socket>) {
            boost::system::error_code ignored;  // a client already gone is no failure here
            next_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        }
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, next_);
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        const std::size_t n = next_.read_some(buffers, ec);
        if (!ec && armed_ && !scan(buffers, n)) ec = frame_too_big_error();
        return n;
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return next_.write_some(buffers, ec);
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        return next_.write_some(buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <class MutableBuffers>
    struct ReadOp {
        FrameLimitStream& stream;
        MutableBuffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                stream.next_.async_read_some(buffers, std::move(self));
                return;
            }
            if (!ec && stream.armed_ && !stream.scan(buffers, n)) ec = frame_too_big_error();
            self.complete(ec, n);
        }
    };

    template <class MutableBuffers>
    bool scan(const MutableBuffers& buffers, std::size_t n) noexcept {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::mutable_buffer b = *it;
            const std::size_t take = std::min(n, b.size());
            if (!scanner_.feed(static_cast<const std::uint8_t*>(b.data()), take)) return false;
            n -= take;
        }
        return true;
    }

    NextLayer next_;
    FrameScanner scanner_;
    bool armed_ = false;
    bool torn_down_ = false;
};

/**
 * The WebSocket layer tears the connection down after the Close frames are
 * exchanged or after it failed the connection. Its default teardown waits
 * for the client to end the TCP connection (or answer the TLS close_notify),
 * with no time limit, and only then completes the read that saw the Close.
 * Here teardown only half-closes and completes at once, so that the relay
 * acts on a departure immediately; the connection's own ending waits for
 * the client, under a time limit.
 */
template <class NextLayer>
void teardown(boost::beast::role_type, FrameLimitStream<NextLayer>& stream, boost::system::error_code& ec) {
    stream.half_close();
    ec = {};
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type, FrameLimitStream<NextLayer>& stream, TeardownHandler&& handler) {
    stream.half_close();
    boost::asio::post(stream.get_executor(),
                      boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler),
                                                       boost::system::error_code{}));
}

}  // namespace oskrel::ws
