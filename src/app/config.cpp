/*
 * Reads the relay's start-up settings from the command line and from environment-variable values
 * passed in as C strings. Each reader gives back the parsed value, a fallback when the variable is
 * unset (a null pointer), or an Error naming the variable and the rejected text. whole_number is
 * the shared numeric parser, and positive_number is the same parser with zero refused. A few
 * readers lean on others: read_liveness reuses read_client_timeout and then checks the two results
 * against each other, and the queue budget falls back to a share of usable_memory. Second counts
 * are capped at one day before they become durations.
 */
#include "app/config.hpp"

#include "base/utf8.hpp"
#include "base/version.hpp"
#include "session/peer_queue.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>

namespace oskrel {

// Arguments are positional: the listen address, then the certificate path, then the key path.
// Anything not given keeps the default that Config already holds.
Config read_config(int argc, const char* const* argv, const char* health_env) {
    Config config;
    if (argc > 1) config.listen_addr = argv[1];
    // An empty path is how an unset variable in a service file arrives: it names no file.
    if (argc > 2 && *argv[2] != '\0') config.cert_path = argv[2];
    if (argc > 3 && *argv[3] != '\0') config.key_path = argv[3];
    // A health address that is not valid UTF-8 is ignored rather than rejected, so the default
    // address stays in place.
    if (health_env != nullptr && is_valid_utf8(health_env)) config.health_addr = health_env;
    return config;
}

namespace {

// Accepts only plain decimal digits covering the whole text. For example, "30s" stops at 's' and
// fails the end check; "", "+5" and "-5" fail inside from_chars; a value past 2^64-1 fails with
// result_out_of_range. Every one of these failures gives the same Error text.
Result<std::uint64_t> whole_number(const char* variable, const char* value, std::uint64_t fallback,
                                   std::string_view unit, bool zero_allowed) {
    if (value == nullptr) return fallback;
    const std::string_view text(value);
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // With zero_allowed false, the text "0" fails here and the message asks for a "positive"
    // number. The fallback is never checked, so a fallback of 0 can still be returned.
    if (ec != std::errc{} || end != text.data() + text.size() || (number == 0 && !zero_allowed))
        return Error{fmt::format("invalid {} value \"{}\": expected a {} number of {}", variable, text,
                                 zero_allowed ? "whole" : "positive", unit),
                     {}};
    return number;
}

Result<std::uint64_t> positive_number(const char* variable, const char* value, std::uint64_t fallback,
                                      std::string_view unit) {
    return whole_number(variable, value, fallback, unit, false);
}

/** The memory this process may use: the machine's, or its cgroup's limit when that is lower. */
std::uint64_t usable_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // Falls back to 4 GiB when sysconf cannot report the physical memory.
    std::uint64_t memory = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 4ull << 30;
    // Uses the cgroup v2 path only. If the file is missing or unreadable, the extraction fails and
    // the machine total stays.
    std::ifstream cgroup("/sys/fs/cgroup/memory.max");
    std::uint64_t limit = 0;
    // For example, a 16 GiB machine whose memory.max holds 2147483648 yields 2 GiB, which makes
    // the default queue budget 512 MiB.
    if (cgroup >> limit && limit > 0 && limit < memory) memory = limit;  // "max" reads as no number
    return memory;
}

}  // namespace

Result<QueueLimits> read_queue_limits(const char* per_queue_env, const char* total_env) {
    // The per-queue value is checked first, so when both variables are bad, only the per-queue
    // error is reported.
    auto per_queue = positive_number(QUEUE_MAX_BYTES_VAR, per_queue_env, session::PEER_QUEUE_MAX_BYTES, "bytes");
    if (!per_queue) return per_queue.error();
    auto total = positive_number(QUEUE_BUDGET_BYTES_VAR, total_env, usable_memory() / 4, "bytes");
    if (!total) return total.error();
    return QueueLimits{*per_queue, *total};
}

Result<std::chrono::seconds> read_drain_limit(const char* env) {
    auto seconds = positive_number(DRAIN_SECONDS_VAR, env, DEFAULT_DRAIN_SECONDS, "seconds");
    if (!seconds) return seconds.error();
    // Values above a day are clamped without any error: "100000" becomes 86400 s.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(*seconds, 86400)));
}

// Unlike the other duration readers, this one lets 0 through unchanged; the clamp below leaves it
// at 0.
Result<std::chrono::seconds> read_client_timeout(const char* variable, const char* env, std::chrono::seconds fallback) {
    auto seconds = whole_number(variable, env, static_cast<std::uint64_t>(fallback.count()), "seconds", true);
    if (!seconds) return seconds.error();
    // A day is far beyond any use, and keeps deadlines clear of the clock's range.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(*seconds, 86400)));
}

Result<Liveness> read_liveness(const char* ping_env, const char* idle_env, std::chrono::seconds ping,
                               std::chrono::seconds idle) {
    auto ping_seconds = positive_number(PING_SECONDS_VAR, ping_env, static_cast<std::uint64_t>(ping.count()), "seconds");
    if (!ping_seconds) return ping_seconds.error();
    auto idle_timeout = read_client_timeout(IDLE_TIMEOUT_VAR, idle_env, idle);
    if (!idle_timeout) return idle_timeout.error();
    // The ping interval is clamped before the comparison. So ping 100000 together with idle 86400
    // compares 86400 <= 86400 and fails.
    const auto interval = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(*ping_seconds, 86400)));
    // An idle timeout of 0 skips the check. Otherwise it must be strictly longer than the
    // interval: ping 30 with idle 30 fails, and ping 30 with idle 31 passes.
    if (idle_timeout->count() != 0 && *idle_timeout <= interval)
        return Error{fmt::format("{} ({}) must be longer than {} ({}): a client answering every Ping would be taken "
                                 "for dead",
                                 IDLE_TIMEOUT_VAR, idle_timeout->count(), PING_SECONDS_VAR, interval.count()),
                     {}};
    return Liveness{interval, *idle_timeout};
}

// Returns nothing when both paths are given or both are absent. Only exactly one path is an error.
std::optional<Error> tls_paths_error(const Config& config) {
    const bool cert = config.cert_path.has_value();
    const bool key = config.key_path.has_value();
    if (cert && !key)
        return Error{fmt::format("a certificate ({}) was given without a private key: TLS needs both", *config.cert_path),
                     {}};
    if (key && !cert)
        return Error{fmt::format("a private key ({}) was given without a certificate: TLS needs both", *config.key_path),
                     {}};
    return std::nullopt;
}

Result<std::size_t> read_worker_count(const char* env) {
    // Unset gives the fallback 0, which passes through unchanged. An explicit "0" is rejected by
    // positive_number.
    auto workers = positive_number(WORKERS_VAR, env, 0, "threads");
    if (!workers) return workers.error();
    // This branch can only be reached with a parsed value, so env is non-null when the message
    // quotes it.
    if (*workers > MAX_WORKERS)
        return Error{fmt::format("invalid {} value \"{}\": at most {} threads", WORKERS_VAR, env, MAX_WORKERS), {}};
    return static_cast<std::size_t>(*workers);
}

Action requested_action(int argc, const char* const* argv) {
    // Scans every argument in order, and the first help or version flag wins. For example,
    // "--version --help" gives version, and a flag placed after the listen address still counts.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return Action::help;
        if (arg == "--version") return Action::version;
    }
    return Action::serve;
}

std::string usage_text(std::string_view program) {
    // {0} is used twice, so the program name appears on both usage lines.
    return fmt::format(
        "Usage: {0} [LISTEN_ADDR [CERT_PEM KEY_PEM]]\n"
        "       {0} -h | --help | --version\n"
        "\n"
        "WebSocket pairing relay: an Agent registers a routing key, an App connects\n"
        "with the same key, and the relay carries their traffic between them.\n"
        "\n"
        "Arguments:\n"
        "  LISTEN_ADDR  IP:port, [IPv6]:port or host:port to serve on (default {1})\n"
        "  CERT_PEM     certificate chain, leaf first (PEM)\n"
        "  KEY_PEM      private key (PEM); with both files the relay serves TLS, with one\n"
        "               it does not start\n"
        "\n"
        "Environment:\n"
        "  {2}  health/metrics endpoint address (default {3})\n"
        "  RELAY_LOG          log filter, e.g. info, debug, warn,oskrel_relay=debug (default info)\n"
        "  RELAY_LOG_STYLE    colours: always, never or auto (default auto)\n"
        "  RELAY_LOG_FORMAT   json for one JSON object per log line (default text)\n"
        "  RELAY_WORKERS      worker threads (default one per CPU the process may use)\n"
        "  RELAY_QUEUE_MAX_BYTES     bytes that may wait for one connection (default 65 MiB)\n"
        "  RELAY_QUEUE_BUDGET_BYTES  bytes that may wait for all connections (default 1/4 of memory)\n"
        "  RELAY_DRAIN_SECONDS       how long a shutdown waits for connections to close (default 10)\n"
        "  RELAY_INTAKE_TIMEOUT_SECONDS   time for the TLS handshake and upgrade request, and again\n"
        "                                 for the first message (default 10; 0 for none)\n"
        "  RELAY_MESSAGE_TIMEOUT_SECONDS  time for one frame or message to arrive (default 60; 0 for none)\n"
        "  RELAY_PING_SECONDS             Pings to waiting and paired clients this often (default 30)\n"
        "  RELAY_IDLE_TIMEOUT_SECONDS     a client silent this long, not even answering Pings, is ended\n"
        "                                 (default 75; 0 for never)\n"
        "  RELAY_RATE_LIMIT               new connections per client address: N/SECONDS (default 10/60;\n"
        "                                 0 for no limit)\n"
        "  RELAY_IPV6_PREFIX              leading bits of an IPv6 address that name one client for\n"
        "                                 the rate limit and the other per-client bounds, 1-128\n"
        "                                 (default 64)\n"
        "  RELAY_MAX_CONNECTIONS_PER_IP   upgraded connections one client address may hold at once;\n"
        "                                 more get 429 (default 128; 0 for no limit)\n"
        "  RELAY_ALLOWED_ORIGINS          comma-separated web origins allowed to connect, e.g.\n"
        "                                 https://app.example.com (default: any); others get 403\n"
        "  RELAY_METRICS_AGENT_TOKENS     on or off: a relay_agent_token line per Agent key prefix\n"
        "                                 on /metrics (default on)\n"
        "  RELAY_CLUSTER_NATS_URL         nats://host:port: cluster mode, pairing across relays\n"
        "                                 through NATS (default: off, one process)\n"
        "  RELAY_CLUSTER_NODE             this node's name, 1-32 of A-Z a-z 0-9 _ -\n"
        "                                 (default: host name and process id)\n"
        "  RELAY_CLUSTER_REPLICAS         replicas of the registry bucket it creates, 1-5 (default 1)\n"
        "\n"
        "Under systemd socket activation (LISTEN_FDS) the relay serves on the passed socket\n"
        "instead of LISTEN_ADDR, and with NOTIFY_SOCKET set it reports READY=1, RELOADING=1\n"
        "and STOPPING=1 to the service manager.\n"
        "\n"
        "Signals:\n"
        "  SIGHUP             reload the certificate and key from the same paths;\n"
        "                     on failure the previous ones stay in service\n"
        "  SIGTERM, SIGINT    stop accepting, send every client a Close (1001), deliver what\n"
        "                     is queued, exit 0 once all connections are closed or the\n"
        "                     drain limit has passed; a second signal exits at once\n",
        program, DEFAULT_LISTEN_ADDR, HEALTH_ADDR_VAR, DEFAULT_HEALTH_ADDR);
}

Result<std::optional<signaling::RateLimit>> read_rate_limit(const char* env) {
    // Unset means the default RateLimit. Only the exact text "0" turns limiting off; "00" has no
    // slash and is invalid.
    if (env == nullptr) return signaling::RateLimit{};
    const std::string_view text(env);
    if (text == "0") return std::nullopt;
    const auto invalid = [&] {
        return Error{fmt::format("invalid {} value \"{}\": expected N/SECONDS (at most {} per at most 86400 s), or 0 "
                                 "for no limit",
                                 RATE_LIMIT_VAR, text, signaling::RATE_LIMIT_MAX_ADMISSIONS),
                     {}};
    };
    // Splits at the first slash. "10/60" gives 10 admissions per 60 s, while "10/60/5" leaves
    // "60/5" for the seconds part, which fails the whole-text check.
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return invalid();
    std::uint64_t admissions = 0;
    std::uint64_t seconds = 0;
    const auto number = [](std::string_view part, std::uint64_t& out) {
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
        return !part.empty() && ec == std::errc{} && end == part.data() + part.size();
    };
    // The admission count is checked against RATE_LIMIT_MAX_ADMISSIONS before the uint32 cast
    // below.
    if (!number(text.substr(0, slash), admissions) || !number(text.substr(slash + 1), seconds) || admissions == 0 ||
        admissions > signaling::RATE_LIMIT_MAX_ADMISSIONS || seconds == 0 || seconds > 86400)
        return invalid();
    return signaling::RateLimit{static_cast<std::uint32_t>(admissions),
                                std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds))};
}

Result<unsigned> read_ipv6_prefix(const char* env) {
    const auto invalid = [&] {
        return Error{fmt::format("invalid {} value \"{}\": expected a whole number from 1 to 128", IPV6_PREFIX_VAR, env),
                     {}};
    };
    // Both parse failures and values over 128 are reported with this reader's own message, which
    // states the 1-128 range, instead of whole_number's message.
    auto bits = whole_number(IPV6_PREFIX_VAR, env, signaling::IPV6_CLIENT_PREFIX, "bits", false);
    if (!bits || *bits > 128) return invalid();
    return static_cast<unsigned>(*bits);
}

Result<std::size_t> read_max_connections_per_ip(const char* env) {
    // Zero is allowed here. The fallback is used only when the variable is unset.
    auto most = whole_number(MAX_CONNECTIONS_PER_IP_VAR, env, signaling::DEFAULT_MAX_CONNECTIONS_PER_IP,
                             "connections", true);
    if (!most) return most.error();
    if (*most > MAX_CONNECTIONS_PER_IP)
        return Error{fmt::format("invalid {} value \"{}\": at most {} connections", MAX_CONNECTIONS_PER_IP_VAR, env,
                                 MAX_CONNECTIONS_PER_IP),
                     {}};
    return static_cast<std::size_t>(*most);
}

Result<std::optional<ws::AllowedOrigins>> read_allowed_origins(const char* env) {
    // An empty value counts as unset, so it allows any origin rather than none.
    if (env == nullptr || *env == '\0') return std::nullopt;
    auto origins = ws::AllowedOrigins::parse(env);
    // The parser's reason is folded into a message that names the variable; its causes are
    // dropped.
    if (!origins)
        return Error{fmt::format("invalid {} value \"{}\": {}", ALLOWED_ORIGINS_VAR, env, origins.error().message), {}};
    return std::move(*origins);
}

Result<bool> read_metrics_agent_tokens(const char* env) {
    // Matching is exact and case-sensitive: "ON" or "on " is an error.
    if (env == nullptr) return true;
    const std::string_view text(env);
    if (text == "on") return true;
    if (text == "off") return false;
    return Error{fmt::format("invalid {} value \"{}\": expected on or off", METRICS_AGENT_TOKENS_VAR, text), {}};
}

Result<std::optional<cluster::ClusterSettings>> read_cluster_settings(const char* url_env, const char* node_env,
                                                                     const char* replicas_env) {
    // An unset or empty URL returns an empty optional and is not an error.
    if (url_env == nullptr || *url_env == '\0') return std::optional<cluster::ClusterSettings>{};
    cluster::ClusterSettings settings;
    settings.nats_url = url_env;
    const std::string_view url(url_env);
    if (!url.starts_with("nats://") && !url.starts_with("tls://"))
        return Error{fmt::format("invalid {} value \"{}\": expected nats://host:port", CLUSTER_NATS_URL_VAR,
                                 cluster::redacted_url(url)),
                     {}};
    // The default node name is checked by the same rule as a configured one.
    settings.node = node_env ? node_env : cluster::default_node_name();
    if (!cluster::valid_node_name(settings.node))
        return Error{fmt::format("invalid {} value \"{}\": expected 1 to 32 of A-Z, a-z, 0-9, _ and -",
                                 CLUSTER_NODE_VAR, settings.node),
                     {}};
    if (replicas_env) {
        const std::string_view text(replicas_env);
        int replicas = 0;
        // Parsed as int, so "-1" parses and is then refused by the range check. An unset value
        // leaves the replica count that ClusterSettings already holds.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), replicas);
        if (ec != std::errc() || end != text.data() + text.size() || replicas < 1 || replicas > 5)
            return Error{fmt::format("invalid {} value \"{}\": expected 1 to 5", CLUSTER_REPLICAS_VAR, text), {}};
        settings.replicas = replicas;
    }
    return std::optional<cluster::ClusterSettings>(std::move(settings));
}

std::string version_text() { return fmt::format("oskrel-relay {}", relay_version()); }

}  // namespace oskrel
