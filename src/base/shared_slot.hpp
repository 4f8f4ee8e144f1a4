#pragma once
// A shared object that can be replaced while others keep using the old one.

#include <memory>
#include <mutex>
#include <utility>

namespace oskrel {

/**
 * Holds one `shared_ptr<T>` that any thread may read or replace. A reader
 * gets its own handle, so an object it took stays alive and unchanged
 * however often the slot is replaced afterwards; only later readers see the
 * replacement. Used where a read happens once per connection, so a mutex
 * costs nothing worth measuring.
 */
template <class T>
class SharedSlot {
public:
    explicit SharedSlot(std::shared_ptr<T> initial) : value_(std::move(initial)) {}

    /** The current object; thread-safe. */
    std::shared_ptr<T> load() const {
        const std::lock_guard lock(mutex_);
        return value_;
    }

    /** Makes `next` the current object; thread-safe. */
    void store(std::shared_ptr<T> next) {
        {
            const std::lock_guard lock(mutex_);
            value_.swap(next);
        }
        // `next` now holds the previous object; whatever it takes to release
        // it happens outside the lock.
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace oskrel
