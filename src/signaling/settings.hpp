#pragma once
// The signaling module's fixed limits and intervals, in one place. The size
// limits and the Ping cadence are visible to clients.

#include "websocket/limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace oskrel::signaling {

using ws::MAX_FRAME_SIZE;
using ws::MAX_MESSAGE_SIZE;

/** How long the accept loop waits after running out of descriptors or memory. */
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

/** Keep-alive Pings go out this often, on a fixed schedule from the wait or the match. */
inline constexpr std::chrono::steady_clock::duration FWD_PING_INTERVAL = std::chrono::seconds(30);
/** Every send of the forward task (message or Ping), write and flush, must finish within this. */
inline constexpr std::chrono::steady_clock::duration FWD_SEND_TIMEOUT = std::chrono::seconds(10);

/**
 * After the Close frames are exchanged (the client's Close answered, or a
 * protocol failure announced), how long the client has to end its side of
 * the connection before the relay closes the socket.
 */
inline constexpr std::chrono::steady_clock::duration CLOSE_HANDSHAKE_TIMEOUT = std::chrono::seconds(5);
/**
 * When the relay ends a connection without Close frames (an error reply, a
 * failed first message), how long it keeps reading and discarding what the
 * client still sends, so that the kernel does not answer unread data with a
 * reset that destroys the reply in the client's buffers...
 */
inline constexpr std::chrono::steady_clock::duration LINGER_TIMEOUT = std::chrono::seconds(2);
/** ...and how many bytes at most. A first message carrying an SDP offer can run to tens of KiB. */
inline constexpr std::size_t LINGER_MAX_BYTES = 64 * 1024;

/**
 * How long an accepted connection may take over its TLS handshake and
 * upgrade request together, and then again over its first message.
 */
inline constexpr std::chrono::seconds DEFAULT_INTAKE_TIMEOUT{10};
/** How long one frame or message may take to arrive, from its first byte to its last. */
inline constexpr std::chrono::seconds DEFAULT_MESSAGE_TIMEOUT{60};

/**
 * How long nothing at all may come from an upgraded client, not even a Pong
 * to the Pings, before it is taken for dead: two and a half Ping intervals.
 */
inline constexpr std::chrono::seconds DEFAULT_IDLE_TIMEOUT{75};

/** The time limits on what a client sends; zero turns a limit off. */
struct ClientTimeouts {
    std::chrono::seconds intake = DEFAULT_INTAKE_TIMEOUT;
    std::chrono::seconds message = DEFAULT_MESSAGE_TIMEOUT;
    std::chrono::seconds idle = DEFAULT_IDLE_TIMEOUT;
};

/** The forward task's two intervals; tests shorten them, the relay uses the defaults. */
struct ForwardTimings {
    std::chrono::steady_clock::duration ping_interval = FWD_PING_INTERVAL;
    std::chrono::steady_clock::duration send_timeout = FWD_SEND_TIMEOUT;
};

}  // namespace oskrel::signaling
