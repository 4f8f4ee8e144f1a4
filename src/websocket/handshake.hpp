#pragma once
// The server side of the WebSocket opening handshake: the upgrade request
// head, the checks a WebSocket server makes on it, and the 101 answer. No
// I/O: the caller hands over bytes as they arrive. Whom the request speaks
// for is not decided here; the proxy headers are handed on as they came.

#include "base/error.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskrel::ws {

/**
 * The web origins a server takes upgrades from. Browsers send the page's
 * origin with every WebSocket upgrade, so this keeps other sites' pages
 * from using the relay through their visitors; other clients send none and
 * are not affected.
 */
class AllowedOrigins {
public:
    /**
     * A comma-separated list of "scheme://host[:port]" origins (spaces
     * around entries ignored). Case does not matter, nor does a scheme's
     * default port (":443" for https, ":80" for http) or a trailing "/".
     */
    static Result<AllowedOrigins> parse(std::string_view list);

    /** Whether an upgrade carrying this Origin value may proceed. */
    bool allows(std::string_view origin) const;

    std::size_t size() const noexcept { return origins_.size(); }

private:
    std::vector<std::string> origins_;  // normalised
};

/**
 * Reads one upgrade request. A request that fails a check is refused
 * without an HTTP error response, except for a foreign Origin, which gets
 * 403; the failure text is what the relay logs. One per connection, used
 * by one thread.
 */
class ServerHandshake {
public:
    enum class Status : std::uint8_t { need_more, failed, accepted };

    /** Why a request was refused. */
    enum class Refusal : std::uint8_t {
        malformed,      // not HTTP, a body, bytes after the head
        not_websocket,  // HTTP, but not a WebSocket upgrade (a plain GET, a wrong version)
        origin,         // an Origin that is not allowed
        incomplete,     // the client ended its side before the head was complete
    };

    /** `origins`, when given, must outlive the handshake; without it any Origin is taken. */
    explicit ServerHandshake(const AllowedOrigins* origins = nullptr) : origins_(origins) {}

    /** Takes the next bytes from the client. */
    Status feed(std::span<const std::uint8_t> bytes);

    /**
     * Bytes of the request taken so far: what an unfinished head makes the
     * relay hold (in the parser, or waiting for it), within the parser's
     * limit on a head.
     */
    std::size_t taken_bytes() const noexcept { return taken_; }

    /** The client ended its side before the request was complete. */
    Status end_of_stream();

    /** Why the request was refused, e.g. "WebSocket protocol error: Junk after client request". */
    const std::string& failure() const noexcept { return failure_; }

    /** Once failed: the kind of refusal. */
    Refusal refusal() const noexcept { return refusal_; }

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

    /** Once accepted: the complete 101 response to send; once failed: what to send first (may be empty). */
    const std::string& response() const noexcept { return response_; }

private:
    Status fail(Refusal refusal, std::string text);
    Status accept();

    const AllowedOrigins* origins_;
    Refusal refusal_ = Refusal::malformed;
    boost::beast::http::request_parser<boost::beast::http::empty_body> parser_;
    std::string pending_;  // bytes the parser has not consumed yet
    std::size_t taken_ = 0;
    std::string failure_;
    std::optional<std::string> x_real_ip_;
    std::optional<std::string> x_forwarded_for_;
    std::string response_;
};

/** The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key. */
std::string accept_key(std::string_view client_key);

}  // namespace oskrel::ws
