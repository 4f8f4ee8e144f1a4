#pragma once
// The signaling module's fixed limits and intervals, in one place. The size
// limits and the Ping cadence are visible to clients.

#include "websocket/limits.hpp"

#include <chrono>
#include <cstdint>

namespace oskrel::signaling {

using ws::MAX_FRAME_SIZE;
using ws::MAX_MESSAGE_SIZE;

/** How long the accept loop waits after running out of descriptors or memory. */
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

/** Keep-alive Pings go out this often, on a fixed schedule from the forward task's start. */
inline constexpr std::chrono::steady_clock::duration FWD_PING_INTERVAL = std::chrono::seconds(30);
/** Every send of the forward task (message or Ping), write and flush, must finish within this. */
inline constexpr std::chrono::steady_clock::duration FWD_SEND_TIMEOUT = std::chrono::seconds(10);

/** The forward task's two intervals; tests shorten them, the relay uses the defaults. */
struct ForwardTimings {
    std::chrono::steady_clock::duration ping_interval = FWD_PING_INTERVAL;
    std::chrono::steady_clock::duration send_timeout = FWD_SEND_TIMEOUT;
};

}  // namespace oskrel::signaling
