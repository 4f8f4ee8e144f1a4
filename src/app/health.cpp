/*
 * Runs the monitoring endpoint. serve_health binds the listener, logs where it listens, then
 * accepts in a loop and spawns handle_health_request on the same context for each connection. Each
 * handler reads one request, picks the page with route_health_request, builds the body from the
 * shared pairing, metrics and optional cluster objects, writes health_response and shuts down its
 * sending side. The accept loop ends when its accept is aborted.
 */
#include "app/health.hpp"

#include "base/escape.hpp"
#include "base/listeners.hpp"
#include "base/logging.hpp"
#include "base/version.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace oskrel {
namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using tcp = net::ip::tcp;
using log::Target;

namespace {

// Errors come back as tuple values instead of exceptions, so a failed read, write or accept never
// throws out of a coroutine.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

/** Out of descriptors or memory: the listener stays readable, so pause instead of spinning. */
bool resource_exhausted(const boost::system::error_code& ec) {
    // ENFILE, the system-wide table being full, is checked by its raw value alongside the
    // process's own descriptor limit.
    return ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory;
}

}  // namespace

bool has_port_zero(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    // Both "localhost" (no colon) and "host:" (nothing after it) give false; "[::1]:000" gives
    // true.
    if (colon == std::string_view::npos || colon + 1 == address.size()) return false;
    const std::string_view port = address.substr(colon + 1);
    return port.find_first_not_of('0') == std::string_view::npos;
}

net::awaitable<void> handle_health_request(tcp::socket socket, tcp::endpoint peer,
                                           std::shared_ptr<const session::Pairing> pairing,
                                           std::shared_ptr<MetricsRegistry> metrics, bool agent_tokens,
                                           std::shared_ptr<const cluster::ClusterPairing> cluster) {
    std::array<char, HEALTH_REQUEST_BYTES> buffer{};
    net::steady_timer timer(socket.get_executor());
    timer.expires_after(HEALTH_READ_TIMEOUT);
    // The read and the timer race; the `||` operator cancels whichever loses. Index 0 is the read
    // and index 1 is the timer.
    const auto first =
        co_await (socket.async_read_some(net::buffer(buffer), use_tuple) || timer.async_wait(use_tuple));
    std::size_t received = 0;
    // On a timeout or a read error, `received` stays 0. The empty request then routes to "/", the
    // liveness page, and is still answered.
    if (first.index() == 0) {
        const auto [ec, n] = std::get<0>(first);
        if (!ec) received = n;
    }
    const HealthRoute route = route_health_request(std::string_view(buffer.data(), received));

    std::string body;
    bool unavailable = false;
    switch (route.page) {
        case HealthPage::metrics: {
            // With `agent_tokens` false the listing leaves the prefixes out of /metrics; the
            // connections page below always asks for them.
            const session::Listing snap = pairing->listing(agent_tokens);
            body = render_metrics(*metrics, snap.agents, snap.apps, snap.agent_key_prefixes);
            body += render_process_metrics(*metrics, read_process_stats(), relay_version());
            if (cluster) body += cluster::render_cluster_metrics(cluster->metrics());
            break;
        }
        case HealthPage::connections: {
            const session::Listing snap = pairing->listing(true);
            body = render_connections(snap.agents, snap.apps, snap.agent_key_prefixes);
            break;
        }
        case HealthPage::ready:
            // Only a cluster node can be unavailable; without `cluster`, /ready answers "OK".
            unavailable = cluster && !cluster->in_cluster();
            body = unavailable ? "out of cluster" : "OK";
            break;
        case HealthPage::liveness: body = "OK"; break;
    }
    const std::string response = health_response(route.page, body, unavailable);
    // The write's outcome is ignored. Shutting down the send side afterwards marks the end of the
    // response for the peer.
    co_await net::async_write(socket, net::buffer(response), use_tuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    LOG_DEBUG(Target::relay, "Health/metrics probe from {} → {}", peer, ClientText{route.path});
}

net::awaitable<void> serve_health(Runtime& runtime, std::string address, std::shared_ptr<MetricsRegistry> metrics,
                                  std::shared_ptr<const session::Pairing> pairing, bool agent_tokens,
                                  std::shared_ptr<const cluster::ClusterPairing> cluster) {
    // This assumes the coroutine runs on an io_context executor.
    auto& ctx = static_cast<net::io_context&>((co_await net::this_coro::executor).context());
    auto listener = co_await bind_listener(runtime, ctx, address);
    if (!listener) {
        LOG_WARN(Target::relay, "Failed to bind health server on {}: {}", address, listener.error().message);
        co_return;
    }
    // A configured port 0 tells nobody where to scrape; the bound one does.
    boost::system::error_code local_ec;
    const auto local = listener->local_endpoint(local_ec);
    if (has_port_zero(address) && !local_ec) {
        LOG_INFO(Target::relay, "Health/metrics server listening on http://{}", local);
    } else {
        LOG_INFO(Target::relay, "Health/metrics server listening on http://{}", address);
    }
    net::steady_timer pause(ctx);
    for (;;) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await listener->async_accept(peer, use_tuple);
        // run_relay cancels this task through its slot after a stop signal, which aborts the
        // pending accept.
        if (ec == net::error::operation_aborted) co_return;  // the relay is shutting down
        if (ec) {
            LOG_DEBUG(Target::relay, "Health accept error: {}", os_error_text(ec));
            // Other accept errors, such as a peer that reset before being accepted, retry at once
            // without pausing.
            if (resource_exhausted(ec)) {
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
            }
            continue;
        }
        // Each request runs detached so a slow client cannot hold up accepting. Its copies of the
        // shared pointers keep the pairing and metrics alive until it ends.
        net::co_spawn(ctx, handle_health_request(std::move(socket), peer, pairing, metrics, agent_tokens, cluster),
                      LogTaskException{Target::relay});
    }
}

}  // namespace oskrel
