// The per-frame size limit under a real Beast WebSocket on loopback.

#include "websocket/frame_limit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <thread>
#include <vector>

namespace oskrel::ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Builds a binary frame header with FIN set, using the three length encodings of the WebSocket
// wire format. A length under 126 goes in the 7-bit field. Up to 0xFFFF it is 126 followed by two
// big-endian bytes. Anything larger is 127 followed by eight bytes. For example, 300 gives 0x82,
// 0xFE, 0x01, 0x2C and then the mask key. The payload is never XORed with the key; the scanner
// only counts payload bytes.
std::vector<std::uint8_t> header(std::uint64_t payload, bool masked = true) {
    std::vector<std::uint8_t> h{0x82};
    // The mask bit is the high bit of the second byte. Clearing it yields the unmasked frame that
    // the last test expects the server to refuse.
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    if (payload < 126) {
        h.push_back(mask_bit | static_cast<std::uint8_t>(payload));
    } else if (payload <= 0xFFFF) {
        h.push_back(mask_bit | 126);
        h.push_back(static_cast<std::uint8_t>(payload >> 8));
        h.push_back(static_cast<std::uint8_t>(payload));
    } else {
        h.push_back(mask_bit | 127);
        // Shifts 56 down to 0 emit the eight length bytes, most significant first.
        for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<std::uint8_t>(payload >> shift));
    }
    // The four key bytes follow the length only when the frame is masked, so the header is 6, 8 or
    // 14 bytes long.
    if (masked) h.insert(h.end(), {1, 2, 3, 4});
    return h;
}

TEST(FrameScanner, FollowsFramesAcrossArbitraryChunks) {
    struct Case {
        std::vector<std::uint64_t> frames;
        bool accepted;
    };
    // 125/126 and 65535/65536 straddle the length encodings. The third case must be refused on its
    // second frame after a valid first frame. The last case is the largest length whose top bit is
    // clear.
    const Case cases[] = {
        {{0, 5, 125, 126, 65535, 65536}, true},
        {{MAX_FRAME_SIZE}, true},
        {{3, MAX_FRAME_SIZE + 1}, false},
        {{~0ull >> 1}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> stream;
        for (auto len : c.frames) {
            auto h = header(len);
            stream.insert(stream.end(), h.begin(), h.end());
            // Payload bytes that look like headers must be skipped, not parsed.
            if (len <= 65536) stream.insert(stream.end(), len, 0xFF);
        }
        // Chunks of 1, 3 and 7 bytes cut headers inside the extended length or mask key, so the
        // scanner must keep partial-header state between feeds.
        for (std::size_t chunk : {1u, 3u, 7u, 4096u}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << " frames " << c.frames.size());
            FrameScanner scanner;
            bool ok = true;
            // The loop stops at the first false, so `ok` reports whether any feed refused the
            // stream.
            for (std::size_t i = 0; i < stream.size() && ok; i += chunk)
                ok = scanner.feed(stream.data() + i, std::min(chunk, stream.size() - i));
            // Huge announced frames end the stream early in the test data;
            // what matters is that the header alone decides.
            EXPECT_EQ(ok, c.accepted);
        }
    }
}

/** A server WebSocket with the frame limit, and a Beast client, over loopback. */
class FrameLimitOverTcp : public testing::Test {
protected:
    // The acceptor binds port 0 to get a free loopback port. The client connects before accept()
    // because the kernel queues the connection in the backlog. The client handshake runs on its
    // own thread because both sides block: the client waits for the 101 response that
    // server.accept() writes.
    void SetUp() override {
        tcp::acceptor acceptor(ctx, {net::ip::address_v4::loopback(), 0});
        client.next_layer().connect(acceptor.local_endpoint());
        server.next_layer().next_layer() = acceptor.accept();
        std::thread handshake([&] { client.handshake("localhost", "/"); });
        server.read_message_max(MAX_MESSAGE_SIZE);
        server.accept();
        // arm() is called only after accept() has returned, so whatever it enables sees only the
        // bytes after the HTTP upgrade.
        server.next_layer().arm();
        handshake.join();
        // With auto-fragmenting off, each write or write_some call goes out as exactly one frame
        // of the given size, which the tests rely on to control frame lengths.
        client.auto_fragment(false);
    }

    /** Reads one message on the server while `send` runs on the client. */
    boost::system::error_code exchange(const std::function<void()>& send, std::size_t* size = nullptr) {
        std::thread sender([&] {
            try {
                send();
            } catch (const std::exception&) {
                // The server may fail the connection mid-send; that is the point.
            }
            // Beast answers a protocol violation with a Close frame and waits
            // for the peer's end of stream.
            boost::system::error_code ignored;
            // The error is ignored because the connection may already be reset by the server.
            client.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
        });
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        // The read blocks until a whole message or an error, so `ec` carries the limit layer's or
        // Beast's refusal.
        server.read(buffer, ec);
        // The size is recorded even when the read failed.
        if (size) *size = buffer.size();
        // Closing the server's raw socket makes a client write that is still in progress fail
        // instead of blocking on a full buffer, so the join below returns.
        server.next_layer().next_layer().close();
        sender.join();
        return ec;
    }

    net::io_context ctx;
    // The limit layer sits between Beast's WebSocket and the TCP socket. That is why SetUp reaches
    // the socket through next_layer() twice.
    websocket::stream<FrameLimitStream<tcp::socket>> server{ctx};
    websocket::stream<tcp::socket> client{ctx};
};

TEST_F(FrameLimitOverTcp, FrameOfExactly16MiBIsAccepted) {
    std::string payload(MAX_FRAME_SIZE, 'x');
    std::size_t size = 0;
    // A default error code is false, so this asserts that the read succeeded.
    EXPECT_FALSE(exchange([&] { client.write(net::buffer(payload)); }, &size));
    EXPECT_EQ(size, MAX_FRAME_SIZE);
}

TEST_F(FrameLimitOverTcp, FrameAbove16MiBIsRefusedOnItsHeader) {
    auto h = header(MAX_FRAME_SIZE + 1);
    // Only the header is sent, with no payload. The refusal can therefore come only from the
    // announced length, not from bytes received.
    EXPECT_EQ(exchange([&] { net::write(client.next_layer(), net::buffer(h)); }), frame_too_big_error());
}

TEST_F(FrameLimitOverTcp, MessageOf40MiBInSmallerFramesIsAccepted) {
    std::string part(10u << 20, 'y');
    std::size_t size = 0;
    EXPECT_FALSE(exchange(
        [&] {
            // write_some with fin true only on the last call sends a message of four frames, each
            // 10u << 20 = 10485760 bytes, and each stays under the per-frame limit.
            for (int i = 0; i < 4; ++i) client.write_some(i == 3, net::buffer(part));
        },
        &size));
    EXPECT_EQ(size, 40u << 20);
}

TEST_F(FrameLimitOverTcp, MessageAbove64MiBIsRefused) {
    std::string part(MAX_FRAME_SIZE, 'z');
    const auto ec = exchange([&] {
        // Each of the five frames is at the frame limit, so the limit layer lets them through. The
        // refusal then comes from Beast's read_message_max.
        for (int i = 0; i < 5; ++i) client.write_some(i == 4, net::buffer(part));
    });
    EXPECT_EQ(ec, websocket::error::message_too_big);
}

TEST_F(FrameLimitOverTcp, UnmaskedClientFrameIsRefused) {
    auto h = header(5, false);
    h.insert(h.end(), {'h', 'e', 'l', 'l', 'o'});
    // The raw socket write bypasses the Beast client, which masks every frame. Beast's own error
    // shows that the limit layer passes other protocol violations through to Beast.
    EXPECT_EQ(exchange([&] { net::write(client.next_layer(), net::buffer(h)); }), websocket::error::bad_unmasked_frame);
}

}  // namespace
}  // namespace oskrel::ws
