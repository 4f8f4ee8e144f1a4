#pragma once
// The server side of the WebSocket opening handshake: the upgrade request
// head, the checks a WebSocket server makes on it, and the 101 answer. No
// I/O: the caller hands over bytes as they arrive. Whom the request speaks
// for is not decided here; the proxy headers are handed on as they came.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oskrel::ws {

/**
 * Reads one upgrade request. A request that fails a check is refused
 * without an HTTP error response; the failure text is what the relay logs.
 * One per connection, used by one thread.
 */
class ServerHandshake {
public:
    enum class Status : std::uint8_t { need_more, failed, accepted };

    /** Takes the next bytes from the client. */
    Status feed(std::span<const std::uint8_t> bytes);

    /** The client ended its side before the request was complete. */
    Status end_of_stream();

    /** Why the request was refused, e.g. "WebSocket protocol error: Junk after client request". */
    const std::string& failure() const noexcept { return failure_; }

    /**
     * Once accepted: the first "X-Real-IP" value, when there is one. A proxy
     * sets this header, replacing whatever the client sent.
     */
    const std::optional<std::string>& x_real_ip() const noexcept { return x_real_ip_; }

    /**
     * Once accepted: the last "X-Forwarded-For" value, when there is one. A
     * proxy that does not fold the client's header into its own adds its
     * header after it.
     */
    const std::optional<std::string>& x_forwarded_for() const noexcept { return x_forwarded_for_; }

    /** Once accepted: the complete 101 response to send. */
    const std::string& response() const noexcept { return response_; }

private:
    Status fail(std::string text);
    Status accept();

    boost::beast::http::request_parser<boost::beast::http::empty_body> parser_;
    std::string pending_;  // bytes the parser has not consumed yet
    std::string failure_;
    std::optional<std::string> x_real_ip_;
    std::optional<std::string> x_forwarded_for_;
    std::string response_;
};

/** The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key. */
std::string accept_key(std::string_view client_key);

}  // namespace oskrel::ws
