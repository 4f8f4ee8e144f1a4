#pragma once
// A bound on connections that linger after the relay has ended them: their
// sending side shut, what the client still sends read and dropped for a
// few seconds so that a reply is not destroyed by a reset. Each costs a
// descriptor for those seconds; clients that make the relay end
// connections at will (refused by the rate limit, from ever new addresses)
// could otherwise hold every descriptor with lingering ones.

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace oskrel::signaling {

/** The least bound on lingering connections, whatever the descriptor limit. */
inline constexpr std::size_t DRAINING_TOTAL_MIN = 64;

/**
 * The bound on lingering connections for a process that may hold
 * `descriptor_limit` descriptors: an eighth of them (at least
 * DRAINING_TOTAL_MIN), as for connections in their handshake, so that
 * most stay for open connections and the health endpoint.
 */
std::size_t draining_total_for(std::uint64_t descriptor_limit) noexcept;

/** What the list needs of a lingering connection: a way to cut its linger short. */
class Draining {
public:
    /**
     * Asks the connection, from any thread, to close now on its own
     * thread. Called with the list's lock held: it must only post.
     */
    virtual void post_stop_draining() = 0;

protected:
    ~Draining() = default;

private:
    friend class DrainingList;
    Draining* prev_ = nullptr;
    Draining* next_ = nullptr;
    bool listed_ = false;
};

/**
 * The lingering connections, oldest first. When more than `most` linger,
 * the oldest is closed at once: it has had the longest to read its reply,
 * and an honest client reads it within milliseconds. All members may be
 * called from any thread; one short lock per call.
 */
class DrainingList {
public:
    explicit DrainingList(std::size_t most) : most_(most) {}
    DrainingList(const DrainingList&) = delete;
    DrainingList& operator=(const DrainingList&) = delete;

    /** Adds a connection that begins to linger; true when the oldest was told to stop for it. */
    bool add(Draining& connection);
    /** Removes a connection; nothing for one that is not listed. */
    void remove(Draining& connection) noexcept;
    /** Connections lingering now. */
    std::size_t size() const;
    std::size_t most() const noexcept { return most_; }

private:
    void unlist(Draining& connection) noexcept;  // with the mutex held

    const std::size_t most_;
    mutable std::mutex mutex_;
    Draining* oldest_ = nullptr;
    Draining* newest_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace oskrel::signaling
