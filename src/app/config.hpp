#pragma once
// What the relay is told at start-up: three positional arguments and one
// environment variable, read once and never changed.

#include "base/error.hpp"
#include "cluster/settings.hpp"
#include "signaling/connection_cap.hpp"
#include "signaling/rate_limiter.hpp"
#include "websocket/handshake.hpp"

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oskrel {

inline constexpr const char* DEFAULT_LISTEN_ADDR = "0.0.0.0:9877";
inline constexpr const char* DEFAULT_HEALTH_ADDR = "127.0.0.1:9878";
inline constexpr const char* HEALTH_ADDR_VAR = "RELAY_HEALTH_ADDR";
inline constexpr const char* QUEUE_MAX_BYTES_VAR = "RELAY_QUEUE_MAX_BYTES";
inline constexpr const char* QUEUE_BUDGET_BYTES_VAR = "RELAY_QUEUE_BUDGET_BYTES";
inline constexpr const char* WORKERS_VAR = "RELAY_WORKERS";
inline constexpr const char* DRAIN_SECONDS_VAR = "RELAY_DRAIN_SECONDS";
inline constexpr const char* INTAKE_TIMEOUT_VAR = "RELAY_INTAKE_TIMEOUT_SECONDS";
inline constexpr const char* MESSAGE_TIMEOUT_VAR = "RELAY_MESSAGE_TIMEOUT_SECONDS";
inline constexpr const char* PING_SECONDS_VAR = "RELAY_PING_SECONDS";
inline constexpr const char* IDLE_TIMEOUT_VAR = "RELAY_IDLE_TIMEOUT_SECONDS";
inline constexpr const char* RATE_LIMIT_VAR = "RELAY_RATE_LIMIT";
inline constexpr const char* IPV6_PREFIX_VAR = "RELAY_IPV6_PREFIX";
inline constexpr const char* MAX_CONNECTIONS_PER_IP_VAR = "RELAY_MAX_CONNECTIONS_PER_IP";
inline constexpr const char* ALLOWED_ORIGINS_VAR = "RELAY_ALLOWED_ORIGINS";
inline constexpr const char* METRICS_AGENT_TOKENS_VAR = "RELAY_METRICS_AGENT_TOKENS";
inline constexpr const char* CLUSTER_NATS_URL_VAR = "RELAY_CLUSTER_NATS_URL";
inline constexpr const char* CLUSTER_NODE_VAR = "RELAY_CLUSTER_NODE";
inline constexpr const char* CLUSTER_REPLICAS_VAR = "RELAY_CLUSTER_REPLICAS";
/** How long a shutdown waits for connections to end after telling them to go away. */
inline constexpr std::uint64_t DEFAULT_DRAIN_SECONDS = 10;
inline constexpr std::size_t MAX_WORKERS = 1024;
/** More connections per address than any process could hold descriptors for is a typing error. */
inline constexpr std::uint64_t MAX_CONNECTIONS_PER_IP = 1'000'000;

/** The relay's whole configuration. */
struct Config {
    std::string listen_addr = DEFAULT_LISTEN_ADDR;
    std::optional<std::string> cert_path;  // never empty: an empty argument gives none
    std::optional<std::string> key_path;   // never empty: an empty argument gives none
    std::string health_addr = DEFAULT_HEALTH_ADDR;

    /** TLS is on only when both paths are given. */
    bool tls() const noexcept { return cert_path && key_path; }
};

/**
 * Why the TLS paths cannot be used, when one of them is given without the
 * other: the operator asked for TLS, and serving plain instead would expose
 * what was meant to be secret.
 */
std::optional<Error> tls_paths_error(const Config& config);

/**
 * Reads the positional arguments (listen address, certificate path, key
 * path; later ones are ignored, none is trimmed, an empty path counts as
 * none) and the health address
 * variable's value (`health_env`, nullptr when unset; not valid UTF-8 means
 * the default).
 */
Config read_config(int argc, const char* const* argv, const char* health_env);

/** The byte limits of the connections' queues: one queue's, and all queues' together. */
struct QueueLimits {
    std::uint64_t per_queue_bytes;
    std::uint64_t total_bytes;
};

/**
 * The queue limits from their two variables' values (nullptr when unset):
 * a positive number of bytes each. Unset, one queue may hold one largest
 * message and a little more, and all queues together a quarter of the
 * memory the process may use (the machine's, or its cgroup's limit when
 * lower). A value that is not a positive number is an error.
 */
Result<QueueLimits> read_queue_limits(const char* per_queue_env, const char* total_env);

/** The shutdown's drain limit from the variable's value (nullptr when unset): a positive number of seconds. */
Result<std::chrono::seconds> read_drain_limit(const char* env);

/**
 * A time limit on clients from its variable's value (nullptr when unset:
 * `fallback`): a whole number of seconds, 0 turning the limit off. Anything
 * else is an error naming the variable.
 */
Result<std::chrono::seconds> read_client_timeout(const char* variable, const char* env, std::chrono::seconds fallback);

/** How often registered clients are pinged, and how long one may stay silent before it counts as dead. */
struct Liveness {
    std::chrono::seconds ping_interval;
    std::chrono::seconds idle_timeout;  // 0: never
};

/**
 * The liveness settings from their variables' values (nullptr when unset:
 * `ping`, `idle`): a positive number of seconds between Pings, and a whole
 * number of seconds of silence (0 for no limit), which must be longer than
 * the Ping interval so that a client that answers Pings is never taken for
 * dead.
 */
Result<Liveness> read_liveness(const char* ping_env, const char* idle_env, std::chrono::seconds ping,
                               std::chrono::seconds idle);

/**
 * The number of worker threads from the variable's value (nullptr when
 * unset): 0, meaning one per CPU the process may use, when unset; else a
 * positive number up to MAX_WORKERS, anything else being an error.
 */
Result<std::size_t> read_worker_count(const char* env);

/**
 * The per-address connection limit from its variable's value (nullptr when
 * unset: 10 per 60 s): "N/S", at most N connections per S seconds (N up to
 * RATE_LIMIT_MAX_ADMISSIONS, S up to a day), or "0" for no limit (nullopt).
 */
Result<std::optional<signaling::RateLimit>> read_rate_limit(const char* env);

/**
 * How many leading bits of an IPv6 address name one client wherever clients
 * are bounded, from the variable's value (nullptr when unset: 64): a whole
 * number from 1 to 128. Anything else is an error naming the variable.
 */
Result<unsigned> read_ipv6_prefix(const char* env);

/**
 * The bound on upgraded connections one client address holds at once, from
 * its variable's value (nullptr when unset: DEFAULT_MAX_CONNECTIONS_PER_IP):
 * a whole number up to MAX_CONNECTIONS_PER_IP, 0 for no bound.
 */
Result<std::size_t> read_max_connections_per_ip(const char* env);

/**
 * The web origins allowed to upgrade, from the variable's value (nullptr or
 * empty: any, nullopt): a comma-separated list of "scheme://host[:port]"
 * origins, compared without regard to case. Anything else is an error.
 */
Result<std::optional<ws::AllowedOrigins>> read_allowed_origins(const char* env);

/** Whether /metrics lists every registered Agent's token prefix: "on" (unset) or "off". */
Result<bool> read_metrics_agent_tokens(const char* env);

/** What the command line asks for: serving, or only printing something. */
/**
 * Cluster mode's settings: nullopt without `RELAY_CLUSTER_NATS_URL` (or
 * with it empty); the node name defaults to the host name and process id;
 * replicas from 1 to 5, default 1. The URL's credentials never appear in an
 * error.
 */
Result<std::optional<cluster::ClusterSettings>> read_cluster_settings(const char* url_env, const char* node_env,
                                                                     const char* replicas_env);

enum class Action { serve, help, version };

/**
 * `help` or `version` when any argument is exactly "--help" (or "-h") or
 * "--version" (the first of them wins); these are the only flags, every other argument
 * is positional as `read_config` reads it.
 */
Action requested_action(int argc, const char* const* argv);

/** The --help text: arguments, environment variables and signals. */
std::string usage_text(std::string_view program);

/** The --version line, without its line feed: "oskrel-relay 0.1.0". */
std::string version_text();

}  // namespace oskrel
