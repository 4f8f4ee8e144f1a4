#pragma once
// Every open connection of the process, so that a shutdown can reach them
// all, and the count of open connections that the health page shows.

#include "base/metrics.hpp"

#include <memory>
#include <mutex>

namespace oskrel::signaling {

/** What the registry needs of an open connection: a way to ask it to go away. */
class Registered {
public:
    /**
     * Asks the connection, from any thread, to send what is queued for it
     * and a Close 1001, on its own thread. Called with the registry's lock
     * held: it must only post.
     */
    virtual void post_go_away() = 0;

protected:
    ~Registered() = default;

private:
    friend class ConnectionRegistry;
    Registered* prev_ = nullptr;
    Registered* next_ = nullptr;
};

/**
 * The open connections. They join and leave on their own threads; a
 * shutdown walks the list from any thread.
 */
class ConnectionRegistry {
public:
    /** Adds a connection; false when the process is closing: the newcomer must go away at once. */
    bool add(Registered& connection);
    /** Removes a connection that was added; nothing for one that was not. */
    void remove(Registered& connection) noexcept;
    /** Tells every connection to go away, and every one that opens from now on. */
    void go_away_all();
    bool closing() const;

private:
    mutable std::mutex mutex_;
    Registered* head_ = nullptr;
    bool closing_ = false;
};

/** Holds one count of `relay_open_connections` for as long as the connection lives. */
class OpenConnection {
public:
    explicit OpenConnection(std::shared_ptr<MetricsRegistry> metrics) noexcept : metrics_(std::move(metrics)) {
        metrics_->relay_open_connections.inc();
    }
    OpenConnection(OpenConnection&&) noexcept = default;
    OpenConnection& operator=(OpenConnection&&) = delete;
    ~OpenConnection() {
        if (metrics_) metrics_->relay_open_connections.dec();
    }

private:
    std::shared_ptr<MetricsRegistry> metrics_;
};

}  // namespace oskrel::signaling
