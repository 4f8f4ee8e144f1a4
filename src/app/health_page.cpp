/*
 * Turns the bytes of one request into a page and a reply. request_path finds the path word,
 * route_health_request chooses the page by the path's prefix, health_response wraps a body in
 * headers, and render_connections builds the Agent listing.
 */
#include "app/health_page.hpp"

#include "base/escape.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

namespace oskrel {

// Example: "GET /metrics HTTP/1.1" gives "GET" as word 1 and returns "/metrics" as word 2; a lone
// "GET" returns "/".
std::string_view request_path(std::string_view request) {
    int word = 0;
    while (!request.empty()) {
        while (std::size_t n = leading_white_space(request)) request.remove_prefix(n);
        if (request.empty()) break;
        std::size_t end = 0;
        while (end < request.size() && leading_white_space(request.substr(end)) == 0) ++end;
        if (++word == 2) return request.substr(0, end);
        request.remove_prefix(end);
    }
    return "/";
}

HealthRoute route_health_request(std::string_view request) {
    // Invalid bytes become an empty request, so the path is "/".
    if (!is_valid_utf8(request)) request = {};
    const std::string_view path = request_path(request);
    // Prefix matches mean "/metricsx" or "/metrics?x" also select metrics.
    if (path.starts_with("/metrics")) return {HealthPage::metrics, path};
    if (path.starts_with("/debug/connections")) return {HealthPage::connections, path};
    if (path.starts_with("/ready")) return {HealthPage::ready, path};
    return {HealthPage::liveness, path};
}

std::string health_response(HealthPage page, std::string_view body, bool unavailable) {
    const std::string_view content_type =
        page == HealthPage::metrics ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain";
    // Content-Length is the body's size in bytes.
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       unavailable ? "503 Service Unavailable" : "200 OK", content_type, body.size(), body);
}

std::string render_connections(std::size_t agent_count, std::size_t app_count,
                               std::span<const std::string> agent_key_prefixes) {
    std::string out = fmt::format("Active agents: {}\nActive apps:   {}\nAgent tokens (first 8 chars):\n",
                                  agent_count, app_count);
    for (std::size_t i = 0; i < agent_key_prefixes.size(); ++i) {
        if (i > 0) out += '\n';
        out += "  - ";
        // A key holding a line feed would otherwise add a fake Agent line.
        out += escape_client_text(agent_key_prefixes[i]);
    }
    // With no prefixes, the heading line is followed by an empty line.
    out += '\n';
    return out;
}

}  // namespace oskrel
