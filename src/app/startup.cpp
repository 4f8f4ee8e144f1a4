#include "app/startup.hpp"

#include "app/health.hpp"
#include "app/memory_return.hpp"
#include "base/listeners.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/service_manager.hpp"
#include "app/tls.hpp"
#include "cluster/cluster_pairing.hpp"
#include "session/local_pairing.hpp"
#include "signaling/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <dlfcn.h>
#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdlib>

namespace oskrel {
namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using log::Target;

namespace {

constexpr std::chrono::seconds MEMORY_CHECK_INTERVAL{1};

std::uint64_t monotonic_microseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

void reload_certificate(signaling::TlsSlot* tls, const Config& config) {
    if (!tls) {
        LOG_INFO(Target::relay, "SIGHUP received in plain WS mode, nothing to reload");
        return;
    }
    auto loaded = load_tls_acceptor(*config.cert_path, *config.key_path);
    if (!loaded) {
        LOG_ERROR(Target::relay, "TLS reload failed, keeping the previous certificate: {}",
                  error_report(loaded.error()));
        return;
    }
    tls->store(std::move(*loaded));
    LOG_INFO(Target::relay, "Reloaded TLS cert from {} and key from {}", *config.cert_path, *config.key_path);
}

// Renewed certificates come in without dropping a session: connections
// already open (or in their handshake) keep the context they started with.
net::awaitable<void> reload_on_hangup(std::unique_ptr<net::signal_set> signals, std::shared_ptr<signaling::TlsSlot> tls,
                                      Config config) {
    for (;;) {
        auto [ec, number] = co_await signals->async_wait(net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        // The service manager waits for READY=1 again after RELOADING=1,
        // whatever the reload's outcome: the relay serves on either way.
        notify_service_manager(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", monotonic_microseconds()));
        reload_certificate(tls.get(), config);
        notify_service_manager("READY=1");
    }
}

/**
 * Returns freed heap pages to the system. mimalloc (when the binary runs on
 * it) keeps them per thread until that thread allocates again, which an
 * idle relay may never do: each worker collects its own. glibc keeps them
 * in its arenas until trimmed.
 */
void give_back_memory(Runtime& runtime) {
    using Collect = void (*)(bool);
    static const auto collect = reinterpret_cast<Collect>(::dlsym(RTLD_DEFAULT, "mi_collect"));
    if (collect) {
        for (std::size_t i = 0; i < runtime.size(); ++i) net::post(runtime.context(i), [] { collect(true); });
        return;
    }
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

/** Gives freed memory back whenever `MemoryReturnRule` says so. Checked every second. */
net::awaitable<void> return_memory_after_departures(Runtime& runtime, std::shared_ptr<MetricsRegistry> metrics) {
    net::steady_timer tick(co_await net::this_coro::executor);
    MemoryReturnRule rule;
    for (;;) {
        tick.expires_after(MEMORY_CHECK_INTERVAL);
        if (auto [ec] = co_await tick.async_wait(net::as_tuple(net::use_awaitable)); ec) co_return;
        const std::uint64_t accepted = metrics->relay_connections_total.get();
        if (rule.due(accepted, metrics->relay_open_connections.get())) give_back_memory(runtime);
    }
}

/** Tells, once a second, how many client-triggered lines each kind had suppressed. */
net::awaitable<void> report_suppressed_lines(std::shared_ptr<signaling::LineBudget> lines) {
    net::steady_timer tick(co_await net::this_coro::executor);
    for (;;) {
        tick.expires_after(std::chrono::seconds(1));
        if (auto [ec] = co_await tick.async_wait(net::as_tuple(net::use_awaitable)); ec) co_return;
        for (const auto& summary : lines->take_summaries()) signaling::log_summary(summary);
    }
}

/** The descriptors this process may hold (its soft limit, already raised to the hard one). */
std::uint64_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return limit.rlim_cur;
}

/**
 * The signaling listener: the socket the service manager passed, or one
 * bound on `address`. Under socket activation the port outlives this
 * process, so a restart refuses no one: clients wait in the backlog.
 */
net::awaitable<Result<net::ip::tcp::acceptor>> signaling_listener(Runtime& runtime, net::io_context& ctx,
                                                                  const std::string& address) {
    auto inherited = inherited_listener(ctx);
    if (!inherited) co_return inherited.error();
    if (*inherited) {
        boost::system::error_code ec;
        LOG_INFO(Target::relay, "Serving on the socket {} passed by the service manager; listen address {} not used",
                 (*inherited)->local_endpoint(ec), address);
        co_return std::move(**inherited);
    }
    auto bound = co_await bind_listener(runtime, ctx, address);
    if (bound) co_return std::move(bound);
    // The system's and the resolver's texts do not say which address failed.
    Error error = bound.error();
    error.message += fmt::format(", listen address \"{}\"", address);
    co_return error;
}

std::string_view signal_name(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

/** Joins the cluster: it waits for NATS and listens for the other nodes, blocking its thread meanwhile. */
net::awaitable<Result<std::shared_ptr<cluster::ClusterPairing>>> join_cluster(cluster::ClusterSettings settings,
                                                                             session::QueueBudget budget) {
    std::string error;
    auto joined = cluster::ClusterPairing::join({std::move(settings), budget}, error);
    if (!joined) co_return Error{std::move(error), {}};
    co_return joined;
}

/** The other nodes hear that this one leaves, after what is on its way to them; blocks its thread a moment. */
net::awaitable<void> leave_cluster(std::shared_ptr<cluster::ClusterPairing> cluster) {
    cluster->leave_cluster();
    co_return;
}

/**
 * The drain after a stop signal: every connection is told to go away (Close
 * 1001 after what is queued for it) and gets until the limit to end. A
 * second signal ends the process at once.
 */
net::awaitable<void> drain(net::signal_set& stop_signals, const signaling::Services& services,
                           std::chrono::seconds limit, int first_signal) {
    auto& open = services.metrics->relay_open_connections;
    notify_service_manager("STOPPING=1");
    LOG_INFO(Target::relay, "{} received, closing {} connections (drain limit {}s)", signal_name(first_signal),
             open.get(), limit.count());
    services.connections->go_away_all();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    net::steady_timer poll(stop_signals.get_executor());
    // A second signal is waited for once for the whole drain; the polls are
    // raced against that one wait.
    bool again = false;
    int second_signal = 0;
    stop_signals.async_wait([&](boost::system::error_code ec, int number) {
        if (ec) return;
        again = true;
        second_signal = number;
        poll.cancel();
    });
    while (open.get() > 0 && std::chrono::steady_clock::now() < deadline && !again) {
        poll.expires_after(std::chrono::milliseconds(20));
        co_await poll.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (again) {
        LOG_WARN(Target::relay, "{} received again, exiting without waiting for {} connections",
                 signal_name(second_signal), open.get());
        std::_Exit(128 + second_signal);
    }
    stop_signals.cancel();
    if (open.get() == 0) LOG_INFO(Target::relay, "Drain finished: all connections closed");
    else LOG_WARN(Target::relay, "Drain limit reached: closing {} remaining connections", open.get());
}

}  // namespace

net::awaitable<std::optional<Error>> run_relay(Runtime& runtime, Config config) {
    const auto queue_limits = read_queue_limits(std::getenv(QUEUE_MAX_BYTES_VAR), std::getenv(QUEUE_BUDGET_BYTES_VAR));
    if (!queue_limits) co_return queue_limits.error();
    const auto drain_limit = read_drain_limit(std::getenv(DRAIN_SECONDS_VAR));
    if (!drain_limit) co_return drain_limit.error();
    const auto intake_timeout =
        read_client_timeout(INTAKE_TIMEOUT_VAR, std::getenv(INTAKE_TIMEOUT_VAR), signaling::DEFAULT_INTAKE_TIMEOUT);
    if (!intake_timeout) co_return intake_timeout.error();
    const auto message_timeout =
        read_client_timeout(MESSAGE_TIMEOUT_VAR, std::getenv(MESSAGE_TIMEOUT_VAR), signaling::DEFAULT_MESSAGE_TIMEOUT);
    if (!message_timeout) co_return message_timeout.error();
    const auto liveness = read_liveness(std::getenv(PING_SECONDS_VAR), std::getenv(IDLE_TIMEOUT_VAR),
                                        signaling::PING_INTERVAL, signaling::DEFAULT_IDLE_TIMEOUT);
    if (!liveness) co_return liveness.error();
    const auto rate_limit = read_rate_limit(std::getenv(RATE_LIMIT_VAR));
    if (!rate_limit) co_return rate_limit.error();
    const auto ipv6_prefix = read_ipv6_prefix(std::getenv(IPV6_PREFIX_VAR));
    if (!ipv6_prefix) co_return ipv6_prefix.error();
    const auto per_client = read_max_connections_per_ip(std::getenv(MAX_CONNECTIONS_PER_IP_VAR));
    if (!per_client) co_return per_client.error();
    auto origins = read_allowed_origins(std::getenv(ALLOWED_ORIGINS_VAR));
    if (!origins) co_return origins.error();
    const auto agent_tokens = read_metrics_agent_tokens(std::getenv(METRICS_AGENT_TOKENS_VAR));
    if (!agent_tokens) co_return agent_tokens.error();
    auto cluster_settings = read_cluster_settings(std::getenv(CLUSTER_NATS_URL_VAR), std::getenv(CLUSTER_NODE_VAR),
                                                  std::getenv(CLUSTER_REPLICAS_VAR));
    if (!cluster_settings) co_return cluster_settings.error();
    if (auto error = tls_paths_error(config)) co_return std::move(*error);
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
    net::signal_set stop_signals(ctx, SIGTERM, SIGINT);
    auto metrics = std::make_shared<MetricsRegistry>();
    const session::QueueBudget queue_budget{.per_queue_bytes = queue_limits->per_queue_bytes,
                                            .total_bytes = queue_limits->total_bytes,
                                            .queued = &metrics->relay_queued_bytes,
                                            .refusals = &metrics->limit_hits(Limit::queue_budget)};
    // A cluster node joins before it binds: a client it took before could not be paired.
    std::shared_ptr<cluster::ClusterPairing> cluster;
    if (*cluster_settings) {
        // On the blocking pool, as host-name lookups are: no worker waits for NATS. Made
        // before the co_await, which then holds no temporary that owns strings.
        auto joining = net::co_spawn(runtime.blocking(), join_cluster(std::move(**cluster_settings), queue_budget),
                                     net::use_awaitable);
        auto joined = co_await std::move(joining);
        if (!joined) co_return joined.error();
        cluster = std::move(*joined);
        LOG_INFO(Target::relay, "Cluster node {} (epoch {:016x}) joined through {}", cluster->node(),
                 cluster->epoch(), cluster->server());
    }
    auto listener = co_await signaling_listener(runtime, ctx, config.listen_addr);
    if (!listener) co_return listener.error();
    LOG_INFO(Target::relay, "Oskrel Relay server starting on {}", config.listen_addr);

    std::shared_ptr<session::Pairing> pairing = cluster;
    if (!pairing) pairing = std::make_shared<session::LocalPairing>(std::make_shared<session::LockedSessionStore>());
    net::co_spawn(ctx, return_memory_after_departures(runtime, metrics), LogTaskException{Target::relay});
    auto stop_health = std::make_shared<net::cancellation_signal>();
    // The completion handler keeps the signal alive as long as the task can use its slot.
    net::co_spawn(ctx, serve_health(runtime, config.health_addr, metrics, pairing, *agent_tokens, cluster),
                  net::bind_cancellation_slot(stop_health->slot(), [stop_health](std::exception_ptr ep) {
                      LogTaskException{Target::relay}(ep);
                  }));

    signaling::Services services{
        .metrics = metrics,
        .pairing = pairing,
        .limiter = *rate_limit ? std::make_shared<signaling::RateLimiter>(**rate_limit, *ipv6_prefix) : nullptr,
        .timings = {.ping_interval = liveness->ping_interval,
                    .intake = *intake_timeout,
                    .message = *message_timeout,
                    .idle = liveness->idle_timeout},
        .queue_budget = queue_budget,
        .lines = std::make_shared<signaling::LineBudget>(*ipv6_prefix),
        .intake = std::make_shared<signaling::IntakeGate>(signaling::IntakeGate::Limits{
            .per_address = signaling::INTAKE_PER_ADDRESS_MAX,
            .total = signaling::intake_total_for(descriptor_limit()),
            .ipv6_prefix = *ipv6_prefix,
        }),
        .per_client = std::make_shared<signaling::ConnectionCap>(*per_client, *ipv6_prefix),
        .draining = std::make_shared<signaling::DrainingList>(signaling::draining_total_for(descriptor_limit())),
        .origins = *origins ? std::make_shared<const ws::AllowedOrigins>(std::move(**origins)) : nullptr,
    };
    net::co_spawn(ctx, report_suppressed_lines(services.lines), LogTaskException{Target::relay});
    notify_service_manager("READY=1");
    auto ended = co_await (signaling::accept_loop(runtime, std::move(*listener), services, std::move(tls_slot)) ||
                           stop_signals.async_wait(net::as_tuple(net::use_awaitable)));
    if (ended.index() == 0) co_return std::get<0>(std::move(ended));
    // Stopped by a signal: the accept loop has ended and closed the listener.
    stop_health->emit(net::cancellation_type::terminal);
    // The health task ends on this context; let it close its listener first.
    co_await net::post(ctx, net::use_awaitable);
    const auto [ec, number] = std::get<1>(ended);
    if (cluster) {
        auto leaving = net::co_spawn(runtime.blocking(), leave_cluster(cluster), net::use_awaitable);
        co_await std::move(leaving);
    }
    co_await drain(stop_signals, services, *drain_limit, ec ? SIGTERM : number);
    co_return std::nullopt;
}

}  // namespace oskrel
