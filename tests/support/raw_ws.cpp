/*
 * Builds client WebSocket frames byte by byte and takes the relay's frames apart from a raw TCP
 * stream. append_frame_header writes the first byte and the length field, client_frame adds the
 * mask key and the masked payload, and close_frame wraps a status code in a Close frame.
 * RawWsClient sends the upgrade request, keeps any bytes after the response head in buffer_, and
 * next() cuts whole frames off its front, reading more only when a frame is not yet complete.
 */
#include "support/raw_ws.hpp"

namespace oskrel::test {

void append_frame_header(std::string& out, Op op, bool fin, std::size_t n, bool masked, std::uint8_t first_byte_extra) {
    // FIN is the top bit and the opcode the low nibble, so a final Text frame starts with 0x81.
    out += static_cast<char>((fin ? 0x80 : 0) | first_byte_extra | static_cast<std::uint8_t>(op));
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    // The shortest length form is used: below 126 in the second byte itself, up to 0xFFFF as 126
    // and two big-endian bytes, else 127 and eight; n = 300 gives 0x7E 0x01 0x2C.
    if (n < 126) {
        out += static_cast<char>(mask_bit | n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    }
}

std::string client_frame(Op op, std::string_view payload, bool fin, bool masked, std::uint8_t first_byte_extra) {
    std::string out;
    append_frame_header(out, op, fin, payload.size(), masked, first_byte_extra);
    const std::size_t n = payload.size();
    if (!masked) return out.append(payload);
    const char key[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
    out.append(key, 4);
    // Payload byte i is XORed with key[i % 4], so the fifth byte reuses the first key byte.
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
    return out;
}

std::string close_frame(std::uint16_t code) {
    // The code goes big-endian: 1000 becomes 0x03 0xE8.
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return client_frame(Op::Close, std::string_view(payload, 2));
}

std::uint16_t ServerFrame::close_code() const {
    if (op != Op::Close || payload.size() < 2) return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 | static_cast<std::uint8_t>(payload[1]));
}

RawWsClient::RawWsClient(std::uint16_t port, std::string_view headers, std::chrono::milliseconds timeout)
    : tcp_(port, timeout) {
    tcp_.send(upgrade_request(headers));
    // Bytes read past the head, such as a first frame sent at once, stay in buffer_ for next().
    buffer_ = tcp_.read_until("\r\n\r\n");
    const auto end = buffer_.find("\r\n\r\n");
    upgraded_ = buffer_.starts_with("HTTP/1.1 101 ") && end != std::string::npos;
    buffer_.erase(0, end == std::string::npos ? buffer_.size() : end + 4);
}

bool RawWsClient::fill(std::size_t n) {
    while (buffer_.size() < n) {
        const std::string more = tcp_.read_some();
        if (more.empty()) return false;
        buffer_ += more;
    }
    return true;
}

std::optional<ServerFrame> RawWsClient::next() {
    if (!fill(2)) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
    std::size_t header = 2;
    std::uint64_t size = byte(1) & 0x7F;
    // Length 126 or 127 means a 2- or 8-byte extended length follows; no mask key is skipped, as
    // the server's frames are read as unmasked.
    if (size == 126) header = 4;
    if (size == 127) header = 10;
    if (!fill(header)) return std::nullopt;
    if (header > 2) {
        size = 0;
        for (std::size_t i = 2; i < header; ++i) size = size << 8 | byte(i);
    }
    if (!fill(header + size)) return std::nullopt;
    // FIN and RSV bits are dropped here, so a fragment reads like a whole frame.
    ServerFrame frame{static_cast<Op>(byte(0) & 0x0F), buffer_.substr(header, size)};
    buffer_.erase(0, header + size);
    return frame;
}

}  // namespace oskrel::test
