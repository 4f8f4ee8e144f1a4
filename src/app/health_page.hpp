#pragma once
// What the health endpoint answers, apart from the socket: which page a
// request asks for, the listing of Agents and the response around a page.
// Pure code: no Asio, no locks, so it is tested and fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace oskrel {

/** The one read of a request fills at most this many bytes; only they are judged. */
inline constexpr std::size_t HEALTH_REQUEST_BYTES = 1024;

/** The request path: the second white-space-separated word, "/" without one. */
std::string_view request_path(std::string_view request);

/** The pages the endpoint serves; every request is answered with one of them. */
enum class HealthPage : std::uint8_t {
    liveness,     // "OK"
    metrics,      // the exposition text, for a path starting "/metrics"
    connections,  // `render_connections`, for a path starting "/debug/connections"
    ready,        // "OK", or 503 while a cluster node is out of its cluster, for a path starting "/ready"
};

/** What one request asks for: the page and the path it was chosen by. */
struct HealthRoute {
    HealthPage page;
    std::string_view path;  // a view into the request, or "/"
};

/**
 * Judges the bytes of a request's single read. Bytes that are not
 * well-formed UTF-8 count as an empty request (path "/", liveness).
 */
HealthRoute route_health_request(std::string_view request);

/**
 * The complete response: "200 OK" ("503 Service Unavailable" when
 * `unavailable`), the page's content type, the length of `body`,
 * "Connection: close", then `body` itself.
 */
std::string health_response(HealthPage page, std::string_view body, bool unavailable = false);

/**
 * The plain-text listing of registered Agents served at /debug/connections;
 * each prefix is shown through `escape_client_text`, so one listed Agent is
 * always one line.
 */
std::string render_connections(std::size_t agent_count, std::size_t app_count,
                               std::span<const std::string> agent_key_prefixes);

}  // namespace oskrel
