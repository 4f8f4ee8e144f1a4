/*
 * Implements the bounded queue behind `PeerSender` and `PeerReceiver`. A mutex-guarded `PeerQueue`
 * holds the messages, their byte count and the receiver's waker. Senders reach it through one
 * shared `Link`, whose destruction marks the senders gone. The receiver holds the queue directly,
 * and releasing it discards everything and refuses later pushes. Each push decides under the lock
 * whether a wake-up is due and posts it after unlocking. `try_send_to_peer` and `send_notice` turn
 * the queue's outcomes into `Pushed` or a bool and log refusals, while a remote link bypasses the
 * queue entirely.
 */
#include "session/peer_queue.hpp"

#include "base/logging.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace oskrel::session {
namespace net = boost::asio;
using log::Target;

/**
 * The shared state behind one queue. Messages live in a vector used as a
 * FIFO from `head_`; it grows only as far as the queue ever filled, so an
 * idle connection's queue costs no message storage at all. A batch the
 * receiver took counts in `in_batch_` until it is written.
 */
class PeerQueue {
public:
    // Internal outcomes, which `try_send_to_peer` and `send_notice` translate; only `taken` means
    // the message was kept.
    enum class Push { taken, full, queue_bytes, budget, closed };

    explicit PeerQueue(QueueBudget budget) : budget_(budget) {}

    /** A relayed message: within the capacity and both byte limits. */
    Push push(PeerMessage&& message) {
        const std::uint64_t size = message.payload.size();
        Wake wake;
        {
            const std::lock_guard lock(mutex_);
            if (senders_gone_ || receiver_gone_) return Push::closed;
            if (waiting() >= PEER_QUEUE_CAPACITY) return Push::full;
            // Notices can push `bytes_` past the limit, so the `min` clamps the room left to zero
            // instead of letting it wrap. For example, with a limit of 100 and `bytes_` at 120,
            // the room is 100 - 100 = 0 and any non-empty message is refused.
            if (size > budget_.per_queue_bytes - std::min(bytes_, budget_.per_queue_bytes)) return Push::queue_bytes;
            // The shared budget is asked only after the local limits pass, so a locally refused
            // push never touches the shared counters. `held` is what the queue would then hold,
            // and that decides whether it counts as a large holder.
            if (!budget_.take(size, bytes_ + size)) return Push::budget;
            wake = append(std::move(message), size);
        }
        wake.post();
        return Push::taken;
    }

    /** One of the relay's own notices: in the room kept for them, outside the byte limits. */
    Push push_notice(PeerMessage&& message) {
        const std::uint64_t size = message.payload.size();
        Wake wake;
        {
            const std::lock_guard lock(mutex_);
            if (senders_gone_ || receiver_gone_) return Push::closed;
            // Data stops at 64 waiting messages, notices at 64 + 16 = 80. No byte check applies,
            // but `add` still counts the notice's bytes in the shared gauge.
            if (waiting() >= PEER_QUEUE_CAPACITY + NOTICE_ROOM) return Push::full;
            budget_.add(size);
            wake = append(std::move(message), size);
        }
        wake.post();
        return Push::taken;
    }

    std::uint64_t bytes() const {
        const std::lock_guard lock(mutex_);
        return bytes_;
    }

    // The message's bytes are given back as it leaves. Once the queue drains, `clear` keeps the
    // vector's capacity and `head_` returns to the start.
    std::optional<PeerMessage> pop() {
        const std::lock_guard lock(mutex_);
        if (head_ == messages_.size()) return std::nullopt;
        std::optional<PeerMessage> out(std::move(messages_[head_++]));
        give_back(out->payload.size());
        if (head_ == messages_.size()) {
            messages_.clear();
            head_ = 0;
        }
        return out;
    }

    // Precondition: the previous batch was finished. Otherwise `in_batch_` and `batch_bytes_`
    // simply accumulate.
    void take_batch(std::vector<PeerMessage>& batch) {
        const std::lock_guard lock(mutex_);
        const std::size_t n = messages_.size() - head_;
        if (n == 0) return;
        // Swapping hands the queue the batch's empty vector, so the two trade storage rather than
        // copying.
        if (head_ == 0 && batch.empty()) {
            // The common case moves the storage itself, not the messages.
            batch.swap(messages_);
        } else {
            batch.insert(batch.end(), std::make_move_iterator(messages_.begin() + static_cast<std::ptrdiff_t>(head_)),
                         std::make_move_iterator(messages_.end()));
            messages_.clear();
        }
        head_ = 0;
        // `bytes_` is left unchanged, so the batch keeps counting against both byte limits until
        // `finish_batch`.
        in_batch_ += n;
        // Only the last `n` entries are new. Anything `batch` already held was counted before or
        // is not this queue's.
        for (auto it = batch.end() - static_cast<std::ptrdiff_t>(n); it != batch.end(); ++it)
            batch_bytes_ += it->payload.size();
    }

    // Gives back the whole batch's bytes at once, and clearing `in_batch_` frees its message
    // places for pushes.
    void finish_batch() {
        const std::lock_guard lock(mutex_);
        give_back(batch_bytes_);
        batch_bytes_ = 0;
        in_batch_ = 0;
    }

    bool closed_and_empty() const {
        const std::lock_guard lock(mutex_);
        // Only the waiting messages matter here; a batch still being written does not delay the
        // result.
        return senders_gone_ && head_ == messages_.size();
    }

    void senders_gone() {
        Wake wake;
        {
            const std::lock_guard lock(mutex_);
            senders_gone_ = true;
            // A wake-up is taken so that an armed receiver learns of the closing even with nothing
            // new queued.
            wake = take_wake();
        }
        wake.post();
    }

    void receiver_gone() {
        // Declared before the lock guard, so it is destroyed after the lock is released and the
        // discarded payloads are freed outside the critical section.
        std::vector<PeerMessage> discarded;
        const std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        discarded.swap(messages_);
        head_ = 0;
        // This returns everything at once, waiting and batched bytes alike, which leaves `bytes_`
        // at zero.
        give_back(bytes_);
        batch_bytes_ = 0;
        in_batch_ = 0;
        // With no waker, `take_wake` yields nothing, so no wake-up is posted after this point.
        waker_.reset();
    }

    const QueueBudget& budget() const noexcept { return budget_; }

    void set_waker(net::any_io_executor executor, std::weak_ptr<QueueWaker> waker) {
        const std::lock_guard lock(mutex_);
        executor_ = std::move(executor);
        waker_ = std::move(waker);
    }

    bool arm() {
        const std::lock_guard lock(mutex_);
        // Returning false here tells the caller to look again itself, since no push will wake it
        // for what is already there.
        if (head_ != messages_.size() || senders_gone_) return false;
        armed_ = true;
        return true;
    }

private:
    /** A wake-up decided under the lock and posted after it. */
    struct Wake {
        net::any_io_executor executor;
        std::weak_ptr<QueueWaker> waker;

        void post() {
            // An empty executor marks a `Wake` in which no wake-up was decided.
            if (!executor) return;
            net::post(executor, [waker = std::move(waker)] {
                // The waker is locked only when the handler runs, so a receiver gone by then is
                // skipped.
                if (const auto receiver = waker.lock()) receiver->on_queue();
            });
        }
    };

    std::size_t waiting() const {
        // The message being written is free, as it was before writes
        // were batched; the rest of a batch still waits in effect.
        return messages_.size() - head_ + (in_batch_ > 0 ? in_batch_ - 1 : 0);
    }

    Wake append(PeerMessage&& message, std::uint64_t size) {
        bytes_ += size;
        // Compacting only when a `push_back` would reallocate reuses the slots that `pop` already
        // emptied. For example, with capacity 8, 8 entries and `head_` at 5, it erases 5 and keeps
        // 3.
        if (head_ > 0 && messages_.size() == messages_.capacity()) compact();
        messages_.push_back(std::move(message));
        return take_wake();
    }

    Wake take_wake() {
        // `armed_` is cleared, so later pushes in the same burst post nothing until the receiver
        // arms again.
        if (!armed_ || waker_.expired()) return {};
        armed_ = false;
        return Wake{executor_, waker_};
    }

    void give_back(std::uint64_t size) {
        bytes_ -= size;
        budget_.give(size);
    }

    void compact() {
        messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }

    mutable std::mutex mutex_;
    std::vector<PeerMessage> messages_;
    std::size_t head_ = 0;
    std::size_t in_batch_ = 0;
    std::uint64_t bytes_ = 0;        // payload bytes waiting or in the batch
    std::uint64_t batch_bytes_ = 0;  // of which in the batch
    // Const is enough here: `take`, `add` and `give` are const and change only the counters the
    // budget points to.
    const QueueBudget budget_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
    bool armed_ = false;
    net::any_io_executor executor_;
    std::weak_ptr<QueueWaker> waker_;
};

/** Shared by every copy of one queue's sender; its end is the last sender's release. */
struct PeerSender::Link {
    explicit Link(std::shared_ptr<PeerQueue> q) noexcept : queue(std::move(q)) {}
    explicit Link(std::unique_ptr<RemotePeer> r) noexcept : remote(std::move(r)) {}
    ~Link() {
        // Only a queue link has something to close; a remote link just drops its `RemotePeer`.
        if (queue) queue->senders_gone();
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // Each constructor sets exactly one of these two, and `try_send_to_peer` branches on `remote`.
    std::shared_ptr<PeerQueue> queue;  // one of the two
    std::unique_ptr<RemotePeer> remote;
};

// Copies of a sender share one `Link`, and `create_peer_queue` makes one `Link` per queue, so
// equal links mean the same queue.
bool PeerSender::same_queue(const PeerSender& other) const noexcept { return link_ == other.link_; }

PeerReceiver& PeerReceiver::operator=(PeerReceiver&& other) noexcept {
    if (this != &other) {
        // The queue held before is released exactly as the destructor would release it.
        if (queue_) queue_->receiver_gone();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

PeerReceiver::~PeerReceiver() {
    if (queue_) queue_->receiver_gone();
}

std::optional<PeerMessage> PeerReceiver::try_receive() { return queue_->pop(); }

void PeerReceiver::take_batch(std::vector<PeerMessage>& batch) { queue_->take_batch(batch); }

void PeerReceiver::finish_batch() { queue_->finish_batch(); }

bool PeerReceiver::closed() const { return queue_->closed_and_empty(); }

void PeerReceiver::set_waker(net::any_io_executor executor, std::weak_ptr<QueueWaker> waker) {
    queue_->set_waker(std::move(executor), std::move(waker));
}

bool PeerReceiver::arm() { return queue_->arm(); }

std::pair<PeerSender, PeerReceiver> create_peer_queue(QueueBudget budget) {
    auto queue = std::make_shared<PeerQueue>(budget);
    // Both ends share one `PeerQueue`; the receiver holds it directly, and the senders hold it
    // through the single `Link`.
    return {PeerSender(std::make_shared<PeerSender::Link>(queue)), PeerReceiver(queue)};
}

PeerSender remote_sender(std::unique_ptr<RemotePeer> peer) {
    return PeerSender(std::make_shared<PeerSender::Link>(std::move(peer)));
}

Pushed try_send_to_peer(const PeerSender& sender, PeerMessage message) {
    if (sender.link_->remote) return sender.link_->remote->push(std::move(message));
    PeerQueue& queue = *sender.link_->queue;
    // The size is read before the move, for the byte-limit log line.
    const std::uint64_t size = message.payload.size();
    switch (queue.push(std::move(message))) {
        case PeerQueue::Push::taken:
            return {Pushed::Outcome::taken};
        case PeerQueue::Push::full:
            // A fixed text, named after the capacity as it always was.
            LOG_WARN(Target::session, "Peer queue full (cap={}) — dropping peer", PEER_QUEUE_CAPACITY);
            return {Pushed::Outcome::queue_full};
        case PeerQueue::Push::queue_bytes:
            LOG_WARN(Target::session, "Peer queue full ({} bytes waiting, {} more refused, max {}) — dropping peer",
                     queue.bytes(), size, queue.budget().per_queue_bytes);
            return {Pushed::Outcome::queue_full};
        case PeerQueue::Push::budget: {
            const QueueBudget& budget = queue.budget();
            // The refusal counter is bumped here, not in `QueueBudget::take`, so notices and
            // `BudgetHold` failures do not count.
            if (budget.refusals) budget.refusals->inc();
            LOG_WARN(Target::session, "Queue budget full ({} of {} bytes queued, {} more refused) — dropping peer",
                     budget.queued ? budget.queued->get() : 0, budget.total_bytes, size);
            return {Pushed::Outcome::budget_full};
        }
        case PeerQueue::Push::closed:
            // A closed queue is not logged; control falls through to the `closed` result below.
            break;
    }
    return {Pushed::Outcome::closed};
}

bool send_notice(const PeerSender& sender, PeerMessage message) {
    if (sender.link_->remote) return sender.link_->remote->push_notice(std::move(message));
    switch (sender.link_->queue->push_notice(std::move(message))) {
        case PeerQueue::Push::taken:
            return true;
        case PeerQueue::Push::closed:
            return false;
        // `push_notice` returns only `taken`, `closed` or `full`, so this branch is the notice
        // room being exhausted.
        default:
            LOG_WARN(Target::session, "Peer queue full of notices ({}) — notice dropped",
                     PEER_QUEUE_CAPACITY + NOTICE_ROOM);
            return false;
    }
}

}  // namespace oskrel::session
