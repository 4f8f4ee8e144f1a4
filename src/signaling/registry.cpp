/*
 * Tracks added connections in an intrusive doubly linked list under one mutex; go_away_all sets
 * closing_ and posts to each linked connection while holding the lock.
 */
#include "signaling/registry.hpp"

namespace oskrel::signaling {

bool ConnectionRegistry::add(Registered& connection) {
    const std::lock_guard lock(mutex_);
    connection.next_ = head_;
    if (head_) head_->prev_ = &connection;
    head_ = &connection;
    // A newcomer during shutdown is still linked, so it too needs remove when it ends.
    return !closing_;
}

void ConnectionRegistry::remove(Registered& connection) noexcept {
    const std::lock_guard lock(mutex_);
    if (connection.prev_) connection.prev_->next_ = connection.next_;
    else if (head_ == &connection) head_ = connection.next_;
    else return;  // never added
    if (connection.next_) connection.next_->prev_ = connection.prev_;
    connection.prev_ = connection.next_ = nullptr;
}

void ConnectionRegistry::go_away_all() {
    const std::lock_guard lock(mutex_);
    closing_ = true;
    for (Registered* c = head_; c != nullptr; c = c->next_) c->post_go_away();
}

bool ConnectionRegistry::closing() const {
    const std::lock_guard lock(mutex_);
    return closing_;
}

}  // namespace oskrel::signaling
