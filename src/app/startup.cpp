#include "app/startup.hpp"

#include "app/health.hpp"
#include "base/listeners.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "app/tls.hpp"
#include "signaling/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include <cstdlib>

namespace oskrel {
namespace net = boost::asio;
using log::Target;

namespace {

// Renewed certificates come in without dropping a session: connections
// already open (or in their handshake) keep the context they started with.
net::awaitable<void> reload_on_hangup(std::unique_ptr<net::signal_set> signals, std::shared_ptr<signaling::TlsSlot> tls,
                                      Config config) {
    for (;;) {
        auto [ec, number] = co_await signals->async_wait(net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        if (!tls) {
            LOG_INFO(Target::relay, "SIGHUP received in plain WS mode, nothing to reload");
            continue;
        }
        auto loaded = load_tls_acceptor(*config.cert_path, *config.key_path);
        if (!loaded) {
            LOG_ERROR(Target::relay, "TLS reload failed, keeping the previous certificate: {}",
                      error_report(loaded.error()));
            continue;
        }
        tls->store(std::move(*loaded));
        LOG_INFO(Target::relay, "Reloaded TLS cert from {} and key from {}", *config.cert_path, *config.key_path);
    }
}

}  // namespace

net::awaitable<Error> run_relay(Runtime& runtime, Config config) {
    const auto queue_limits = read_queue_limits(std::getenv(QUEUE_MAX_BYTES_VAR), std::getenv(QUEUE_BUDGET_BYTES_VAR));
    if (!queue_limits) co_return queue_limits.error();
    // Loaded before anything is bound: bad material never leaves a half-started relay.
    std::shared_ptr<net::ssl::context> tls;
    if (config.tls()) {
        LOG_INFO(Target::relay, "Loading TLS cert from {} and key from {}", *config.cert_path, *config.key_path);
        auto loaded = load_tls_acceptor(*config.cert_path, *config.key_path);
        if (!loaded) co_return loaded.error();
        tls = std::move(*loaded);
    } else {
        LOG_WARN(Target::relay, "No TLS cert/key provided, running in plain WS mode");
    }
    auto& ctx = static_cast<net::io_context&>((co_await net::this_coro::executor).context());
    // Installed before anything is bound, so that from the first listening
    // line on a SIGHUP can no longer end the process.
    std::shared_ptr<signaling::TlsSlot> tls_slot;
    if (tls) tls_slot = std::make_shared<signaling::TlsSlot>(std::move(tls));
    net::co_spawn(ctx, reload_on_hangup(std::make_unique<net::signal_set>(ctx, SIGHUP), tls_slot, config),
                  LogTaskException{Target::relay});
    auto listener = co_await bind_listener(runtime, ctx, config.listen_addr);
    if (!listener) co_return std::move(listener.error());
    LOG_INFO(Target::relay, "Oskrel Relay server starting on {}", config.listen_addr);

    auto metrics = std::make_shared<MetricsRegistry>();
    auto store = std::make_shared<session::LockedSessionStore>();
    net::co_spawn(ctx, serve_health(runtime, config.health_addr, metrics, store), LogTaskException{Target::relay});

    signaling::Services services{
        .metrics = metrics,
        .store = store,
        .limiter = std::make_shared<signaling::RateLimiter>(),
        .queue_budget = {.per_queue_bytes = queue_limits->per_queue_bytes,
                         .total_bytes = queue_limits->total_bytes,
                         .queued = &metrics->relay_queued_bytes},
    };
    co_return co_await signaling::accept_loop(runtime, std::move(*listener), std::move(services), std::move(tls_slot));
}

}  // namespace oskrel
