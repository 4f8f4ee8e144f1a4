#pragma once
// Vocabulary shared by the frame reader and writer: opcodes, close codes and
// the size bounds of control frames.

#include <cstddef>
#include <cstdint>

namespace oskrel::ws {

/** The opcode nibble of a frame's first byte. */
enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

/** Control frames (Close, Ping, Pong) carry at most this many payload bytes. */
inline constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;
/** A Close reason fits beside its two-byte code in one control frame. */
inline constexpr std::size_t MAX_CLOSE_REASON = MAX_CONTROL_PAYLOAD - 2;

inline constexpr std::uint16_t CLOSE_NORMAL = 1000;
inline constexpr std::uint16_t CLOSE_GOING_AWAY = 1001;
inline constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 1002;
/** Never sent: stands for a Close frame that carried no code. */
inline constexpr std::uint16_t CLOSE_NO_STATUS = 1005;
inline constexpr std::uint16_t CLOSE_INVALID_PAYLOAD = 1007;
inline constexpr std::uint16_t CLOSE_POLICY_VIOLATION = 1008;
inline constexpr std::uint16_t CLOSE_TOO_BIG = 1009;
inline constexpr std::uint16_t CLOSE_TRY_AGAIN_LATER = 1013;

/**
 * Whether a peer may put `code` in a Close frame: the codes registered for
 * use on the wire (1000-1003 and 1007-1014, which takes in Service Restart,
 * Try Again Later and Bad Gateway), plus the ranges left to libraries
 * (3000-3999) and applications (4000-4999). Codes that only describe a local
 * state (1005, 1006, 1015), the reserved 1004, unassigned ones and anything
 * from 5000 up are refused.
 */
constexpr bool is_valid_close_code(std::uint16_t code) noexcept {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

}  // namespace oskrel::ws
