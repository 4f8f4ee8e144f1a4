#pragma once
// The local HTTP endpoint for monitoring: liveness, metrics and a listing of
// registered Agents. One request per connection, always "200 OK".

#include "app/health_page.hpp"
#include "base/metrics.hpp"
#include "base/runtime.hpp"
#include "cluster/cluster_pairing.hpp"
#include "session/pairing.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace oskrel {

/** How long a request may take to arrive before it is answered as empty. */
inline constexpr std::chrono::milliseconds HEALTH_READ_TIMEOUT{500};

/**
 * Binds `address` and answers requests for ever. If it cannot bind it logs
 * a warning and returns; the relay runs on without the endpoint. The
 * listening line shows `address` as given, or the bound address when the
 * given port is 0. `agent_tokens` false leaves the `relay_agent_token` lines
 * out of /metrics (the listing keeps them).
 */
boost::asio::awaitable<void> serve_health(Runtime& runtime, std::string address,
                                          std::shared_ptr<MetricsRegistry> metrics,
                                          std::shared_ptr<const session::Pairing> pairing,
                                          bool agent_tokens = true,
                                          std::shared_ptr<const cluster::ClusterPairing> cluster = nullptr);

/**
 * Answers one request: one read of at most 1024 bytes within 500 ms, the
 * route chosen by the path's prefix, the response, the shutdown of the
 * sending side and a debug line. Errors are dropped. A cluster node
 * (`cluster`) adds its families to /metrics and answers /ready with 503
 * while it is out of its cluster.
 */
boost::asio::awaitable<void> handle_health_request(boost::asio::ip::tcp::socket socket,
                                                   boost::asio::ip::tcp::endpoint peer,
                                                   std::shared_ptr<const session::Pairing> pairing,
                                                   std::shared_ptr<MetricsRegistry> metrics,
                                                   bool agent_tokens = true,
                                                   std::shared_ptr<const cluster::ClusterPairing> cluster = nullptr);

/** Whether an address text asks for port 0 (any number of zeros after the last ':'). */
bool has_port_zero(std::string_view address);

}  // namespace oskrel
