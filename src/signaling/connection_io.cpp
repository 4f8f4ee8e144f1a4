#include "signaling/connection.hpp"

#include "base/listeners.hpp"
#include "base/logging.hpp"

#include <boost/asio/post.hpp>

#include <array>

#include <sys/socket.h>

namespace oskrel::signaling {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using log::Target;

namespace {

/**
 * Every connection of a thread reads into this one buffer and keeps only
 * what an unfinished frame needs: an idle connection holds no read buffer.
 */
constexpr std::size_t READ_CHUNK = 64 * 1024;
/** Reads per wake-up before a busy connection lets the others on its thread run. */
constexpr int READS_PER_TURN = 4;

std::span<std::uint8_t> read_buffer() {
    thread_local std::array<std::uint8_t, READ_CHUNK> buffer;
    return buffer;
}

tcp::socket::wait_type wait_type(ws::IoResult::Wait wait) {
    return wait == ws::IoResult::Wait::write ? tcp::socket::wait_write : tcp::socket::wait_read;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

void Connection::read_ready() {
    auto buffer = read_buffer();
    for (int turn = 0; turn < READS_PER_TURN; ++turn) {
        if (phase_ > Phase::relaying) return;
        if (output_stalled() || phase_ == Phase::registering) {
            // Picked up again once the write moves (flush), or the registration's outcome is in.
            read_paused_ = true;
            return;
        }
        const ws::IoResult result = transport_.read(buffer);
        if (result.blocked()) return wait_readable(result.wait);
        if (result.error) return on_read_failure(result.error);
        last_heard_ = Clock::now();
        take_input(std::span<const std::uint8_t>(buffer.data(), result.bytes));
        if (phase_ > Phase::relaying) return;
        // A short read emptied the socket; a new arrival wakes the wait.
        if (!transport_.is_tls() && result.bytes < buffer.size()) return wait_readable(ws::IoResult::Wait::read);
    }
    net::post(executor(), [self = shared_from_this()] { self->read_ready(); });
}

/** Handles every frame `input` completes, up to the end of the exchange or a registration still out. */
void Connection::take_input(std::span<const std::uint8_t> input) {
    while (phase_ <= Phase::relaying) {
        if (phase_ == Phase::registering) {
            // What follows the first message waits for the outcome, in order.
            if (!stashed_) stashed_ = std::make_unique<std::string>();
            stashed_->append(reinterpret_cast<const char*>(input.data()), input.size());
            break;
        }
        auto event = reader_.next(input);
        if (!event) break;
        std::visit([this](auto&& e) { on_frame(std::move(e)); }, std::move(*event));
    }
    if (phase_ <= Phase::relaying) hold_unfinished();
    flush();
}

void Connection::resume_after_registering() {
    if (const auto stashed = std::move(stashed_)) take_input(as_bytes(*stashed));
    if (read_paused_) resume_reading();
}

void Connection::wait_readable(ws::IoResult::Wait wait) {
    transport_.socket().async_wait(wait_type(wait), [self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->read_ready();
        else self->on_wait_cancelled(ec);
    });
}

void Connection::resume_reading() {
    read_paused_ = false;
    if (phase_ <= Phase::relaying) net::post(executor(), [self = shared_from_this()] { self->read_ready(); });
}

void Connection::on_read_failure(const boost::system::error_code& ec) {
    if (ec == net::error::eof) return on_read_end(std::nullopt, nullptr);  // a departure, not an error
    const std::string text = os_error_text(ec);
    on_read_end(std::nullopt, &text);
}

/**
 * What has arrived of an unfinished frame or message is memory a client
 * chose to make the relay hold: it counts against the queue budget like
 * queued messages, and must be complete within the message time limit.
 * What a header announces is not counted: a header costs its sender 14
 * bytes, and must not buy it a share of everyone's budget.
 */
void Connection::hold_unfinished() {
    if (!unfinished_.hold(budget_, reader_.held_bytes())) return refuse_unfinished();
    const auto limit = timings().message;
    if (reader_.idle() || limit.count() == 0) {
        message_deadline_ = {};
    } else if (message_deadline_ == Clock::time_point{}) {
        message_deadline_ = Clock::now() + limit;
        arm_timer();
    }
}

void Connection::release_unfinished() {
    unfinished_.release(budget_);
    message_deadline_ = {};
}

void Connection::refuse_unfinished() {
    if (budget_.refusals) budget_.refusals->inc();
    LOG_WARN(Target::signaling, "Queue budget full ({} of {} bytes queued), refusing a message from {}",
             budget_.queued ? budget_.queued->get() : 0, budget_.total_bytes, name());
    end_exchange(CLOSE_RELAY_BUSY);
}

void Connection::on_frame(ws::PingFrame&& ping) {
    if (phase_ < Phase::ending) outbox_.pong(ping.payload);
}

void Connection::on_frame(ws::CloseFrame&& close) {
    // The Close is answered with the client's code, or 1000 when it gave none.
    on_read_end(CloseWith{close.code == ws::CLOSE_NO_STATUS ? ws::CLOSE_NORMAL : close.code}, nullptr);
}

void Connection::on_frame(ws::ProtocolFailure&& failure) {
    const std::string text(failure.what);
    on_read_end(CloseWith{failure.code}, &text);
}

/**
 * Stops the exchange: nothing more is read or relayed. What is already
 * written to the socket finishes, then `close` if given (and, with
 * `last_batch`, what the queue holds before it), then the drain.
 */
void Connection::end_with(std::optional<CloseWith> close, bool last_batch) {
    if (phase_ >= Phase::ending) return;
    release_intake();
    // A registration still out leaves once its outcome is in; the entry is not ours yet.
    if (phase_ != Phase::registering) paired_with_.reset();
    phase_ = Phase::ending;
    reader_ = ws::FrameReader{};
    stashed_.reset();
    release_unfinished();
    if (close) {
        outbox_.close_after(*close);
        close_frames_ = true;
    }
    if (last_batch && queue_writes_ == QueueWrites::on) queue_writes_ = QueueWrites::last_batch;
    else stop_queue_writes();
    flush();
}

/**
 * Ends a connection without destroying what the client has yet to read:
 * closing a socket with unread input makes the kernel send a reset, and
 * the client's stack then drops a reply still in its buffers. So the
 * relay shuts its sending side (over TLS after the close_notify, so that
 * a client can tell the end from a cut), reads and drops what still comes
 * up to a byte bound, and closes when the client does or the deadline
 * passes.
 */
void Connection::start_draining() {
    phase_ = Phase::draining;
    // Not behind a record the client never took: the alert could not go out anyway.
    if (writing_ != Writing::dead) transport_.close_notify();
    boost::system::error_code ignored;
    transport_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain_deadline_ = Clock::now() + (close_frames_ ? CLOSE_HANDSHAKE_TIMEOUT : LINGER_TIMEOUT);
    if (services_->draining->add(*this)) services_->metrics->limit_hits(Limit::draining_total).inc();
    arm_timer();
    drain();
}

void Connection::drain() {
    // The bytes are dropped unread, so every draining connection on a
    // thread can share one buffer.
    thread_local std::array<char, 4096> sink;
    while (phase_ == Phase::draining) {
        const ssize_t n = ::recv(transport_.socket().native_handle(), sink.data(), sink.size(), 0);
        if (n > 0) {
            drained_ += static_cast<std::size_t>(n);
            // Enough is read: the rest stays unread until the deadline.
            // Closing now, with more arriving, would reset the connection,
            // and a client still writing at full speed would lose the reply
            // or Close it has yet to read; unread, its writes stall, and it
            // comes round to reading.
            if (drained_ > LINGER_MAX_BYTES) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            transport_.socket().async_wait(tcp::socket::wait_read,
                                           [self = shared_from_this()](boost::system::error_code ec) {
                                               if (!ec) self->drain();
                                           });
            return;
        }
        return close();
    }
}

void Connection::close() {
    phase_ = Phase::closed;
    services_->draining->remove(*this);
    queue_writes_ = QueueWrites::off;
    boost::system::error_code ignored;
    timer_.cancel();
    transport_.socket().close(ignored);
}

/** Writes until everything is out or the socket is full. */
void Connection::flush() {
    if (writing_ == Writing::blocked || phase_ >= Phase::draining) return;
    if (writing_ == Writing::dead) {
        if (phase_ == Phase::ending) start_draining();
        return;
    }
    for (;;) {
        if (!outbox_.in_flight()) {
            if (!outbox_.take_next(queue_for_writes())) break;
            // The shutdown's last batch is taken: the queue's work is done.
            if (queue_writes_ == QueueWrites::last_batch) stop_queue_writes();
        }
        const ws::IoResult result = outbox_.write_to(transport_);
        if (result.error) return on_write_failure();
        if (result.blocked()) return wait_writable(result.wait);
        if (outbox_.advance(result.bytes)) finish_write();
    }
    if (phase_ == Phase::ending) return start_draining();
    if (read_paused_ && phase_ != Phase::registering) resume_reading();
    if (queue_writes_ == QueueWrites::on && !rx_.arm()) {
        if (rx_.closed()) {
            LOG_INFO(Target::signaling, "fwd_task: rx closed (all Senders dropped), exiting");  // fixed text
            stop_queue_writes();
            return;
        }
        net::post(executor(), [self = shared_from_this()] { self->flush(); });
    }
}

void Connection::wait_writable(ws::IoResult::Wait wait) {
    writing_ = Writing::blocked;
    if (!outbox_.blocked_since()) {
        outbox_.blocked(Clock::now());
        arm_timer();
    }
    transport_.socket().async_wait(wait_type(wait), [self = shared_from_this()](boost::system::error_code ec) {
        if (self->writing_ == Writing::blocked) self->writing_ = Writing::ready;
        if (!ec) self->flush();
        else self->on_wait_cancelled(ec);
    });
}

void Connection::finish_write() {
    if (const std::uint32_t pings = outbox_.finish(&rx_); pings > 0)
        services_->metrics->relay_idle_ping_sent_total.add(pings);
}

void Connection::on_write_failure() {
    give_up_write(/*timed_out=*/false);
    if (phase_ == Phase::ending) return start_draining();
    // The client is read on until it leaves; the read will meet the failure too.
    if (read_paused_) resume_reading();
}

/**
 * A write blocked past the send limit is given up, and with it the
 * connection: a client that reads nothing is not read on either, and
 * its partner is told at once that it left.
 */
void Connection::on_send_timeout() {
    give_up_write(/*timed_out=*/true);
    if (phase_ == Phase::ending) return start_draining();
    end_exchange(std::nullopt);
}

/**
 * Nothing more will be written: what waits to be is freed, and the wait
 * for writability, which a client that reads nothing never ends, is
 * cancelled so that the drain can begin.
 */
void Connection::give_up_write(bool timed_out) {
    if (queue_writes_ != QueueWrites::off) {
        // Fixed texts; "fwd_task" names what once wrote the queue to the client.
        const bool pings = outbox_.in_flight_pings_only();
        if (timed_out && pings) LOG_WARN(Target::signaling, "fwd_task: ping send timed out, breaking");
        else if (timed_out) LOG_WARN(Target::signaling, "fwd_task: send timed out (peer stalled >10s), breaking");
        else if (pings) LOG_INFO(Target::signaling, "fwd_task: ping send failed, exiting");
        else LOG_INFO(Target::signaling, "fwd_task: ws_sink.send failed, exiting");
        stop_queue_writes();
    }
    outbox_.discard();
    if (writing_ == Writing::blocked) {
        // Cancels the read wait as well; the drain arms its own.
        boost::system::error_code ignored;
        transport_.socket().cancel(ignored);
    }
    writing_ = Writing::dead;
}

/** Writes take nothing more from the queue; releasing the receiver closes the queue to its senders. */
void Connection::stop_queue_writes() {
    queue_writes_ = QueueWrites::off;
    rx_ = session::PeerReceiver{};
}
}  // namespace oskrel::signaling
