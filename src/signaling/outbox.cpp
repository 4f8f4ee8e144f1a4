/*
 * Builds a connection's outgoing bytes in rounds: the relay's own frames (text, pings, at most one
 * pong) gather in own_ while a round is being written, and take_next moves them, a batch from the
 * peer queue and any pending close into the round. gather turns the unwritten rest into iovec
 * pieces, advance counts the bytes written, and finish returns the batch to the queue and frees
 * storage. Calls go take_next, then gather and advance until advance returns true, then finish.
 */
#include "signaling/outbox.hpp"

namespace oskrel::signaling {

using session::PeerMessage;

namespace {

ws::Opcode opcode(const PeerMessage& m) noexcept {
    return m.kind == PeerMessage::Kind::Text ? ws::Opcode::Text : ws::Opcode::Binary;
}

void append(std::string& out, const ws::ControlFrame& frame) {
    out.append(reinterpret_cast<const char*>(frame.data()), frame.size());
}

}  // namespace

void Outbox::text(std::string_view text) {
    ws::FrameHeaderBytes header;
    const std::size_t n = ws::encode_header(ws::Opcode::Text, true, text.size(), header);
    own_.append(reinterpret_cast<const char*>(header.data()), n);
    own_.append(text);
}

void Outbox::ping() {
    static constexpr char PAYLOAD[] = {0x01};
    append(own_, ws::encode_ping(std::string_view(PAYLOAD, sizeof PAYLOAD)));
    ++pings_;
}

void Outbox::pong(std::string_view payload) {
    if (pong_at_ != NO_PONG) {
        // Only the newest pong is kept: its second byte holds the 7-bit payload length, so the
        // frame is a 2-byte header plus payload; a length byte of 0x04 means 6 bytes to erase.
        const std::size_t size = 2 + (static_cast<std::uint8_t>(own_[pong_at_ + 1u]) & 0x7F);
        own_.erase(pong_at_, size);
    }
    pong_at_ = static_cast<std::uint16_t>(own_.size());
    append(own_, ws::encode_pong(payload));
}

bool Outbox::take_next(session::PeerReceiver* queue) {
    out_own_.swap(own_);
    // The pending pong left with own_, so a later pong must not erase at this offset in the new
    // buffer.
    pong_at_ = NO_PONG;
    out_pings_ = std::exchange(pings_, 0);
    if (queue) queue->take_batch(batch_);
    // The close frame joins the round only when in_flight() reports nothing else to send.
    if (!in_flight() && close_.code != 0) {
        const ws::ControlFrame close = ws::encode_close(close_.code, close_.reason);
        append(out_own_, close);
        close_ = CloseWith{0};
    }
    size_ = out_own_.size();
    for (const auto& m : batch_) size_ += ws::header_size(m.payload.size()) + m.payload.size();
    offset_ = 0;
    return in_flight();
}

Outbox::Gathered Outbox::gather() {
    // Two pieces per message (header, payload) and the own frames: a queue
    // never hands over more than its capacity at once.
    constexpr std::size_t MAX_PIECES = 2 * session::PEER_QUEUE_CAPACITY + 8;
    // These are thread_local, so the returned pieces stay valid only until the next gather on this
    // thread.
    thread_local std::array<iovec, MAX_PIECES> pieces;
    thread_local std::array<ws::FrameHeaderBytes, MAX_PIECES / 2> headers;
    std::size_t count = 0;
    std::size_t skip = offset_;
    std::size_t size = 0;
    const auto add = [&](const void* data, std::size_t n) {
        // Written pieces are skipped whole, and the first partial one starts past them: with
        // offset_ 12, 10 own bytes and a 2-byte header, both are skipped and the payload goes
        // whole.
        if (skip >= n) {
            skip -= n;
            return;
        }
        if (count == pieces.size()) return;
        pieces[count++] = iovec{const_cast<char*>(static_cast<const char*>(data)) + skip, n - skip};
        size += n - skip;
        skip = 0;
    };
    add(out_own_.data(), out_own_.size());
    std::size_t h = 0;
    for (const auto& m : batch_) {
        // When pieces run out, the remaining messages wait for a later gather after advance.
        if (count + 2 > pieces.size()) break;
        const std::size_t n = ws::encode_header(opcode(m), true, m.payload.size(), headers[h]);
        add(headers[h++].data(), n);
        add(m.payload.data(), m.payload.size());
    }
    return {{pieces.data(), count}, size};
}

bool Outbox::advance(std::size_t bytes) noexcept {
    offset_ += bytes;
    // True once every byte that take_next counted for the round has been written.
    return offset_ == size_;
}

std::uint32_t Outbox::finish(session::PeerReceiver* queue) {
    if (!batch_.empty() && queue && *queue) queue->finish_batch();
    // A burst's storage goes with it, so that a quiet connection keeps none.
    if (batch_.capacity() > 8) batch_ = {};
    else batch_.clear();
    out_own_.clear();
    if (out_own_.capacity() > 256) out_own_.shrink_to_fit();
    offset_ = size_ = 0;
    blocked_since_.reset();
    return std::exchange(out_pings_, 0);
}

void Outbox::discard() noexcept {
    // The batch is dropped without finish_batch, unlike in finish.
    batch_ = {};
    out_own_ = {};
    own_ = {};
    pong_at_ = NO_PONG;
    close_ = CloseWith{0};
    offset_ = size_ = 0;
    pings_ = out_pings_ = 0;
    blocked_since_.reset();
}

}  // namespace oskrel::signaling
