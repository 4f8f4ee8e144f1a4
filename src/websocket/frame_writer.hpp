#pragma once
// Server frames for the wire. Servers never mask, so a data frame is a short
// header followed by the payload as it is: the caller writes both in one
// gathered write and the payload is never copied.

#include "websocket/frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace oskrel::ws {

/** Longest server frame header: 2 bytes plus a 64-bit length. */
inline constexpr std::size_t MAX_SERVER_HEADER_SIZE = 10;

using FrameHeaderBytes = std::array<std::uint8_t, MAX_SERVER_HEADER_SIZE>;

/** The length of an unmasked frame's header for `payload_size`: 2, 4 or 10 bytes, as `encode_header` writes it. */
constexpr std::size_t header_size(std::uint64_t payload_size) noexcept {
    return payload_size < 126 ? 2 : payload_size <= 0xFFFF ? 4 : 10;
}

/**
 * Writes the header of an unmasked frame into `out` and returns its length:
 * 2, 4 or 10 bytes, always the shortest form the length allows.
 */
std::size_t encode_header(Opcode opcode, bool fin, std::uint64_t payload_size, FrameHeaderBytes& out) noexcept;

/** A whole control frame, kept by value so queuing one needs no allocation. */
class ControlFrame {
public:
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return size_; }
    std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), size_}; }

private:
    friend ControlFrame encode_control(Opcode, std::span<const std::uint8_t>) noexcept;
    std::array<std::uint8_t, 2 + MAX_CONTROL_PAYLOAD> bytes_{};
    std::size_t size_ = 0;
};

/** A control frame carrying `payload`; bytes past MAX_CONTROL_PAYLOAD are dropped. */
ControlFrame encode_control(Opcode opcode, std::span<const std::uint8_t> payload) noexcept;

/**
 * A Close frame with `code` and `reason`. CLOSE_NO_STATUS gives an empty
 * payload, since that code only stands for a missing one. A reason too long
 * for a control frame is cut at a code point boundary, so the frame stays
 * valid for the client's own UTF-8 check.
 */
ControlFrame encode_close(std::uint16_t code, std::string_view reason = {}) noexcept;

/** A Ping carrying `payload` (cut to MAX_CONTROL_PAYLOAD bytes). */
ControlFrame encode_ping(std::string_view payload = {}) noexcept;

/** A Pong, normally echoing a Ping's payload. */
ControlFrame encode_pong(std::string_view payload = {}) noexcept;

}  // namespace oskrel::ws
