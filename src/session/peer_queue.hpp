#pragma once
// Each connection's bounded queue of messages waiting to be written to it.
// Other connections push without ever waiting; the connection itself takes
// messages out in order.

#include "base/metrics.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace oskrel::session {

/** How many messages may wait in one queue; one being written no longer counts. */
inline constexpr std::size_t PEER_QUEUE_CAPACITY = 64;
/**
 * How many payload bytes may wait in one queue, by default: one message of
 * the largest size a client may send (64 MiB) plus room for the small ones
 * around it, so that a reader that keeps up can always be relayed to.
 */
inline constexpr std::uint64_t PEER_QUEUE_MAX_BYTES = 65ull << 20;

/**
 * The byte limits that all queues of the process share: each queue's own,
 * and the total over all queues, kept in `queued` (the exported gauge).
 * A push over either limit is refused like a push into a full queue.
 */
struct QueueBudget {
    std::uint64_t per_queue_bytes = PEER_QUEUE_MAX_BYTES;
    std::uint64_t total_bytes = UINT64_MAX;
    Gauge* queued = nullptr;  // shared level of all queues; none for a queue of its own
};

/** One queued message: written as a text or a binary WebSocket message. */
struct PeerMessage {
    enum class Kind : std::uint8_t { Text, Binary };
    Kind kind;
    std::string payload;

    static PeerMessage text(std::string payload) { return {Kind::Text, std::move(payload)}; }
    static PeerMessage binary(std::string payload) { return {Kind::Binary, std::move(payload)}; }
};

class PeerQueue;
class PeerReceiver;

/**
 * A sending handle. Copies are cheap (one reference-count increment) and
 * may be used from any thread; the queue closes for the receiver, after it
 * has drained what is queued, when the last copy is released.
 */
class PeerSender {
public:
    /** Whether both handles feed the same queue. */
    bool same_queue(const PeerSender& other) const noexcept;

private:
    friend std::pair<PeerSender, PeerReceiver> create_peer_queue(const boost::asio::any_io_executor&, QueueBudget);
    friend bool try_send_to_peer(const PeerSender& sender, PeerMessage message);
    struct Link;
    explicit PeerSender(std::shared_ptr<Link> link) noexcept : link_(std::move(link)) {}
    std::shared_ptr<Link> link_;
};

/**
 * The single consuming end. Move-only; used on one thread at a time. Waiting
 * never consumes anything, so a wait may be cancelled (raced against a timer
 * or a socket read) without losing a message. Releasing the receiver
 * discards what is queued and makes every later push fail.
 */
class PeerReceiver {
public:
    PeerReceiver(PeerReceiver&&) noexcept = default;
    PeerReceiver& operator=(PeerReceiver&&) noexcept;
    ~PeerReceiver();

    /** The oldest queued message, if any, taken out of the queue. */
    std::optional<PeerMessage> try_receive();
    /** True once every sender is gone and nothing is left to take. */
    bool closed() const;
    /**
     * Completes when something may have changed: a push, the last sender
     * leaving, or `notify`. Spurious wake-ups are allowed; callers re-check.
     * Cancellable; yields operation_aborted when cancelled.
     */
    boost::asio::awaitable<boost::system::error_code> wait();
    /** Wakes a pending or the next `wait` (thread-safe). */
    void notify() const;

    /**
     * A handle that wakes this receiver's `wait` and may outlive it; for
     * completion handlers that report into the receiver's loop.
     */
    class Notifier {
    public:
        void notify() const;

    private:
        friend class PeerReceiver;
        explicit Notifier(std::shared_ptr<PeerQueue> queue) noexcept : queue_(std::move(queue)) {}
        std::shared_ptr<PeerQueue> queue_;
    };
    Notifier notifier() const { return Notifier(queue_); }
    /** Waits for the next message; nullopt once the queue is closed and empty, or when cancelled. */
    boost::asio::awaitable<std::optional<PeerMessage>> receive();

private:
    friend std::pair<PeerSender, PeerReceiver> create_peer_queue(const boost::asio::any_io_executor&, QueueBudget);
    explicit PeerReceiver(std::shared_ptr<PeerQueue> queue) noexcept : queue_(std::move(queue)) {}
    std::shared_ptr<PeerQueue> queue_;
};

/**
 * Creates a queue of capacity PEER_QUEUE_CAPACITY under `budget`'s byte
 * limits. `executor` is where the receiver waits (the owning connection's
 * context). The gauge `budget.queued` points to, if any, must outlive the queue.
 */
std::pair<PeerSender, PeerReceiver> create_peer_queue(const boost::asio::any_io_executor& executor,
                                                      QueueBudget budget = {});

/**
 * Appends `message` without waiting. False, and the message is dropped, when
 * the queue is closed, or already holds PEER_QUEUE_CAPACITY messages, or the
 * message would take its bytes or the process's past their limit (these
 * log "Peer queue full (cap=64) — dropping peer"). Thread-safe.
 */
bool try_send_to_peer(const PeerSender& sender, PeerMessage message);

}  // namespace oskrel::session
