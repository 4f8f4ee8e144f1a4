#pragma once
// Each connection's bounded queue of messages waiting to be written to it.
// Other connections push without ever waiting; the connection itself takes
// messages out in order, woken only when an empty queue gets something.

#include "base/metrics.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oskrel::session {

/** How many messages may wait in one queue; one being written no longer counts. */
inline constexpr std::size_t PEER_QUEUE_CAPACITY = 64;
/**
 * How many payload bytes may wait in one queue, by default: one message of
 * the largest size a client may send (64 MiB) plus room for the small ones
 * around it, so that a reader that keeps up can always be relayed to.
 */
inline constexpr std::uint64_t PEER_QUEUE_MAX_BYTES = 65ull << 20;

/** How many more messages a queue takes when they are the relay's own notices. */
inline constexpr std::size_t NOTICE_ROOM = 16;
/**
 * A holder of more than this many bytes (a queue, or a message still
 * arriving) may fill the process-wide budget only to three quarters: the
 * last quarter stays for the small ones, so that one client's large
 * backlogs cannot stop the signaling of everyone else.
 */
inline constexpr std::uint64_t SMALL_HOLDER_BYTES = 1ull << 20;

/**
 * The bytes held for all connections of one client address: their queues
 * and their messages still arriving. Shared by those connections' budgets;
 * lock-free.
 */
struct ClientHoldings {
    std::atomic<std::uint64_t> bytes{0};
};

/**
 * The byte limits that all queues of the process share: each queue's own,
 * and the total over all queues (and messages still arriving), kept in
 * `queued` (the exported gauge). A push over either limit is refused like a
 * push into a full queue; one refused by the total counts in `refusals`.
 */
struct QueueBudget {
    std::uint64_t per_queue_bytes = PEER_QUEUE_MAX_BYTES;
    std::uint64_t total_bytes = UINT64_MAX;
    Gauge* queued = nullptr;     // shared level of all holders; none for a queue of its own
    Counter* refusals = nullptr;  // pushes and messages the total refused
    /**
     * What the holder's client address holds in all, for one connection's
     * budget; none where no client is known (a local proxy that named none,
     * a queue of the cluster's own). It must outlive the holder's last use
     * of the budget: a queue's is its receiver's end, which gives back
     * what it holds and refuses every later push.
     */
    ClientHoldings* client = nullptr;

    /**
     * The share of the total a client address may hold and still count as
     * small: one large message's worth, at least, and an eighth of the
     * total, so that many small holders of one client are large together.
     */
    std::uint64_t client_share() const noexcept { return std::max(SMALL_HOLDER_BYTES, total_bytes / 8); }

    /**
     * Takes `n` bytes of the total for a holder that then holds `held`
     * bytes (`n` included); false, and nothing taken, when the total would
     * be passed. A large holder, or any holder of a client address that
     * then holds more than its share, may take it only to three quarters.
     * Lock-free.
     */
    bool take(std::uint64_t n, std::uint64_t held) const noexcept {
        if (!queued) return true;
        const std::uint64_t client_held = client ? client->bytes.fetch_add(n, std::memory_order_relaxed) + n : 0;
        const bool large = held > SMALL_HOLDER_BYTES || client_held > client_share();
        if (queued->try_add(n, large ? total_bytes - total_bytes / 4 : total_bytes)) return true;
        if (client) client->bytes.fetch_sub(n, std::memory_order_relaxed);
        return false;
    }
    /** Adds `n` bytes beyond every limit: the relay's own notices. */
    void add(std::uint64_t n) const noexcept {
        if (queued) queued->add(n);
        if (queued && client) client->bytes.fetch_add(n, std::memory_order_relaxed);
    }
    /** Gives back `n` bytes taken or added before. */
    void give(std::uint64_t n) const noexcept {
        if (!queued) return;
        queued->sub(n);
        if (client) client->bytes.fetch_sub(n, std::memory_order_relaxed);
    }
};

/**
 * What one holder has taken of a budget for bytes it keeps until it lets
 * go of them: a message still arriving, a request head still arriving.
 */
class BudgetHold {
public:
    /**
     * Holds `held` bytes from now on, taking or giving back the difference;
     * false, and nothing changed, when the budget cannot take more.
     */
    bool hold(const QueueBudget& budget, std::uint64_t held) noexcept {
        if (held > held_ && !budget.take(held - held_, held)) return false;
        if (held < held_) budget.give(held_ - held);
        held_ = held;
        return true;
    }
    /** Gives back all it holds; most holders never took anything, and cost no shared atomic here. */
    void release(const QueueBudget& budget) noexcept {
        if (held_ != 0) budget.give(std::exchange(held_, 0));
    }

private:
    std::uint64_t held_ = 0;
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

/** What became of a push: taken, or why not. Tests true when taken. */
struct Pushed {
    enum class Outcome : std::uint8_t {
        taken,
        queue_full,   // the receiver's queue is at its message or byte limit
        budget_full,  // the process-wide byte budget is
        closed,       // the receiver is gone
    };
    Outcome outcome;

    explicit operator bool() const noexcept { return outcome == Outcome::taken; }
};

/**
 * What a receiver is told through when its queue needs looking at. Called
 * on the receiver's own executor; the receiver re-checks, so a call may
 * find nothing new.
 */
class QueueWaker {
public:
    virtual void on_queue() = 0;

protected:
    ~QueueWaker() = default;
};

/**
 * A peer in another process, reached by a sender of its own kind: the
 * push hands the message to whatever carries it there and answers at once;
 * a refusal where the peer is comes back to the pushing connection later.
 * Called from any thread.
 */
class RemotePeer {
public:
    virtual ~RemotePeer() = default;
    /** A relayed message: taken when it is on its way; refused when it cannot leave this process. */
    virtual Pushed push(PeerMessage&& message) = 0;
    /** One of the relay's own notices; false when it cannot leave this process. */
    virtual bool push_notice(PeerMessage&& message) = 0;
};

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
    friend std::pair<PeerSender, PeerReceiver> create_peer_queue(QueueBudget);
    friend Pushed try_send_to_peer(const PeerSender& sender, PeerMessage message);
    friend bool send_notice(const PeerSender& sender, PeerMessage message);
    friend PeerSender remote_sender(std::unique_ptr<RemotePeer> peer);
    struct Link;
    explicit PeerSender(std::shared_ptr<Link> link) noexcept : link_(std::move(link)) {}
    std::shared_ptr<Link> link_;
};

/**
 * The single consuming end. Move-only; used on one thread at a time.
 * Releasing the receiver discards what is queued and makes every later push
 * fail.
 *
 * The receiver takes messages out in batches that keep counting against
 * the queue's limits until they are written, so a connection holds no more
 * than PEER_QUEUE_CAPACITY waiting messages plus the one being written,
 * however its writes are grouped.
 */
class PeerReceiver {
public:
    PeerReceiver() noexcept = default;
    PeerReceiver(PeerReceiver&&) noexcept = default;
    PeerReceiver& operator=(PeerReceiver&&) noexcept;
    ~PeerReceiver();

    explicit operator bool() const noexcept { return queue_ != nullptr; }

    /** The oldest queued message, if any, taken out of the queue and its limits. */
    std::optional<PeerMessage> try_receive();
    /**
     * Appends every queued message to `batch` in order. They count against
     * the limits until `finish_batch`; a batch must be finished before the
     * next is taken.
     */
    void take_batch(std::vector<PeerMessage>& batch);
    /** The batch taken last is written; its messages no longer count. */
    void finish_batch();
    /** True once every sender is gone and nothing is left to take. */
    bool closed() const;

    /**
     * `waker->on_queue()` is posted to `executor` whenever an armed queue
     * gets a message or closes. The waker may go first; it is held weakly.
     */
    void set_waker(boost::asio::any_io_executor executor, std::weak_ptr<QueueWaker> waker);
    /**
     * Arms the next wake-up, unless there is something to take already or
     * the queue has closed: then false, and the caller looks again itself.
     * One wake-up per arming, so a burst of pushes costs one.
     */
    bool arm();

private:
    friend std::pair<PeerSender, PeerReceiver> create_peer_queue(QueueBudget);
    explicit PeerReceiver(std::shared_ptr<PeerQueue> queue) noexcept : queue_(std::move(queue)) {}
    std::shared_ptr<PeerQueue> queue_;
};

/**
 * Creates a queue of capacity PEER_QUEUE_CAPACITY under `budget`'s byte
 * limits. The gauge `budget.queued` points to, if any, must outlive the queue.
 */
std::pair<PeerSender, PeerReceiver> create_peer_queue(QueueBudget budget = {});

/** A sender whose pushes go to `peer`, a connection in another process. */
PeerSender remote_sender(std::unique_ptr<RemotePeer> peer);

/**
 * Appends `message` without waiting. Refused, and the message dropped, when
 * the queue is closed, or already holds PEER_QUEUE_CAPACITY messages, or the
 * message would take its bytes or the process's past their limit; each
 * refusal but a closed queue logs its own "— dropping peer" warning, since
 * the caller ends the pushing side. Thread-safe.
 */
Pushed try_send_to_peer(const PeerSender& sender, PeerMessage message);

/**
 * Appends one of the relay's own notices (`matched`, `peer_gone`, ...):
 * they have NOTICE_ROOM places beyond the capacity that data cannot take,
 * and are held to no byte limit (they are a few dozen bytes, and few), so
 * a notice reaches a receiver whose queue data has filled. False only for
 * a closed queue, or one that has not taken its earlier notices either.
 * Thread-safe.
 */
bool send_notice(const PeerSender& sender, PeerMessage message);

}  // namespace oskrel::session
