#pragma once
// Bounds on connections between accept and upgrade: how many one address
// may hold, and how many all addresses together. A connection in its
// handshake costs a descriptor and memory before the relay knows who it is,
// so without them a client that opens connections and never finishes their
// handshakes locks every other client (and the health endpoint) out.

#include "signaling/client_ip.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

namespace oskrel::signaling {

/**
 * Connections one client (an address, or an IPv6 network: `client_identity`)
 * may have in the handshake at once; loopback peers (a local proxy) excepted.
 */
inline constexpr std::size_t INTAKE_PER_ADDRESS_MAX = 16;
/** The smallest bound on all connections in the handshake, whatever the descriptor limit. */
inline constexpr std::size_t INTAKE_TOTAL_MIN = 64;

/**
 * The bound on all connections in the handshake for a process that may
 * hold `descriptor_limit` descriptors: an eighth of them (at least
 * INTAKE_TOTAL_MIN), so the rest stay for upgraded clients and the health
 * endpoint.
 */
std::size_t intake_total_for(std::uint64_t descriptor_limit) noexcept;

class IntakeGate;

/**
 * One connection in its handshake, as the gate counts it. The intake task
 * holds it (by shared_ptr) until the upgrade is done or has failed; the
 * gate counts it until then or until it picks it to make room.
 */
class IntakeSlot : public std::enable_shared_from_this<IntakeSlot> {
public:
    IntakeSlot(IntakeGate& gate, boost::asio::ip::address identity, bool counted_apart, std::uint64_t order,
               boost::asio::any_io_executor executor);
    ~IntakeSlot();
    IntakeSlot(const IntakeSlot&) = delete;
    IntakeSlot& operator=(const IntakeSlot&) = delete;

    /**
     * The socket to cancel when the slot is closed from outside; set by the
     * intake task on its own thread, and cleared (nullptr) before the socket goes.
     */
    void attach(boost::asio::ip::tcp::socket* socket) noexcept { socket_ = socket; }
    /** True once the gate has closed this connection to make room for newer ones. */
    bool evicted() const noexcept { return evicted_.load(std::memory_order_relaxed); }
    /** True once the intake's time limit has passed. */
    bool timed_out() const noexcept { return timed_out_; }
    /** Whether the intake is to stop: closed from outside or out of time. */
    bool stopped() const noexcept { return timed_out() || evicted(); }

    /**
     * The time limit has passed: cancels what the socket waits for. Call on
     * the slot's own thread. Nothing once the handshake is `done`: a
     * deadline that fired as the upgrade finished is not the connection's.
     */
    void time_out() noexcept;
    /** The handshake is over: from now on only an eviction cancels the socket. Call on the slot's own thread. */
    void done() noexcept { done_ = true; }

    /**
     * Cancels what the attached socket waits for, on the slot's own thread;
     * the intake task then finds `evicted()` set. Callable from any thread.
     */
    void close_from_outside();

private:
    friend class IntakeGate;
    IntakeGate& gate_;
    boost::asio::ip::address identity_;  // the client it counts for
    bool counted_apart_;                 // not loopback: held to the per-client bound
    std::uint64_t order_;                // when it came, among all slots
    boost::asio::any_io_executor executor_;
    boost::asio::ip::tcp::socket* socket_ = nullptr;
    std::atomic<bool> evicted_{false};
    bool timed_out_ = false;
    bool done_ = false;
    // Its client's list in the gate, oldest first; guarded by the gate's mutex.
    IntakeSlot* prev_ = nullptr;
    IntakeSlot* next_ = nullptr;
    bool listed_ = false;
};

/**
 * Admits accepted connections into their handshake. A connection from a
 * client (its `client_identity`) that already has `per_address` in the
 * handshake is refused; when `total` are in the handshake, one is closed to
 * make room: the oldest of the client that holds the most (of those that
 * hold equally many, the one whose oldest came first). A flood holds many
 * and an honest client one, whose handshake takes milliseconds: the flood
 * makes room for itself. For this, loopback peers count each apart by their
 * own address (127.0.0.1 and 127.0.0.2 are two), as all the gate knows of
 * them before the upgrade. All members may be called from any thread.
 */
class IntakeGate {
public:
    struct Limits {
        std::size_t per_address = INTAKE_PER_ADDRESS_MAX;
        std::size_t total = INTAKE_TOTAL_MIN;
        unsigned ipv6_prefix = IPV6_CLIENT_PREFIX;  // how much of an IPv6 address names one client
    };

    /** What `enter` decided. */
    struct Admission {
        std::shared_ptr<IntakeSlot> slot;     // null: refused, the client has too many
        std::shared_ptr<IntakeSlot> evicted;  // the oldest of the largest holder, to be closed for this one
    };

    explicit IntakeGate(Limits limits) : limits_(limits) {}
    IntakeGate(const IntakeGate&) = delete;
    IntakeGate& operator=(const IntakeGate&) = delete;

    /** A new connection from `peer` whose intake runs on `executor`. */
    Admission enter(const boost::asio::ip::address& peer, boost::asio::any_io_executor executor);

    /** Connections in the handshake now. */
    std::size_t size() const;
    /**
     * Connections in the handshake from the client of `peer` now (its IPv6
     * network included; 0 for a loopback peer, which is not counted apart).
     */
    std::size_t from(const boost::asio::ip::address& peer) const;
    const Limits& limits() const noexcept { return limits_; }

private:
    friend class IntakeSlot;

    /** One client's connections in the handshake, oldest first. */
    struct Holder {
        IntakeSlot* oldest = nullptr;
        IntakeSlot* newest = nullptr;
        std::size_t count = 0;
    };
    /** A holder's place in the eviction order: most held first; of equals, the oldest first. */
    struct Rank {
        std::size_t count;
        std::uint64_t oldest_order;  // unique: every slot has its own
        Holder* holder;
        bool operator<(const Rank& other) const noexcept {
            return count != other.count ? count > other.count : oldest_order < other.oldest_order;
        }
    };
    static Rank rank_of(Holder& holder) noexcept { return {holder.count, holder.oldest->order_, &holder}; }

    void unlist(IntakeSlot& slot) noexcept;  // with the mutex held

    const Limits limits_;
    mutable std::mutex mutex_;
    std::size_t size_ = 0;
    std::uint64_t next_order_ = 0;
    // Node-based: a Holder stays where it is while others come and go.
    std::unordered_map<boost::asio::ip::address, Holder> holders_;
    std::set<Rank> ranks_;
};

}  // namespace oskrel::signaling
