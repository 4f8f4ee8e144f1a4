#pragma once
// What a node of a cluster counts, shown after the relay's own families.

#include "base/metrics.hpp"

#include <array>
#include <chrono>
#include <string>

namespace oskrel::cluster {

/** Why pairs across nodes ended without either client leaving. */
enum class EndCause : std::uint8_t { node, nats, gap };
inline constexpr std::size_t END_CAUSE_COUNT = 3;

/** How a registry operation (one transition, its retries included) went. */
enum class RegistryResult : std::uint8_t { ok, conflict, error };
inline constexpr std::size_t REGISTRY_RESULT_COUNT = 3;

/** Upper bounds of the registry latency histogram, in microseconds. */
inline constexpr std::array<std::uint64_t, 12> REGISTRY_BUCKETS_US{250,   500,    1000,   2500,   5000,    10000,
                                                                   25000, 50000, 100000, 250000, 1000000, 5000000};

struct ClusterMetrics {
    Gauge nats_connected;
    Gauge nodes_alive;  // this node included
    Counter messages_out;
    Counter messages_in;
    Counter bytes_out;
    Counter bytes_in;
    Counter refusals;  // frames of this node's clients refused where their peer is
    Counter malformed;
    std::array<Counter, REGISTRY_RESULT_COUNT> registry_operations;  // conflicts count once per retry
    std::array<Counter, END_CAUSE_COUNT> pairs_ended;
    std::array<Counter, REGISTRY_BUCKETS_US.size()> registry_latency_buckets;  // not cumulative here
    Counter registry_latency_count;
    Counter registry_latency_sum_us;

    Counter& registry(RegistryResult result) noexcept { return registry_operations[static_cast<std::size_t>(result)]; }
    Counter& ended(EndCause cause) noexcept { return pairs_ended[static_cast<std::size_t>(cause)]; }
    void observe_registry(std::chrono::microseconds took) noexcept;
};

/** The families, in Prometheus text format 0.0.4. */
std::string render_cluster_metrics(const ClusterMetrics& metrics);

}  // namespace oskrel::cluster
