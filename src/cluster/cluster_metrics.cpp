/*
 * Turns the cluster counters into Prometheus text: each family gets its HELP and TYPE lines, then
 * one sample line per label value. observe_registry records latencies into per-bucket counters
 * that each hold only their own range. The renderer makes them cumulative while writing and
 * converts microseconds to seconds. The label arrays must list names in enum order, because the
 * enums index the counter arrays.
 */
#include "cluster/cluster_metrics.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace oskrel::cluster {
namespace {

// The positional {0} puts the name on both lines from a single argument.
void family(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
    fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n", name, help, type);
}

}  // namespace

// A negative duration counts as 0 and lands in the first bucket. For example, 3000 us fails 2500
// and fits 5000, so it goes to index 4. Anything above 5 s fits no bucket but is still counted and
// summed.
void ClusterMetrics::observe_registry(std::chrono::microseconds took) noexcept {
    const auto us = static_cast<std::uint64_t>(took.count() < 0 ? 0 : took.count());
    for (std::size_t i = 0; i < REGISTRY_BUCKETS_US.size(); ++i)
        if (us <= REGISTRY_BUCKETS_US[i]) {
            registry_latency_buckets[i].inc();
            break;
        }
    registry_latency_count.inc();
    registry_latency_sum_us.add(us);
}

// Every sample is appended through the same back_inserter; the doubled braces in the format
// strings emit literal label braces.
std::string render_cluster_metrics(const ClusterMetrics& m) {
    std::string out;
    auto it = std::back_inserter(out);
    family(out, "relay_cluster_nats_connected", "Whether this node is connected to NATS", "gauge");
    fmt::format_to(it, "relay_cluster_nats_connected {}\n", m.nats_connected.get());
    family(out, "relay_cluster_nodes_alive", "Relay nodes heard within the liveness limit, this one included",
           "gauge");
    fmt::format_to(it, "relay_cluster_nodes_alive {}\n", m.nodes_alive.get());
    family(out, "relay_cluster_remote_messages_total", "Messages sent to and received from other nodes", "counter");
    fmt::format_to(it, "relay_cluster_remote_messages_total{{direction=\"out\"}} {}\n", m.messages_out.get());
    fmt::format_to(it, "relay_cluster_remote_messages_total{{direction=\"in\"}} {}\n", m.messages_in.get());
    family(out, "relay_cluster_remote_bytes_total", "Bytes sent to and received from other nodes", "counter");
    fmt::format_to(it, "relay_cluster_remote_bytes_total{{direction=\"out\"}} {}\n", m.bytes_out.get());
    fmt::format_to(it, "relay_cluster_remote_bytes_total{{direction=\"in\"}} {}\n", m.bytes_in.get());
    family(out, "relay_cluster_remote_refusals_total",
           "Messages of this node's clients that the peer's queue on another node refused", "counter");
    fmt::format_to(it, "relay_cluster_remote_refusals_total {}\n", m.refusals.get());
    family(out, "relay_cluster_registry_operations_total", "Registry reads and writes by result", "counter");
    // Same order as RegistryResult, whose values index registry_operations.
    constexpr std::array<std::string_view, REGISTRY_RESULT_COUNT> results{"ok", "conflict", "error"};
    for (std::size_t i = 0; i < results.size(); ++i)
        fmt::format_to(it, "relay_cluster_registry_operations_total{{result=\"{}\"}} {}\n", results[i],
                       m.registry_operations[i].get());
    family(out, "relay_cluster_registry_seconds", "Time of one registry transition, retries included", "histogram");
    // Running total, so each le line reports everything at or below its bound: bucket counts 2, 0,
    // 1 print as 2, 2, 3.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < REGISTRY_BUCKETS_US.size(); ++i) {
        cumulative += m.registry_latency_buckets[i].get();
        // Bounds print in seconds, so 250 us becomes 0.00025.
        fmt::format_to(it, "relay_cluster_registry_seconds_bucket{{le=\"{}\"}} {}\n",
                       static_cast<double>(REGISTRY_BUCKETS_US[i]) / 1e6, cumulative);
    }
    // Uses the total count rather than the running sum, so observations above the last bound
    // appear here.
    fmt::format_to(it, "relay_cluster_registry_seconds_bucket{{le=\"+Inf\"}} {}\n", m.registry_latency_count.get());
    fmt::format_to(it, "relay_cluster_registry_seconds_sum {}\n",
                   static_cast<double>(m.registry_latency_sum_us.get()) / 1e6);
    fmt::format_to(it, "relay_cluster_registry_seconds_count {}\n", m.registry_latency_count.get());
    family(out, "relay_cluster_pairs_ended_total",
           "Pairs across nodes ended by a node's death, the loss of NATS, or a gap in a node's messages", "counter");
    // Same order as EndCause, whose values index pairs_ended.
    constexpr std::array<std::string_view, END_CAUSE_COUNT> causes{"node", "nats", "gap"};
    for (std::size_t i = 0; i < causes.size(); ++i)
        fmt::format_to(it, "relay_cluster_pairs_ended_total{{cause=\"{}\"}} {}\n", causes[i], m.pairs_ended[i].get());
    family(out, "relay_cluster_malformed_messages_total",
           "Inbox messages dropped: malformed, of another version, or for an earlier instance of this node", "counter");
    fmt::format_to(it, "relay_cluster_malformed_messages_total {}\n", m.malformed.get());
    return out;
}

}  // namespace oskrel::cluster
