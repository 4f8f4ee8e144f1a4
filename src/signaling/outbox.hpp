#pragma once
// A connection's write side: the relay's own frames (texts, Pings, one
// Pong, the final Close) and the messages taken from the connection's queue,
// written as one gathered write at a time from wherever the last one stopped.

#include "session/peer_queue.hpp"
#include "websocket/frame_writer.hpp"
#include "websocket/transport.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/uio.h>

namespace oskrel::signaling {

/** A Close the relay sends: its code and a short reason for the client's developer. */
struct CloseWith {
    std::uint16_t code;
    const char* reason = "";  // a literal: it is kept until the Close is written
};

/**
 * What is to be written to one client, and how much of the current write
 * went out. The relay's own frames go first, then the batch taken from the
 * queue; the Close goes last, once nothing else is left. The caller drives
 * the I/O: it takes the next write, offers it to its transport (`write_to`)
 * until all of it is out (`advance`), and then finishes it. Not
 * thread-safe: one connection's thread only.
 *
 * Bytes are never copied: payloads are written from the queued messages,
 * headers are made again on each attempt (a write the transport refused is
 * offered again from the same byte, as TLS needs).
 */
class Outbox {
public:
    using Clock = std::chrono::steady_clock;

    // ---- what is to be written ----

    /** A text message of the relay's own (a reply, `matched`, a match signal). */
    void text(std::string_view text);
    /** A keep-alive Ping with the one-byte payload 0x01; counted by `finish` once written. */
    void ping();
    /**
     * The answer to a client's Ping. At most one waits: a newer Ping
     * replaces the answer to an older one (the protocol allows answering
     * only the latest), so a client that pings without reading cannot grow
     * what the relay owes it.
     */
    void pong(std::string_view payload);
    /** A Close, written once everything before it is out. */
    void close_after(CloseWith close) noexcept { close_ = close; }
    /** Whether frames of the relay's own wait for the next write. */
    bool owes_own_frames() const noexcept { return !own_.empty(); }

    // ---- writing ----

    /** Whether a write was taken and is not yet all out. */
    bool in_flight() const noexcept { return !out_own_.empty() || !batch_.empty(); }
    /** Whether the current write carries Pings and no message from the queue (its failure is a Ping's). */
    bool in_flight_pings_only() const noexcept { return batch_.empty() && out_pings_ > 0; }

    /**
     * Takes the next write (none may be in flight): the own frames, then
     * everything `queue` holds (when given), or else the Close. False when
     * there is nothing to write.
     */
    bool take_next(session::PeerReceiver* queue);

    /**
     * Offers what is left of the current write to `sink` in one gathered
     * write. `Sink` has `ws::IoResult write(std::span<const iovec>, std::size_t)`
     * (`ws::Transport`, or a test's fake).
     */
    template <class Sink>
    ws::IoResult write_to(Sink& sink) {
        const Gathered pieces = gather();
        return sink.write(pieces.iov, pieces.size);
    }

    /** `bytes` of the current write went out; true when it is all out. */
    bool advance(std::size_t bytes) noexcept;

    /**
     * The current write is all out: its batch stops counting in `queue`'s
     * limits and its storage goes. Returns the Pings it carried.
     */
    std::uint32_t finish(session::PeerReceiver* queue);

    /** Nothing more will be written: everything held goes (a batch's bytes left its queue's account with the receiver). */
    void discard() noexcept;

    // ---- a blocked write ----

    /** The transport refused the current write for now; the first refusal of a write starts its clock. */
    void blocked(Clock::time_point now) noexcept {
        if (!blocked_since_) blocked_since_ = now;
    }
    /** When the current write was first refused, if it was. */
    std::optional<Clock::time_point> blocked_since() const noexcept { return blocked_since_; }
    /** Whether the current write has been refused for `limit` or longer. */
    bool stalled(Clock::time_point now, Clock::duration limit) const noexcept {
        return blocked_since_ && now - *blocked_since_ >= limit;
    }

private:
    struct Gathered {
        std::span<const iovec> iov;
        std::size_t size;
    };
    /** The pieces of the current write from `offset_` on, in buffers of the thread's. */
    Gathered gather();

    std::string own_;       // frames of the relay's own, for the next write
    std::string out_own_;   // those of the current write
    std::vector<session::PeerMessage> batch_;
    CloseWith close_{0};  // code 0: none to send
    std::optional<Clock::time_point> blocked_since_;
    std::size_t size_ = 0;    // of the current write
    std::size_t offset_ = 0;  // how much of it went out
    std::uint32_t pings_ = 0;      // in `own_`
    std::uint32_t out_pings_ = 0;  // in `out_own_`
    static constexpr std::uint16_t NO_PONG = UINT16_MAX;
    std::uint16_t pong_at_ = NO_PONG;  // where the waiting Pong starts in `own_`
};

}  // namespace oskrel::signaling
