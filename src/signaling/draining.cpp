/*
 * Keeps lingering connections in an intrusive doubly linked list, oldest at the head, guarded by
 * one mutex. add appends at the newest end and, once the count passes the bound, unlinks the
 * oldest and posts its stop; remove and that eviction share unlist.
 */
#include "signaling/draining.hpp"

#include <algorithm>

namespace oskrel::signaling {

std::size_t draining_total_for(std::uint64_t descriptor_limit) noexcept {
    // An eighth of the descriptor limit, floored at DRAINING_TOTAL_MIN: 1024 gives 128, while 256
    // gives 32 and so 64.
    return static_cast<std::size_t>(std::max<std::uint64_t>(DRAINING_TOTAL_MIN, descriptor_limit / 8));
}

bool DrainingList::add(Draining& connection) {
    const std::lock_guard lock(mutex_);
    // Adding a listed connection again changes nothing.
    if (connection.listed_) return false;
    connection.prev_ = newest_;
    connection.next_ = nullptr;
    if (newest_) newest_->next_ = &connection;
    else oldest_ = &connection;
    newest_ = &connection;
    connection.listed_ = true;
    ++size_;
    if (size_ <= most_) return false;
    Draining& oldest = *oldest_;
    // Unlisted before it is told to stop, so its own later remove finds it unlisted and does
    // nothing.
    unlist(oldest);
    oldest.post_stop_draining();
    return true;
}

void DrainingList::remove(Draining& connection) noexcept {
    const std::lock_guard lock(mutex_);
    if (connection.listed_) unlist(connection);
}

std::size_t DrainingList::size() const {
    const std::lock_guard lock(mutex_);
    return size_;
}

void DrainingList::unlist(Draining& connection) noexcept {
    if (connection.prev_) connection.prev_->next_ = connection.next_;
    else oldest_ = connection.next_;
    if (connection.next_) connection.next_->prev_ = connection.prev_;
    else newest_ = connection.prev_;
    connection.prev_ = connection.next_ = nullptr;
    connection.listed_ = false;
    --size_;
}

}  // namespace oskrel::signaling
