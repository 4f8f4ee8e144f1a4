#pragma once
// A blocking WebSocket client for end-to-end tests, and small HTTP helpers
// for the health endpoint.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace oskrel::test {

/** One received WebSocket message. */
struct WsMessage {
    bool text = false;
    std::string data;
    bool operator==(const WsMessage&) const = default;
};

/** In a failure message: the kind, and the text or the size of a binary. */
inline void PrintTo(const WsMessage& message, std::ostream* out) {
    if (message.text)
        *out << "text " << message.data.substr(0, 300) << (message.data.size() > 300 ? "..." : "");
    else
        *out << "binary of " << message.data.size() << " bytes";
}

inline WsMessage text(std::string data) { return {true, std::move(data)}; }
inline WsMessage binary(std::string data) { return {false, std::move(data)}; }

/**
 * A client WebSocket on 127.0.0.1. `client_ip`, when set, is sent as
 * "x-real-ip" so that each test gets its own rate-limit allowance.
 */
class WsClient {
public:
    WsClient(std::uint16_t port, std::string_view client_ip = {});
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    bool open() const { return open_; }
    void send_text(std::string_view data);
    void send_binary(std::string_view data);
    /** Sends a Ping and returns the payload of the Pong that answers it (read by `receive`). */
    void send_ping(std::string_view payload);
    /** The next message; nullopt when the connection ends or nothing comes within `timeout`. */
    std::optional<WsMessage> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /**
     * True when the relay ends the connection within `timeout` per read;
     * messages still arriving first are skipped. False on a time-out.
     */
    bool closed_by_relay(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /** Pong payloads received so far. */
    const std::vector<std::string>& pongs() const { return pongs_; }
    /** Ping payloads received so far (each answered by the client). */
    const std::vector<std::string>& pings() const { return pings_; }
    /** Closes with a Close frame. */
    void close();
    /** Drops the TCP connection without a Close frame. */
    void drop();

private:
    boost::asio::io_context ctx_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ctx_};
    std::vector<std::string> pongs_;
    std::vector<std::string> pings_;
    bool open_ = false;
    bool timed_out_ = false;
};

/** Sends `request` raw to the port and returns the whole response. */
std::string http_exchange(std::uint16_t port, std::string_view request);
/** The body of GET `path`. */
std::string http_get_body(std::uint16_t port, std::string_view path);
/** The value of an unlabelled metric sample in the /metrics text; nullopt when absent. */
std::optional<std::uint64_t> metric(std::uint16_t health_port, std::string_view name);

}  // namespace oskrel::test
