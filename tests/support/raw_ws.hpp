#pragma once
// A WebSocket client whose every byte the test controls: it frames what it
// is told to, reads what the relay sends frame by frame, and never answers
// anything by itself (no Pong, no Close reply, no TCP close).

#include "support/relay_process.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oskrel::test {

enum class Op : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

/** Appends a frame header for `payload_size` bytes, without the mask key; `first_byte_extra` sets RSV bits. */
void append_frame_header(std::string& out, Op op, bool fin, std::size_t payload_size, bool masked,
                         std::uint8_t first_byte_extra = 0);

/** A client frame: masked unless `masked` is false; `first_byte_extra` sets RSV bits. */
std::string client_frame(Op op, std::string_view payload, bool fin = true, bool masked = true,
                         std::uint8_t first_byte_extra = 0);
/** A masked Close frame with a status code. */
std::string close_frame(std::uint16_t code);

/** One frame as the relay sent it. */
struct ServerFrame {
    Op op;
    std::string payload;
    /** The status code of a Close frame; 0 when it has none. */
    std::uint16_t close_code() const;
};

class RawWsClient {
public:
    /** Connects and upgrades; `headers` are extra request lines ("X-Real-IP: ...\r\n"). */
    explicit RawWsClient(std::uint16_t port, std::string_view headers = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

    bool upgraded() const { return upgraded_; }
    void send(std::string_view bytes) { tcp_.send(bytes); }
    /** False once the relay has closed the connection for good (a send meets a reset). */
    bool try_send(std::string_view bytes) { return tcp_.try_send(bytes); }
    void send_text(std::string_view text) { send(client_frame(Op::Text, text)); }
    /** The next frame; nullopt when the connection ends or the read times out. */
    std::optional<ServerFrame> next();
    /** True when the relay ends the TCP connection (after any frames) before the read time-out. */
    bool sees_end_of_stream() { return tcp_.wait_closed(); }
    /** Closes the TCP connection (FIN), as a client does after the closing handshake. */
    void close() { tcp_.close(); }

private:
    bool fill(std::size_t n);

    TcpClient tcp_;
    std::string buffer_;
    bool upgraded_ = false;
};

}  // namespace oskrel::test
