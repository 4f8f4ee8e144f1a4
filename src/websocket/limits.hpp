#pragma once
// The size limits on incoming WebSocket data; clients see them as refusals.

#include <cstdint>

namespace oskrel::ws {

/** Largest incoming WebSocket frame payload. */
inline constexpr std::uint64_t MAX_FRAME_SIZE = 16ull << 20;  // 16 MiB
/** Largest incoming WebSocket message, over all its frames. */
inline constexpr std::uint64_t MAX_MESSAGE_SIZE = 64ull << 20;  // 64 MiB

}  // namespace oskrel::ws
