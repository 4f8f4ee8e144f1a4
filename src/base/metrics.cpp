/*
 * Builds the Prometheus text exposition from a MetricsRegistry and the caller's counts.
 * render_metrics writes the nine fixed families from FAMILIES, the optional per-prefix agent
 * gauge, the queued-bytes gauge and two labelled counter families. render_process_metrics writes
 * the process collector families, the open-connections gauge and the build-info sample, and its
 * text follows render_metrics' on the metrics page. The label tables here are indexed by the
 * numeric value of the Limit and HandshakeFailure enums, so their order must follow those enums.
 * Agent key prefixes and the version pass through append_label_value before they are written.
 */
#include "base/metrics.hpp"

#include "base/escape.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace oskrel {

namespace {

// A fixed family's name, help text and exposition type; the name appears in the HELP and TYPE
// lines and again as the sample name.
struct Family {
    std::string_view name;
    std::string_view help;
    std::string_view type;
};

// Order matters: render_metrics pairs entry i with values[i], so the two gauges must stay last,
// where agent_count and app_count sit.
constexpr std::array<Family, 9> FAMILIES{{
    {"relay_connections_total", "Total WebSocket connections accepted", "counter"},
    {"relay_handshakes_total", "Total successful handshakes (register+connect)", "counter"},
    {"relay_bytes_forwarded_total", "Total bytes forwarded between peers", "counter"},
    {"relay_rate_limit_hits_total", "Total requests rejected by rate limiter", "counter"},
    {"relay_errors_total", "Total signaling/forward errors", "counter"},
    {"relay_p2p_signal_frames_total", "P2P signaling text frames forwarded", "counter"},
    // Fixed text: Pings leave from a connection's own write side, not from a forward task.
    {"relay_idle_ping_sent_total", "WebSocket Ping frames sent by relay forward tasks", "counter"},
    {"relay_active_agents", "Currently registered agents", "gauge"},
    {"relay_active_apps", "Currently registered apps", "gauge"},
}};

// Entry i is the label of the Limit whose value is i, so adding or moving a Limit member needs the
// same change here and in LIMIT_COUNT; limit_label relies on this order too.
constexpr std::array<std::string_view, LIMIT_COUNT> LIMIT_LABELS{
    "intake_per_address", "intake_total",  "intake_timeout", "first_message_timeout",
    "message_timeout",    "idle_timeout", "queue_budget",   "connections_per_address",
    "draining_total",
};

// Entry i labels the HandshakeFailure whose value is i, the same order the enum declares, from tls
// to budget.
constexpr std::array<std::string_view, HANDSHAKE_FAILURE_COUNT> HANDSHAKE_FAILURE_LABELS{
    "tls", "closed", "timeout", "evicted", "not_websocket", "malformed", "origin", "io", "budget",
};

/** A counter family with one sample per label value, in the order of `values`. */
template <std::size_t N>
void append_labelled_counters(std::string& out, std::string_view name, std::string_view help, std::string_view label,
                              const std::array<std::string_view, N>& values, const std::array<Counter, N>& counters) {
    auto it = std::back_inserter(out);
    // {0} repeats the family name in both the HELP and the TYPE line.
    fmt::format_to(it, "# HELP {0} {1}\n# TYPE {0} counter\n", name, help);
    // The doubled braces write literal braces, so with the limit table, i = 2 and a counter
    // reading 5 give relay_limit_hits_total{limit="intake_timeout"} 5.
    for (std::size_t i = 0; i < N; ++i)
        fmt::format_to(it, "{}{{{}=\"{}\"}} {}\n", name, label, values[i], counters[i].get());
}

void append_family(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                   std::string_view sample) {
    // The caller passes the whole sample line, labels included, so this only adds the HELP and
    // TYPE lines and the final line feed.
    fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n{3}\n", name, help, type, sample);
}

/**
 * One sample per label set, in the order the prefixes first come, its value
 * the number of Agents with it: keys that share their first 8 bytes share
 * a label set, and a label set given twice is no valid exposition. The
 * label as written is what counts, since the visible form of a control
 * character can spell the same text as other bytes do.
 */
void append_agent_token_series(std::string& out, std::span<const std::string> prefixes) {
    // series keeps the first-seen order of labels; index maps each written label to its slot in
    // series, so a repeated label only raises that slot's count.
    std::vector<std::pair<std::string, std::uint64_t>> series;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& prefix : prefixes) {
        std::string label;
        append_label_value(label, prefix);
        // series.size() is the slot a new label would take, stored only when the label is new:
        // prefixes written as "ab", "cd", "ab" give ("ab", 2) then ("cd", 1).
        const auto [at, added] = index.try_emplace(label, series.size());
        if (added) series.emplace_back(std::move(label), 1);
        else ++series[at->second].second;
    }
    auto it = std::back_inserter(out);
    for (const auto& [label, agents] : series)
        fmt::format_to(it, "relay_agent_token{{token=\"{}\"}} {}\n", label, agents);
}

}  // namespace

std::string_view limit_label(Limit limit) noexcept { return LIMIT_LABELS[static_cast<std::size_t>(limit)]; }

std::string render_metrics(const MetricsRegistry& m, std::size_t agent_count, std::size_t app_count,
                           std::span<const std::string> agent_key_prefixes) {
    // Read every counter before assembling, so each value is one load.
    const std::array<std::uint64_t, 9> values{
        m.relay_connections_total.get(),     m.relay_handshakes_total.get(),
        m.relay_bytes_forwarded_total.get(), m.relay_rate_limit_hits_total.get(),
        m.relay_errors_total.get(),          m.relay_p2p_signal_frames_total.get(),
        m.relay_idle_ping_sent_total.get(),  agent_count,
        app_count,
    };
    std::string out;
    // Only a size guess of about 40 bytes per prefix sample; a longer text still grows the string.
    out.reserve(2000 + agent_key_prefixes.size() * 40);
    auto it = std::back_inserter(out);
    for (std::size_t i = 0; i < FAMILIES.size(); ++i) {
        const auto& f = FAMILIES[i];
        // Each fixed family has one unlabelled sample, e.g. relay_active_agents 3 when agent_count
        // is 3.
        fmt::format_to(it, "# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", f.name, f.help, f.type, values[i]);
    }
    // The HELP and TYPE lines of relay_agent_token are written only when at least one sample
    // follows them.
    if (!agent_key_prefixes.empty()) {
        out += "# HELP relay_agent_token Currently registered agents by token prefix (first 8 chars)\n"
               "# TYPE relay_agent_token gauge\n";
        append_agent_token_series(out, agent_key_prefixes);
    }
    append_family(out, "relay_queued_bytes", "Bytes of relayed messages waiting in connection queues or still arriving",
                  "gauge", fmt::format("relay_queued_bytes {}", m.relay_queued_bytes.get()));
    // The label table and the counter array share N, so each counter is printed under the label at
    // its own index.
    append_labelled_counters(out, "relay_limit_hits_total",
                             "Connections and messages stopped by a limit on what one client may hold or take", "limit",
                             LIMIT_LABELS, m.relay_limit_hits);
    append_labelled_counters(out, "relay_handshake_failures_total",
                             "Connections that ended before their WebSocket upgrade, by reason", "reason",
                             HANDSHAKE_FAILURE_LABELS, m.relay_handshake_failures);
    return out;
}

std::string render_process_metrics(const MetricsRegistry& metrics, const std::optional<ProcessStats>& process,
                                   std::string_view version) {
    std::string out;
    out.reserve(1400);
    // Names, types, units and help texts as the official client libraries'
    // process collectors write them, so that stock dashboards work.
    if (process) {
        // A generic lambda, so the double fields and the integer fields both go through fmt's
        // default formatting.
        const auto sample = [](std::string_view name, auto value) { return fmt::format("{} {}", name, value); };
        append_family(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
                      sample("process_cpu_seconds_total", process->cpu_seconds));
        append_family(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge",
                      sample("process_max_fds", process->max_fds));
        append_family(out, "process_open_fds", "Number of open file descriptors.", "gauge",
                      sample("process_open_fds", process->open_fds));
        append_family(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
                      sample("process_resident_memory_bytes", process->resident_memory_bytes));
        append_family(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                      "gauge", sample("process_start_time_seconds", process->start_time_seconds));
        append_family(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
                      sample("process_virtual_memory_bytes", process->virtual_memory_bytes));
    }
    // Written whether or not process figures could be read, so the page always ends with this
    // gauge and the build info.
    append_family(out, "relay_open_connections", "Currently open client connections (accepted, not yet closed)",
                  "gauge", fmt::format("relay_open_connections {}", metrics.relay_open_connections.get()));
    // The version is written inside the quotes through append_label_value, as the agent prefixes
    // are, and the sample's value is always 1.
    std::string info = "relay_build_info{version=\"";
    append_label_value(info, version);
    info += "\"} 1";
    append_family(out, "relay_build_info", "Build information of the running relay", "gauge", info);
    return out;
}

}  // namespace oskrel
