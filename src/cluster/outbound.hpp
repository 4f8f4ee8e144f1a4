#pragma once
// What leaves a node for the others, and the threads that make it leave:
// the one publisher of the node's inbox traffic, the senders that reach a
// client on another node through it, and the pool on which the registry's
// blocking round trips run. Worker threads only ever append to a queue here.

#include "cluster/cluster_metrics.hpp"
#include "cluster/inbox.hpp"
#include "session/peer_queue.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace oskrel::cluster {

class NatsClient;

/** How many messages may wait for the publisher: beyond, frames are refused as by a full budget. */
inline constexpr std::size_t OUTBOUND_MESSAGES = 1 << 16;

/** Where one node instance's inbox is. */
struct Destination {
    std::string node;
    std::uint64_t epoch;
    std::string subject;
};

/** A small pool for the registry's blocking round trips; a job posted runs on one of its threads. */
class JobPool {
public:
    explicit JobPool(int threads);
    /** Runs what is posted already, then joins. */
    ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    void post(std::function<void()> job);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

/**
 * The one publisher of a node's inbox traffic: a bounded queue that worker
 * threads fill without waiting, emptied in order by one thread, which
 * numbers each link's messages, splits what the server cannot take whole,
 * and puts what waits for one node into as few NATS messages as fit.
 */
class Outbound {
public:
    struct Item {
        std::shared_ptr<const Destination> to;
        InboxKind kind;
        std::uint64_t target = 0;
        std::uint64_t source = 0;
        std::uint64_t revision = 0;
        std::string body;
        bool budgeted = false;  // its bytes are taken from the queue budget until published
    };

    Outbound(NatsClient& client, std::string node, std::uint64_t epoch, session::QueueBudget budget,
             ClusterMetrics& metrics);
    ~Outbound();
    Outbound(const Outbound&) = delete;
    Outbound& operator=(const Outbound&) = delete;

    /** A relayed message: refused when the node is out, or the queue or the budget is full. */
    session::Pushed data(Item item);
    /** The relay's own messages: outside the bounds, as notices are in a queue; false when the node is out. */
    bool control(Item item);
    /** Out of the cluster: nothing more is taken, and what waits is dropped. */
    void close();
    /** Back, under a new epoch, which starts new links. */
    void open(std::uint64_t epoch);
    /** Waits (a bounded time) until what is queued now has been handed to the connection. */
    void flush(std::chrono::milliseconds patience);

private:
    /** One NATS message being filled for one node instance. */
    struct Batch {
        std::shared_ptr<const Destination> to;
        std::string bytes;
        std::size_t messages = 0;
    };

    void run();
    Batch& batch_for(const std::shared_ptr<const Destination>& to, std::vector<Batch>& batches);
    void add(const Item& item, std::uint64_t epoch, std::vector<Batch>& batches);
    void send(Batch& batch);

    NatsClient& client_;
    const std::string node_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Item> queue_;
    std::uint64_t epoch_;
    session::QueueBudget budget_;
    ClusterMetrics& metrics_;
    bool open_ = true;
    bool stopping_ = false;
    bool busy_ = false;
    // The publisher thread's own.
    std::uint64_t links_epoch_ = 0;
    std::unordered_map<std::uint64_t, std::uint64_t> sequences_;  // by target epoch: one node instance
    std::thread thread_;
};

/**
 * A sender to connection `target` on another node, for this node's
 * connection `source`: its pushes go through `out`, named so that a refusal
 * there comes back to `source`.
 */
session::PeerSender remote_sender(std::shared_ptr<Outbound> out, std::shared_ptr<const Destination> to,
                                  std::uint64_t target, std::uint64_t source, std::uint64_t revision);

}  // namespace oskrel::cluster
