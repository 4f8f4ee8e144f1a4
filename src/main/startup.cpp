#include "main/startup.hpp"

#include "main/listeners.hpp"
#include "main/logging.hpp"
#include "main/metrics.hpp"
#include "signaling/accept_loop.hpp"

#include <boost/asio/this_coro.hpp>

namespace oskrel {
namespace net = boost::asio;
using log::Target;

net::awaitable<Error> run_relay(Runtime& runtime, Config config) {
    if (config.tls()) {
        LOG_INFO(Target::relay, "Loading TLS cert from {} and key from {}", *config.cert_path, *config.key_path);
        // TODO(#6): load the certificate chain and key before binding.
    } else {
        LOG_WARN(Target::relay, "No TLS cert/key provided, running in plain WS mode");
    }
    auto& ctx = static_cast<net::io_context&>((co_await net::this_coro::executor).context());
    auto listener = co_await bind_listener(runtime, ctx, config.listen_addr);
    if (!listener) co_return std::move(listener.error());
    LOG_INFO(Target::relay, "Oskrel Relay server starting on {}", config.listen_addr);

    auto metrics = std::make_shared<MetricsRegistry>();
    // TODO(#3): the session store; TODO(#5): the health endpoint on config.health_addr.

    co_return co_await signaling::accept_loop(runtime, std::move(*listener), signaling::Services{metrics});
}

}  // namespace oskrel
