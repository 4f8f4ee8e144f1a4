#include "session/peer_queue.hpp"

#include "base/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace oskrel::session {
namespace net = boost::asio;
using log::Target;

/**
 * The shared state behind one queue. Messages live in a vector used as a
 * FIFO from `head_`; it grows only as far as the queue ever filled, so an
 * idle connection's queue costs no message storage at all. The bell is a
 * one-slot channel: a ring means "look again", never carries data, so a
 * cancelled wait cannot lose a message.
 */
class PeerQueue {
public:
    enum class Push { taken, full, closed };

    PeerQueue(const net::any_io_executor& executor, QueueBudget budget) : budget_(budget), bell_(executor, 1) {}

    Push push(PeerMessage&& message) {
        const std::uint64_t size = message.payload.size();
        {
            const std::lock_guard lock(mutex_);
            if (senders_gone_ || receiver_gone_) return Push::closed;
            if (messages_.size() - head_ >= PEER_QUEUE_CAPACITY) return Push::full;
            if (size > budget_.per_queue_bytes - std::min(bytes_, budget_.per_queue_bytes)) return Push::full;
            if (budget_.queued && !budget_.queued->try_add(size, budget_.total_bytes)) return Push::full;
            bytes_ += size;
            if (head_ > 0 && messages_.size() == messages_.capacity()) compact();
            messages_.push_back(std::move(message));
        }
        ring();
        return Push::taken;
    }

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

    bool closed_and_empty() const {
        const std::lock_guard lock(mutex_);
        return senders_gone_ && head_ == messages_.size();
    }

    void senders_gone() {
        {
            const std::lock_guard lock(mutex_);
            senders_gone_ = true;
        }
        ring();
    }

    void receiver_gone() {
        std::vector<PeerMessage> discarded;
        const std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        discarded.swap(messages_);
        head_ = 0;
        give_back(bytes_);
    }

    void ring() { bell_.try_send(boost::system::error_code{}); }

    net::awaitable<boost::system::error_code> wait() {
        auto [ec] = co_await bell_.async_receive(net::as_tuple(net::use_awaitable));
        co_return ec;
    }

private:
    void give_back(std::uint64_t size) {
        bytes_ -= size;
        if (budget_.queued) budget_.queued->sub(size);
    }

    void compact() {
        messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }

    mutable std::mutex mutex_;
    std::vector<PeerMessage> messages_;
    std::size_t head_ = 0;
    std::uint64_t bytes_ = 0;  // payload bytes waiting
    const QueueBudget budget_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
    net::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

/** Shared by every copy of one queue's sender; its end is the last sender's release. */
struct PeerSender::Link {
    explicit Link(std::shared_ptr<PeerQueue> q) noexcept : queue(std::move(q)) {}
    ~Link() { queue->senders_gone(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    std::shared_ptr<PeerQueue> queue;
};

bool PeerSender::same_queue(const PeerSender& other) const noexcept { return link_ == other.link_; }

PeerReceiver& PeerReceiver::operator=(PeerReceiver&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->receiver_gone();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

PeerReceiver::~PeerReceiver() {
    if (queue_) queue_->receiver_gone();
}

std::optional<PeerMessage> PeerReceiver::try_receive() { return queue_->pop(); }

bool PeerReceiver::closed() const { return queue_->closed_and_empty(); }

net::awaitable<boost::system::error_code> PeerReceiver::wait() { return queue_->wait(); }

void PeerReceiver::notify() const { queue_->ring(); }

void PeerReceiver::Notifier::notify() const { queue_->ring(); }

net::awaitable<std::optional<PeerMessage>> PeerReceiver::receive() {
    for (;;) {
        if (auto message = try_receive()) co_return message;
        if (closed()) co_return std::nullopt;
        if (co_await wait()) co_return std::nullopt;
    }
}

std::pair<PeerSender, PeerReceiver> create_peer_queue(const net::any_io_executor& executor, QueueBudget budget) {
    auto queue = std::make_shared<PeerQueue>(executor, budget);
    return {PeerSender(std::make_shared<PeerSender::Link>(queue)), PeerReceiver(queue)};
}

bool try_send_to_peer(const PeerSender& sender, PeerMessage message) {
    switch (sender.link_->queue->push(std::move(message))) {
        case PeerQueue::Push::taken:
            return true;
        case PeerQueue::Push::full:
            LOG_WARN(Target::session, "Peer queue full (cap={}) — dropping peer", PEER_QUEUE_CAPACITY);
            return false;
        case PeerQueue::Push::closed:
            break;
    }
    return false;
}

}  // namespace oskrel::session
