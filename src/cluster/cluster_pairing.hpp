#pragma once
// Pairing across relay processes: the registry is a NATS key-value bucket
// shared by every node, changed only by compare-and-set; frames and the
// relay's notices for a client on another node go to that node's inbox
// subject; heartbeats tell which nodes are alive. Each node keeps, for the
// keys its own clients are registered under, the last entry it learnt, so
// that finding a frame's peer stays a local lookup.

#include "cluster/cluster_metrics.hpp"
#include "cluster/inbox.hpp"
#include "cluster/registry_entry.hpp"
#include "cluster/settings.hpp"
#include "session/pairing.hpp"
#include "session/session_store.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace oskrel::cluster {

class NatsClient;

/** How long a node may be silent before it counts as dead, and its heartbeat period. */
inline constexpr std::chrono::milliseconds HEARTBEAT_PERIOD{1000};
inline constexpr std::chrono::milliseconds DEAD_AFTER{3000};
/** How long a joining node listens for the others before it decides anything. */
inline constexpr std::chrono::milliseconds LISTEN_BEFORE_JOINING{1500};
/** How long the registered clients of a node that lost NATS stay before they are sent away. */
inline constexpr std::chrono::milliseconds KEEP_AFTER_NATS_LOSS{2000};
/** How long a start waits for NATS. */
inline constexpr std::chrono::milliseconds NATS_PATIENCE{10000};
/** The reason a first message gets while the node is out of the cluster. */
inline constexpr std::string_view CLUSTER_UNAVAILABLE_REASON = "cluster unavailable, try again later";

class ClusterPairing final : public session::Pairing, public std::enable_shared_from_this<ClusterPairing> {
public:
    struct Options {
        ClusterSettings settings;
        session::QueueBudget budget;  // what frames on their way out and half-joined ones count against
    };

    /**
     * Connects, binds the registry, subscribes, listens for the other nodes
     * for LISTEN_BEFORE_JOINING, and returns the joined node; nullptr and
     * `error` when it cannot (NATS unreachable for NATS_PATIENCE, no
     * JetStream). Blocks its thread meanwhile.
     */
    static std::shared_ptr<ClusterPairing> join(Options options, std::string& error);
    ~ClusterPairing() override;

    void register_agent(const session::RoutingKeyId& key, session::PeerSender own,
                        std::weak_ptr<session::Member> member,
                        std::function<void(session::AgentJoinResult)> done) override;
    void connect_app(const session::RoutingKeyId& key, session::PeerSender own, std::weak_ptr<session::Member> member,
                     std::function<void(session::AppJoinResult)> done) override;
    session::Departure leave(const session::RoutingKeyId& key, session::Role role,
                             std::uint64_t connection_id) override;
    std::optional<session::PeerSender> peer_of(const session::RoutingKeyId& key, session::Role role,
                                               std::uint64_t connection_id) const override;
    session::Listing listing(bool with_prefixes) const override;

    /** The process is stopping: the other nodes hear it now, after what is on its way to them. */
    void leave_cluster();
    /** Whether the node takes registrations: connected, and past its listening time. */
    bool in_cluster() const noexcept { return in_cluster_.load(std::memory_order_acquire); }

    const std::string& node() const noexcept { return node_; }
    std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
    std::string server() const;
    const ClusterMetrics& metrics() const noexcept { return *metrics_; }

    // The node's parts, on their own threads (cluster_pairing.cpp).
    struct Impl;

private:
    explicit ClusterPairing(Options options);

    std::string node_;
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<bool> in_cluster_{false};
    std::shared_ptr<ClusterMetrics> metrics_ = std::make_shared<ClusterMetrics>();
    std::unique_ptr<Impl> impl_;
};

}  // namespace oskrel::cluster
