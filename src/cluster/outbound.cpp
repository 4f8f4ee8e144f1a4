#include "cluster/outbound.hpp"

#include "cluster/nats_client.hpp"

namespace oskrel::cluster {
using session::PeerMessage;
using session::Pushed;

JobPool::JobPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

JobPool::~JobPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void JobPool::post(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void JobPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

Outbound::Outbound(NatsClient& client, std::string node, std::uint64_t epoch, session::QueueBudget budget,
                   ClusterMetrics& metrics)
    : client_(client), node_(std::move(node)), epoch_(epoch), budget_(budget), metrics_(metrics),
      thread_([this] { run(); }) {}

Outbound::~Outbound() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (auto& item : queue_)
        if (item.budgeted) budget_.give(item.body.size());
}

Pushed Outbound::data(Item item) {
    const std::uint64_t size = item.body.size();
    {
        const std::lock_guard lock(mutex_);
        if (!open_) return {Pushed::Outcome::closed};
        if (queue_.size() >= OUTBOUND_MESSAGES || !budget_.take(size, size)) return {Pushed::Outcome::budget_full};
        item.budgeted = true;
        queue_.push_back(std::move(item));
    }
    wake_.notify_one();
    return {Pushed::Outcome::taken};
}

bool Outbound::control(Item item) {
    {
        const std::lock_guard lock(mutex_);
        if (!open_) return false;
        queue_.push_back(std::move(item));
    }
    wake_.notify_one();
    return true;
}

void Outbound::close() {
    std::deque<Item> dropped;
    {
        const std::lock_guard lock(mutex_);
        open_ = false;
        dropped.swap(queue_);
    }
    for (auto& item : dropped)
        if (item.budgeted) budget_.give(item.body.size());
}

void Outbound::open(std::uint64_t epoch) {
    const std::lock_guard lock(mutex_);
    open_ = true;
    epoch_ = epoch;
}

void Outbound::flush(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, patience, [&] { return queue_.empty() && !busy_; });
}

void Outbound::run() {
    std::deque<Item> taken;
    std::vector<Batch> batches;
    for (;;) {
        std::uint64_t epoch;
        {
            std::unique_lock lock(mutex_);
            busy_ = false;
            if (queue_.empty()) idle_.notify_all();
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            // All that waits goes at once: what is for one node travels in as few messages as fit.
            taken.swap(queue_);
            busy_ = true;
            epoch = epoch_;
        }
        for (Item& item : taken) {
            add(item, epoch, batches);
            if (item.budgeted) budget_.give(item.body.size());
        }
        taken.clear();
        for (Batch& batch : batches) send(batch);
    }
}

Outbound::Batch& Outbound::batch_for(const std::shared_ptr<const Destination>& to, std::vector<Batch>& batches) {
    for (Batch& batch : batches)
        if (batch.to == to) return batch;
    // A few destinations at a time: a linear look is cheaper than a map.
    for (Batch& batch : batches)
        if (batch.messages == 0) {
            batch.to = to;
            return batch;
        }
    return batches.emplace_back(Batch{to, {}, 0});
}

void Outbound::add(const Item& item, std::uint64_t epoch, std::vector<Batch>& batches) {
    if (epoch != links_epoch_) {
        sequences_.clear();
        links_epoch_ = epoch;
    }
    std::uint64_t& sequence = sequences_[item.to->epoch];
    Batch& batch = batch_for(item.to, batches);
    InboxHeader header;
    header.kind = item.kind;
    header.origin_node = node_;
    header.origin_epoch = epoch;
    header.target_epoch = item.to->epoch;
    header.target = item.target;
    header.source = item.source;
    header.revision = item.revision;
    const std::size_t overhead = BATCH_PREFIX + inbox_header_size(node_.size());
    const std::size_t room = client_.max_payload() - overhead;
    const bool splits = item.kind == InboxKind::text || item.kind == InboxKind::binary;
    std::string_view rest = item.body;
    do {
        const std::string_view part = splits ? rest.substr(0, room) : rest;
        rest.remove_prefix(part.size());
        if (batch.bytes.size() + overhead + part.size() > client_.max_payload()) send(batch);
        header.more = !rest.empty();
        header.sequence = ++sequence;
        const std::size_t at = begin_batched(batch.bytes);
        encode_inbox_header(header, batch.bytes);
        batch.bytes.append(part);
        end_batched(batch.bytes, at);
        ++batch.messages;
    } while (!rest.empty());
}

void Outbound::send(Batch& batch) {
    if (batch.messages == 0) return;
    client_.publish(batch.to->subject, batch.bytes);
    metrics_.messages_out.add(batch.messages);
    metrics_.bytes_out.add(batch.bytes.size());
    batch.bytes.clear();
    batch.messages = 0;
}

namespace {

/** A client on another node, as one of this node's connections sends to it. */
class RemoteConnection final : public session::RemotePeer {
public:
    RemoteConnection(std::shared_ptr<Outbound> out, std::shared_ptr<const Destination> to, std::uint64_t target,
                     std::uint64_t source, std::uint64_t revision)
        : out_(std::move(out)), to_(std::move(to)), target_(target), source_(source), revision_(revision) {}

    Pushed push(PeerMessage&& message) override {
        const InboxKind kind = message.kind == PeerMessage::Kind::Text ? InboxKind::text : InboxKind::binary;
        return out_->data({to_, kind, target_, source_, revision_, std::move(message.payload)});
    }
    bool push_notice(PeerMessage&& message) override {
        return out_->control({to_, InboxKind::notice, target_, source_, revision_, std::move(message.payload)});
    }

private:
    std::shared_ptr<Outbound> out_;
    std::shared_ptr<const Destination> to_;
    std::uint64_t target_;
    std::uint64_t source_;
    std::uint64_t revision_;
};

}  // namespace

session::PeerSender remote_sender(std::shared_ptr<Outbound> out, std::shared_ptr<const Destination> to,
                                  std::uint64_t target, std::uint64_t source, std::uint64_t revision) {
    return session::remote_sender(
        std::make_unique<RemoteConnection>(std::move(out), std::move(to), target, source, revision));
}

}  // namespace oskrel::cluster
