#include "app/startup.hpp"

#include "app/health.hpp"
#include "base/listeners.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "app/tls.hpp"
#include "signaling/accept_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>

namespace oskrel {
namespace net = boost::asio;
using log::Target;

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
        .tls = std::move(tls),
        .queue_budget = {.per_queue_bytes = queue_limits->per_queue_bytes,
                         .total_bytes = queue_limits->total_bytes,
                         .queued = &metrics->relay_queued_bytes},
    };
    co_return co_await signaling::accept_loop(runtime, std::move(*listener), std::move(services));
}

}  // namespace oskrel
