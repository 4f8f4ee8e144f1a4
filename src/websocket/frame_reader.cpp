#include "websocket/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace oskrel::ws {

namespace {

constexpr std::uint64_t MESSAGE_RESERVE_CAP = 64 * 1024;

std::size_t header_size(std::uint8_t second_byte) noexcept {
    const std::uint8_t len7 = second_byte & 0x7F;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    return 2 + ext + ((second_byte & 0x80) ? 4 : 0);
}

bool is_control(Opcode op) noexcept { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

std::string release(std::string& s) noexcept { return std::exchange(s, std::string{}); }

}  // namespace

void unmask(std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, 4>& mask,
            std::size_t offset) noexcept {
    std::array<std::uint8_t, 8> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = mask[(offset + i) & 3];
    std::uint64_t key64;
    std::memcpy(&key64, key.data(), 8);
    std::size_t i = 0;
    for (; size - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        word ^= key64;
        std::memcpy(data + i, &word, 8);
    }
    // The key repeats every 4 bytes, so its 8-byte copy lines up with any tail.
    for (; i < size; ++i) data[i] ^= key[i & 7];
}

std::size_t FrameReader::heap_bytes() const noexcept {
    const std::size_t inline_capacity = std::string{}.capacity();
    const auto held = [inline_capacity](const std::string& s) {
        return s.capacity() > inline_capacity ? s.capacity() : 0;
    };
    return held(message_) + held(control_);
}

std::optional<FrameEvent> FrameReader::next(std::span<const std::uint8_t>& input) {
    if (finished_) return std::nullopt;
    for (;;) {
        if (!in_frame_) {
            const auto need = [this] { return header_len_ < 2 ? std::size_t{2} : header_size(header_[1]); };
            while (header_len_ < need()) {
                if (input.empty()) return std::nullopt;
                const std::size_t take = std::min(need() - header_len_, input.size());
                std::memcpy(header_.data() + header_len_, input.data(), take);
                header_len_ = static_cast<std::uint8_t>(header_len_ + take);
                input = input.subspan(take);
            }
            if (auto failure = start_frame()) return failure;
        }
        if (remaining_ > 0) {
            if (input.empty()) return std::nullopt;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
            if (is_control(opcode_)) {
                take_payload(input, control_, n);
            } else {
                const std::size_t old_size = message_.size();
                take_payload(input, message_, n);
                // Checking as the bytes come fails a bad message before the rest of it is buffered.
                if (message_type_ == MessageType::Text &&
                    !utf8_.feed(reinterpret_cast<const std::uint8_t*>(message_.data()) + old_size, n))
                    return fail(CLOSE_INVALID_PAYLOAD, "invalid UTF-8 in text message");
            }
            if (remaining_ > 0) return std::nullopt;
        }
        in_frame_ = false;
        header_len_ = 0;
        if (auto event = finish_frame()) return event;
    }
}

void FrameReader::take_payload(std::span<const std::uint8_t>& input, std::string& into, std::size_t n) noexcept {
    const std::size_t old_size = into.size();
    if (fin_ && &into == &message_ && into.capacity() - old_size < n && old_size + remaining_ < 2 * into.capacity()) {
        // The last frame of a message says how much is still to come: the
        // buffer grows to exactly that instead of doubling past it, so a
        // message holds about its own size. A fresh buffer, since the
        // library rounds any growth of one up to double.
        std::string exact;
        exact.reserve(static_cast<std::size_t>(old_size + remaining_));
        exact.append(into);
        into.swap(exact);
    }
    into.append(reinterpret_cast<const char*>(input.data()), n);
    unmask(reinterpret_cast<std::uint8_t*>(into.data()) + old_size, n, mask_, mask_offset_);
    mask_offset_ = static_cast<std::uint8_t>((mask_offset_ + n) & 3);
    remaining_ -= n;
    input = input.subspan(n);
}

std::optional<FrameEvent> FrameReader::fail(std::uint16_t code, std::string_view what) {
    finished_ = true;
    release(message_);
    release(control_);
    return ProtocolFailure{code, what};
}

std::optional<FrameEvent> FrameReader::start_frame() {
    const std::uint8_t b0 = header_[0];
    const std::uint8_t b1 = header_[1];
    const bool fin = (b0 & 0x80) != 0;
    const bool rsv = (b0 & 0x70) != 0;
    const std::uint8_t len7 = b1 & 0x7F;
    const auto op = static_cast<Opcode>(b0 & 0x0F);

    // No extension is ever negotiated, so every reserved bit must be clear.
    switch (op) {
    case Opcode::Text:
    case Opcode::Binary:
        if (in_message_) return fail(CLOSE_PROTOCOL_ERROR, "new data frame inside a fragmented message");
        break;
    case Opcode::Continuation:
        if (!in_message_) return fail(CLOSE_PROTOCOL_ERROR, "continuation frame without a message");
        break;
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
        if (!fin) return fail(CLOSE_PROTOCOL_ERROR, "fragmented control frame");
        if (len7 > MAX_CONTROL_PAYLOAD) return fail(CLOSE_PROTOCOL_ERROR, "control frame too long");
        break;
    default:
        return fail(CLOSE_PROTOCOL_ERROR, "reserved opcode");
    }
    if (rsv) return fail(CLOSE_PROTOCOL_ERROR, "reserved bits set");
    if ((b1 & 0x80) == 0) return fail(CLOSE_PROTOCOL_ERROR, "unmasked client frame");

    std::uint64_t len = len7;
    std::size_t pos = 2;
    if (len7 >= 126) {
        const std::size_t ext = len7 == 126 ? 2 : 8;
        len = 0;
        for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | header_[pos + i];
        pos += ext;
        // RFC 6455 keeps the 64-bit length's top bit clear: a length that
        // sets it is malformed, not merely large.
        if (len7 == 127 && (len >> 63) != 0)
            return fail(CLOSE_PROTOCOL_ERROR, "frame length with its most significant bit set");
        // Longer-than-needed length fields are refused, as Beast does: they
        // have no use but to dodge length checks that look at one form.
        if (len < (len7 == 126 ? 126u : 65536u))
            return fail(CLOSE_PROTOCOL_ERROR, "frame length not in its shortest form");
    }
    std::memcpy(mask_.data(), header_.data() + pos, mask_.size());

    if (!is_control(op)) {
        // Refusing on the header alone means a peer never makes us buffer
        // bytes of a frame or message we would throw away.
        if (len > limits_.max_frame) return fail(CLOSE_TOO_BIG, "frame too big");
        if (len > limits_.max_message - message_.size()) return fail(CLOSE_TOO_BIG, "message too big");
        if (op != Opcode::Continuation) {
            in_message_ = true;
            message_type_ = op == Opcode::Text ? MessageType::Text : MessageType::Binary;
            utf8_.reset();
            // Sized once for the common message, so that its last bytes do
            // not make the string double and copy what it has; capped, so a
            // header alone never buys a client much memory. The reserve is
            // not in held_bytes(): a client is charged for what it sent.
            message_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(len, MESSAGE_RESERVE_CAP)));
        }
        fin_ = fin;
    } else {
        control_.reserve(static_cast<std::size_t>(len));
    }
    opcode_ = op;
    remaining_ = len;
    mask_offset_ = 0;
    in_frame_ = true;
    return std::nullopt;
}

std::optional<FrameEvent> FrameReader::finish_frame() {
    switch (opcode_) {
    case Opcode::Ping: return PingFrame{release(control_)};
    case Opcode::Pong: return PongFrame{release(control_)};
    case Opcode::Close: {
        const std::string payload = release(control_);
        if (payload.size() == 1) return fail(CLOSE_PROTOCOL_ERROR, "close frame with a one-byte payload");
        std::uint16_t code = CLOSE_NO_STATUS;
        if (!payload.empty()) {
            code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                              static_cast<std::uint8_t>(payload[1]));
            if (!is_valid_close_code(code)) return fail(CLOSE_PROTOCOL_ERROR, "invalid close code");
        }
        std::string reason = payload.size() > 2 ? payload.substr(2) : std::string{};
        if (!is_valid_utf8(reason)) return fail(CLOSE_INVALID_PAYLOAD, "invalid UTF-8 in close reason");
        finished_ = true;
        release(message_);
        return CloseFrame{code, std::move(reason)};
    }
    default:
        if (!fin_) return std::nullopt;
        in_message_ = false;
        if (message_type_ == MessageType::Text && !utf8_.complete())
            return fail(CLOSE_INVALID_PAYLOAD, "text message ends inside a UTF-8 sequence");
        return DataMessage{message_type_, release(message_)};
    }
}

}  // namespace oskrel::ws
