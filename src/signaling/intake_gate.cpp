/*
 * Admits connections into the handshake under a per-client bound and a total bound. `enter`
 * appends each new slot to its client's list, oldest first, and re-ranks that client in a set
 * ordered by count and then by earliest arrival; at the total bound it unlists the first rank's
 * oldest slot and returns it for closing. A slot unlists itself on destruction unless eviction
 * already did, so lists and counts change only under the gate's mutex.
 */
#include "signaling/intake_gate.hpp"

#include "signaling/client_ip.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace oskrel::signaling {
namespace net = boost::asio;

// For example, a limit of 4096 gives 512, while 256 gives 32, which is raised to 64.
std::size_t intake_total_for(std::uint64_t descriptor_limit) noexcept {
    return static_cast<std::size_t>(std::max<std::uint64_t>(INTAKE_TOTAL_MIN, descriptor_limit / 8));
}

IntakeSlot::IntakeSlot(IntakeGate& gate, net::ip::address identity, bool counted_apart, std::uint64_t order,
                       net::any_io_executor executor)
    : gate_(gate),
      identity_(std::move(identity)),
      counted_apart_(counted_apart),
      order_(order),
      executor_(std::move(executor)) {}

IntakeSlot::~IntakeSlot() {
    const std::lock_guard lock(gate_.mutex_);
    if (listed_) gate_.unlist(*this);
}

// The cancel is posted to the slot's executor so the socket is touched only on its own thread; the
// weak pointer skips a slot that is already gone.
void IntakeSlot::close_from_outside() {
    net::post(executor_, [weak = weak_from_this()] {
        if (const auto slot = weak.lock(); slot && slot->socket_) {
            boost::system::error_code ignored;
            slot->socket_->cancel(ignored);
        }
    });
}

// With no socket attached only the flag is set, and the intake sees it through `stopped()` before
// its next wait.
void IntakeSlot::time_out() noexcept {
    if (done_) return;
    timed_out_ = true;
    if (!socket_) return;
    boost::system::error_code ignored;
    socket_->cancel(ignored);
}

IntakeGate::Admission IntakeGate::enter(const net::ip::address& peer, net::any_io_executor executor) {
    Admission admission;
    const net::ip::address address = unmap_ipv4(peer);
    const bool counted_apart = !is_loopback(address);
    // A proxy's clients all have its address; each loopback source is still one holder of its own.
    const net::ip::address identity = counted_apart ? client_identity(address, limits_.ipv6_prefix) : address;
    const std::lock_guard lock(mutex_);
    // A refusal returns both pointers null; loopback peers skip this check.
    if (counted_apart) {
        const auto it = holders_.find(identity);
        if (it != holders_.end() && it->second.count >= limits_.per_address) return admission;
    }
    // The victim is unlisted before the newcomer is listed, so the newcomer can never be picked.
    if (size_ >= limits_.total && !ranks_.empty()) {
        IntakeSlot& victim = *ranks_.begin()->holder->oldest;
        victim.evicted_.store(true, std::memory_order_relaxed);
        unlist(victim);
        // Null when its last owner is letting go right now: it leaves by itself.
        admission.evicted = victim.weak_from_this().lock();
    }
    admission.slot = std::make_shared<IntakeSlot>(*this, identity, counted_apart, next_order_++, std::move(executor));
    IntakeSlot& slot = *admission.slot;
    Holder& holder = holders_[identity];
    // Rank is keyed on count and oldest order, so it must leave the set before either changes; a
    // fresh holder has no rank yet.
    if (holder.count > 0) ranks_.erase(rank_of(holder));
    slot.prev_ = holder.newest;
    if (holder.newest) holder.newest->next_ = &slot;
    else holder.oldest = &slot;
    holder.newest = &slot;
    ++holder.count;
    ranks_.insert(rank_of(holder));
    slot.listed_ = true;
    ++size_;
    return admission;
}

void IntakeGate::unlist(IntakeSlot& slot) noexcept {
    const auto it = holders_.find(slot.identity_);
    Holder& holder = it->second;
    // Taken out and put back as the same node: nothing here allocates.
    auto place = ranks_.extract(rank_of(holder));
    if (slot.prev_) slot.prev_->next_ = slot.next_;
    else holder.oldest = slot.next_;
    if (slot.next_) slot.next_->prev_ = slot.prev_;
    else holder.newest = slot.prev_;
    slot.prev_ = slot.next_ = nullptr;
    slot.listed_ = false;
    --size_;
    // The last slot is gone: the rank node is dropped with `place`, so `rank_of` never sees a null
    // `oldest`.
    if (--holder.count == 0) {
        holders_.erase(it);
        return;
    }
    place.value() = rank_of(holder);
    ranks_.insert(std::move(place));
}

std::size_t IntakeGate::size() const {
    const std::lock_guard lock(mutex_);
    return size_;
}

std::size_t IntakeGate::from(const net::ip::address& peer) const {
    const net::ip::address address = unmap_ipv4(peer);
    if (is_loopback(address)) return 0;
    const std::lock_guard lock(mutex_);
    const auto it = holders_.find(client_identity(address, limits_.ipv6_prefix));
    return it == holders_.end() ? 0 : it->second.count;
}

}  // namespace oskrel::signaling
