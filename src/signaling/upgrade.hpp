#pragma once
// The WebSocket upgrade as the relay receives it: the request head, the
// checks a WebSocket server makes on it, the client IP it names, and the
// 101 answer. No I/O: the caller hands over bytes as they arrive.

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace oskrel::signaling {

/**
 * Reads one upgrade request. A request that fails a check is refused
 * without an HTTP error response; the failure text is what the relay logs.
 */
class UpgradeIntake {
public:
    enum class Status : std::uint8_t { need_more, failed, accepted };

    /** `peer_ip` is the TCP peer: proxy headers are believed only from loopback. */
    explicit UpgradeIntake(boost::asio::ip::address peer_ip);

    /** Takes the next bytes from the client. */
    Status feed(std::span<const std::uint8_t> bytes);

    /** The client ended its side before the request was complete. */
    Status end_of_stream();

    /** Why the request was refused, e.g. "WebSocket protocol error: Junk after client request". */
    const std::string& failure() const noexcept { return failure_; }

    /** Once accepted: the IP the connection is attributed to. */
    const boost::asio::ip::address& client_ip() const noexcept { return client_ip_; }

    /** Once accepted: the complete 101 response to send. */
    const std::string& response() const noexcept { return response_; }

private:
    Status fail(std::string text);
    Status accept();

    boost::asio::ip::address peer_ip_;
    boost::asio::ip::address client_ip_;
    boost::beast::http::request_parser<boost::beast::http::empty_body> parser_;
    std::string pending_;  // bytes the parser has not consumed yet
    std::string failure_;
    std::string response_;
};

/** The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key. */
std::string websocket_accept_key(std::string_view client_key);

}  // namespace oskrel::signaling
