#pragma once
// The local HTTP endpoint for monitoring: liveness, metrics and a listing of
// registered Agents. One request per connection, always "200 OK".

#include "base/metrics.hpp"
#include "base/runtime.hpp"
#include "session/session_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <string>

namespace oskrel {

/** How long a request may take to arrive before it is answered as empty. */
inline constexpr std::chrono::milliseconds HEALTH_READ_TIMEOUT{500};
/** The one read of a request fills at most this many bytes. */
inline constexpr std::size_t HEALTH_REQUEST_BYTES = 1024;

/**
 * Binds `address` and answers requests for ever. If it cannot bind it logs
 * a warning and returns; the relay runs on without the endpoint. The
 * listening line shows `address` as given, or the bound address when the
 * given port is 0.
 */
boost::asio::awaitable<void> serve_health(Runtime& runtime, std::string address,
                                          std::shared_ptr<MetricsRegistry> metrics,
                                          std::shared_ptr<session::LockedSessionStore> store);

/**
 * Answers one request: one read of at most 1024 bytes within 500 ms, the
 * route chosen by the path's prefix, the response, the shutdown of the
 * sending side and a debug line. Errors are dropped.
 */
boost::asio::awaitable<void> handle_health_request(boost::asio::ip::tcp::socket socket,
                                                   boost::asio::ip::tcp::endpoint peer,
                                                   std::shared_ptr<session::LockedSessionStore> store,
                                                   std::shared_ptr<MetricsRegistry> metrics);

/** Whether an address text asks for port 0 (any number of zeros after the last ':'). */
bool has_port_zero(std::string_view address);

/** The request path: the second white-space-separated word, "/" without one. */
std::string_view request_path(std::string_view request);

/**
 * The plain-text listing of registered Agents served at /debug/connections;
 * each prefix is shown through `escape_client_text`, so one listed Agent is
 * always one line.
 */
std::string render_connections(std::size_t agent_count, std::size_t app_count,
                               std::span<const std::string> agent_key_prefixes);

}  // namespace oskrel
