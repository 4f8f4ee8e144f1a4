/*
 * Builds server frame bytes. encode_header writes only an unmasked data frame's header, in the
 * shortest length form, for the caller to send ahead of its own payload. encode_control copies a
 * whole FIN-set control frame into a fixed-size ControlFrame, cutting the payload at
 * MAX_CONTROL_PAYLOAD. encode_close, encode_ping and encode_pong shape their payloads and go
 * through it.
 */
#include "websocket/frame_writer.hpp"

#include <algorithm>
#include <cstring>

namespace oskrel::ws {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::size_t encode_header(Opcode opcode, bool fin, std::uint64_t payload_size, FrameHeaderBytes& out) noexcept {
    out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
    // A 125-byte payload fits the second byte itself; 126 through 65535 take a 16-bit field,
    // anything larger a 64-bit one.
    if (payload_size < 126) {
        out[1] = static_cast<std::uint8_t>(payload_size);
        return 2;
    }
    if (payload_size <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<std::uint8_t>(payload_size >> 8);
        out[3] = static_cast<std::uint8_t>(payload_size);
        return 4;
    }
    out[1] = 127;
    // Big-endian, top byte first: a 70000-byte payload gives 00 00 00 00 00 01 11 70.
    for (std::size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payload_size >> (56 - 8 * i));
    return 10;
}

ControlFrame encode_control(Opcode opcode, std::span<const std::uint8_t> payload) noexcept {
    ControlFrame frame;
    const std::size_t n = std::min(payload.size(), MAX_CONTROL_PAYLOAD);
    frame.bytes_[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
    frame.bytes_[1] = static_cast<std::uint8_t>(n);
    if (n > 0) std::memcpy(frame.bytes_.data() + 2, payload.data(), n);
    frame.size_ = 2 + n;
    return frame;
}

ControlFrame encode_close(std::uint16_t code, std::string_view reason) noexcept {
    // The code and any reason are both dropped, leaving an empty Close payload.
    if (code == CLOSE_NO_STATUS) return encode_control(Opcode::Close, {});
    if (reason.size() > MAX_CLOSE_REASON) {
        // reason[cut] is in range because the size exceeds MAX_CLOSE_REASON; if that byte starts a
        // code point, nothing is backed off.
        std::size_t cut = MAX_CLOSE_REASON;
        // Back off over continuation bytes to the start of the code point that did not fit.
        while (cut > 0 && (static_cast<std::uint8_t>(reason[cut]) & 0xC0) == 0x80) --cut;
        reason = reason.substr(0, cut);
    }
    std::array<std::uint8_t, MAX_CONTROL_PAYLOAD> payload{};
    payload[0] = static_cast<std::uint8_t>(code >> 8);
    payload[1] = static_cast<std::uint8_t>(code);
    if (!reason.empty()) std::memcpy(payload.data() + 2, reason.data(), reason.size());
    return encode_control(Opcode::Close, {payload.data(), 2 + reason.size()});
}

ControlFrame encode_ping(std::string_view payload) noexcept { return encode_control(Opcode::Ping, as_bytes(payload)); }

ControlFrame encode_pong(std::string_view payload) noexcept { return encode_control(Opcode::Pong, as_bytes(payload)); }

}  // namespace oskrel::ws
