#pragma once
// The signaling module's fixed limits and intervals, in one place; the Ping
// cadence and the time limits are visible to clients.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace oskrel::signaling {

/** How long the accept loop waits after running out of descriptors or memory. */
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

/** Keep-alive Pings go out this often, on a fixed schedule from the wait or the match. */
inline constexpr std::chrono::seconds PING_INTERVAL{30};
/** A write to a client (messages or a Ping) that the client does not take within this ends the connection. */
inline constexpr std::chrono::seconds SEND_TIMEOUT{10};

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
/**
 * ...and how many bytes at most it reads and drops; beyond them it waits for
 * the deadline without reading. A first message carrying an SDP offer can
 * run to tens of KiB.
 */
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

/**
 * A connection's intervals and time limits: the relay's Pings and its send
 * limit, and how long a client may take over each step (zero turns one of
 * those three off). Start-up sets them from the environment; tests shorten them.
 */
struct ConnectionTimings {
    std::chrono::steady_clock::duration ping_interval = PING_INTERVAL;
    std::chrono::steady_clock::duration send_timeout = SEND_TIMEOUT;
    std::chrono::seconds intake = DEFAULT_INTAKE_TIMEOUT;
    std::chrono::seconds message = DEFAULT_MESSAGE_TIMEOUT;
    std::chrono::seconds idle = DEFAULT_IDLE_TIMEOUT;
};

}  // namespace oskrel::signaling
