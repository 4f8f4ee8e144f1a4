#pragma once
// The server side of WebSocket framing after the upgrade: turns the bytes a
// client sends into whole messages and control frames, or into the close
// code the connection has to be failed with. No I/O happens here; the
// caller reads the socket into its own (typically per-thread) buffer and
// hands each chunk over as it arrives.

#include "base/utf8.hpp"
#include "websocket/frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace oskrel::ws {

/** Largest incoming WebSocket frame payload. */
inline constexpr std::uint64_t MAX_FRAME_SIZE = 16ull << 20;  // 16 MiB
/** Largest incoming WebSocket message, over all its frames. */
inline constexpr std::uint64_t MAX_MESSAGE_SIZE = 64ull << 20;  // 64 MiB

/** Size limits on incoming data; the defaults are the relay's. */
struct ReaderLimits {
    std::uint64_t max_frame = MAX_FRAME_SIZE;
    std::uint64_t max_message = MAX_MESSAGE_SIZE;
};

enum class MessageType : std::uint8_t { Text, Binary };

/** A complete data message, its fragments joined; text is valid UTF-8. */
struct DataMessage {
    MessageType type;
    std::string payload;
};

/** The client wants a Pong carrying `payload` back. */
struct PingFrame {
    std::string payload;
};

/** An answer to one of our Pings, or an unsolicited heartbeat. */
struct PongFrame {
    std::string payload;
};

/** The client closes; `code` is CLOSE_NO_STATUS when it sent none. The reason is valid UTF-8. */
struct CloseFrame {
    std::uint16_t code;
    std::string reason;
};

/** The client broke the protocol; send a Close with `code` and drop the connection. */
struct ProtocolFailure {
    std::uint16_t code;  // CLOSE_PROTOCOL_ERROR, CLOSE_INVALID_PAYLOAD or CLOSE_TOO_BIG
    std::string_view what;
};

using FrameEvent = std::variant<DataMessage, PingFrame, PongFrame, CloseFrame, ProtocolFailure>;

/**
 * Incremental reader of client frames for one connection. Holds only what an
 * unfinished frame or message needs: up to 14 header bytes, the payload of
 * the message being assembled, the UTF-8 state. Between messages it holds no
 * heap memory. A CloseFrame or ProtocolFailure is the last event; the reader
 * then ignores everything. Not thread-safe: one reader belongs to one
 * connection's read loop.
 */
class FrameReader {
public:
    explicit FrameReader(ReaderLimits limits = {}) noexcept : limits_(limits) {}

    /**
     * Parses from the front of `input` until one event is complete or the
     * input is used up, and removes the bytes it consumed from `input`.
     * Returns the event, or nothing when more bytes are needed (then
     * `input` is empty) or the reader has finished. Call it again with the
     * rest of `input` until it returns nothing: one chunk may hold many frames.
     */
    std::optional<FrameEvent> next(std::span<const std::uint8_t>& input);

    /** Every event `input` completes, in order, handed to `on_event`. */
    template <class OnEvent>
    void feed(std::span<const std::uint8_t> input, OnEvent&& on_event) {
        while (auto event = next(input)) on_event(std::move(*event));
    }

    /** Whether nothing is unfinished: no frame begun, no message between its fragments. */
    bool idle() const noexcept { return !in_frame_ && header_len_ == 0 && !in_message_; }

    /** True after a CloseFrame or ProtocolFailure was returned. */
    bool finished() const noexcept { return finished_; }

    /**
     * Bytes of the unfinished message and control frame received so far:
     * what a client has made the relay hold. A header alone holds nothing,
     * whatever length it announces; what the reader reserves ahead of the
     * payload is its own choice, not the client's.
     */
    std::size_t held_bytes() const noexcept { return message_.size() + control_.size(); }

    /**
     * Heap memory held for the unfinished message and control frame: the
     * bytes received, the 64 KiB at most that a data frame's header
     * reserves ahead of them, and the room left by growth.
     */
    std::size_t heap_bytes() const noexcept;

private:
    std::optional<FrameEvent> start_frame();
    std::optional<FrameEvent> finish_frame();
    std::optional<FrameEvent> fail(std::uint16_t code, std::string_view what);
    void take_payload(std::span<const std::uint8_t>& input, std::string& into, std::size_t n) noexcept;

    ReaderLimits limits_;
    std::string message_;         // unmasked payload of the message being assembled
    std::string control_;         // unmasked payload of the current control frame
    std::uint64_t remaining_ = 0;  // payload bytes of the current frame not yet read
    std::array<std::uint8_t, 14> header_{};
    std::array<std::uint8_t, 4> mask_{};
    std::uint8_t header_len_ = 0;
    std::uint8_t mask_offset_ = 0;  // position in the mask of the next payload byte
    Opcode opcode_ = Opcode::Continuation;
    MessageType message_type_ = MessageType::Binary;
    Utf8Validator utf8_;
    bool in_frame_ = false;    // header done, payload pending
    bool fin_ = false;
    bool in_message_ = false;  // a data frame without FIN was seen
    bool finished_ = false;
};

/** XORs `size` bytes with the 4-byte `mask`, starting `offset` bytes into it. */
void unmask(std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, 4>& mask,
            std::size_t offset) noexcept;

}  // namespace oskrel::ws
