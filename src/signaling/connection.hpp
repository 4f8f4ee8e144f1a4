#pragma once
// A connection after its upgrade: the signaling exchange, the relaying, and
// the end of the connection. The class tells a connection's whole life;
// its members are defined by concern: connection.cpp (the life and the
// signaling exchange), connection_io.cpp (reading, the end, writing) and
// connection_timer.cpp (the time limits and the Pings).

#include "session/pairing.hpp"
#include "signaling/client_ip.hpp"
#include "signaling/line_cap.hpp"
#include "signaling/outbox.hpp"
#include "signaling/registry.hpp"
#include "signaling/services.hpp"
#include "websocket/frame_reader.hpp"
#include "websocket/transport.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace oskrel::signaling {

/**
 * Starts the signaling exchange of a connection whose upgrade is done; it
 * runs on, without a coroutine, on the transport socket's own io_context
 * until the connection closes. `client_ip` is what the connection is
 * attributed to (rate limit, client-line budget); `peer` is the TCP peer
 * "ip:port", and `proxied` says that `client_ip` came from a local proxy, so
 * that the log names both (`PeerName`).
 */
void start_connection(ws::Transport transport, std::string peer, std::shared_ptr<const Services> services,
                      OpenConnection open, CountedConnection counted, std::shared_ptr<IntakeSlot> intake,
                      const boost::asio::ip::address& client_ip, bool proxied);

// The relay's own Close codes and reasons: policy (1008) when the client
// broke a rule of the relay's, try again later (1013) when the relay itself
// has no room, going away (1001) when a quiet client should reconnect.
inline constexpr CloseWith CLOSE_NO_FIRST_MESSAGE{ws::CLOSE_POLICY_VIOLATION, "no first message in time"};
inline constexpr CloseWith CLOSE_MESSAGE_TOO_SLOW{ws::CLOSE_POLICY_VIOLATION, "message not finished in time"};
inline constexpr CloseWith CLOSE_PEER_QUEUE_FULL{ws::CLOSE_POLICY_VIOLATION, "peer queue full"};
inline constexpr CloseWith CLOSE_RELAY_BUSY{ws::CLOSE_TRY_AGAIN_LATER, "relay busy"};
// A client sends its first message at once after the upgrade; an ending
// without a Close races that send, and the client's library may report the
// lost connection before the reply. With a Close it reads the reply first.
inline constexpr CloseWith CLOSE_RATE_LIMITED{ws::CLOSE_TRY_AGAIN_LATER, "rate limited"};
inline constexpr CloseWith CLOSE_INTAKE_FULL{ws::CLOSE_TRY_AGAIN_LATER, "too many connections without a first message"};
inline constexpr CloseWith CLOSE_IDLE{ws::CLOSE_GOING_AWAY, "idle timeout"};
inline constexpr CloseWith CLOSE_SHUTDOWN{ws::CLOSE_GOING_AWAY};

/**
 * One upgraded connection: the signaling exchange as a state machine driven
 * by readiness of its socket, wake-ups of its queue and one timer. Owned by
 * its own pending handlers (readiness waits, the timer, posted wake-ups),
 * all on its socket's context; used on that thread only.
 *
 * Its life, phase by phase:
 * - first_message: the client must send its handshake ("register" or
 *   "connect") within the intake limit; Pings are answered meanwhile.
 * - registering: the pairing layer records it (inline in one process); the
 *   client is not read until the outcome is in.
 * - waiting: an Agent without an App is pinged and waits for the match
 *   signal in its queue; an App without an Agent never gets here (it is
 *   refused with the error reply).
 * - relaying: matched; p2p texts and binaries go to whoever holds the
 *   other role under the key, looked up per frame; the queue's messages are
 *   written to the client; Pings keep going.
 * - ending: it left, or was ended (its partner told): what it is owed is
 *   written, then its Close if it gets one.
 * - draining: the sending side is shut; what the client still sends is
 *   read and dropped for a bounded time, so that a reply is not destroyed
 *   by a reset. Then closed.
 *
 * Reading stops while a write is blocked and frames of the relay's own
 * wait behind it; what the reader keeps of an unfinished message counts
 * against the queue budget and must be complete in time; a client that
 * sends nothing at all for the idle limit is ended.
 */
class Connection final : public session::QueueWaker,
                         public Registered,
                         public Draining,
                         public session::Member,
                         public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    Connection(ws::Transport transport, std::string peer, std::shared_ptr<const Services> services,
               OpenConnection open, CountedConnection counted, std::shared_ptr<IntakeSlot> intake,
               const boost::asio::ip::address& client_ip, bool proxied);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /** Joins the registry, asks the rate limiter, and starts reading. */
    void start();
    /**
     * The shutdown's call, or the pairing layer's when it can no longer
     * serve the connection, from any thread: what is queued goes out, then
     * Close 1001.
     */
    void post_go_away() override;
    /** From any thread: too many connections linger, and this one, the oldest, is to close now. */
    void post_stop_draining() override;
    /** From any thread: a frame it pushed was refused in another process. */
    void post_refused(session::Pushed::Outcome outcome) override;
    /** The queue has something, or closed. */
    void on_queue() override;

private:
    enum class Phase : std::uint8_t { first_message, registering, waiting, relaying, ending, draining, closed };
    /** Whether writes take what the queue holds: from the match on, and once more after the shutdown's call. */
    enum class QueueWrites : std::uint8_t { off, on, last_batch };
    enum class Writing : std::uint8_t { ready, blocked, dead };

    /**
     * What outlives the first message: the role and the key in fixed size.
     * The key's text, which may be as large as a message, is gone by the
     * time the connection registers.
     */
    struct Registration {
        session::Role role;
        session::RoutingKeyId key;
        std::uint64_t connection_id = 0;
    };

    const ConnectionTimings& timings() const { return services_->timings; }
    boost::asio::any_io_executor executor() { return transport_.socket().get_executor(); }

    // ---- the life and the signaling exchange (connection.cpp) ----
    bool admit();
    void release_intake();
    void on_wait_cancelled(const boost::system::error_code& ec);
    void go_away();
    void on_message(ws::DataMessage&& message);
    void on_first_message(std::string_view text);
    template <class F>
    void on_own_thread(F&& f);
    void on_agent_joined(session::AgentJoinResult joined);
    void on_app_joined(session::AppJoinResult joined);
    void refuse_registration(const std::string& reason);
    void left_meanwhile();
    void matched(session::PeerSender peer);
    void take_match_signal();
    void start_relaying();
    void relay(bool text, std::string&& payload);
    std::optional<CloseWith> close_for_refusal(session::Pushed pushed) const;
    std::optional<CloseWith> close_for_missing_peer() const;
    void end_relaying(std::optional<CloseWith> close);
    session::Departure leave(bool notify_peer);
    void cleanup(bool notify_peer = true);
    void end_exchange(std::optional<CloseWith> close);
    void on_read_end(std::optional<CloseWith> close, const std::string* error);
    template <class... Args>
    void log_repeated(LineCap& cap, log::Level level, std::string_view what, fmt::format_string<Args...> format,
                      Args&&... args);

    // ---- reading (connection_io.cpp) ----
    void read_ready();
    void take_input(std::span<const std::uint8_t> input);
    void resume_after_registering();
    void wait_readable(ws::IoResult::Wait wait);
    /** Whether the client owes the relay a read before it is read again. */
    bool output_stalled() const { return writing_ == Writing::blocked && outbox_.owes_own_frames(); }
    void resume_reading();
    void on_read_failure(const boost::system::error_code& ec);
    void hold_unfinished();
    void release_unfinished();
    void refuse_unfinished();
    void on_frame(ws::DataMessage&& message) { on_message(std::move(message)); }
    void on_frame(ws::PingFrame&& ping);
    void on_frame(ws::PongFrame&&) {}
    void on_frame(ws::CloseFrame&& close);
    void on_frame(ws::ProtocolFailure&& failure);

    // ---- the end (connection_io.cpp) ----
    void end_with(std::optional<CloseWith> close, bool last_batch = false);
    void start_draining();
    void drain();
    void close();

    // ---- writing (connection_io.cpp) ----
    session::PeerReceiver* queue_for_writes() { return queue_writes_ == QueueWrites::off ? nullptr : &rx_; }
    void flush();
    void wait_writable(ws::IoResult::Wait wait);
    void finish_write();
    void on_write_failure();
    void on_send_timeout();
    void give_up_write(bool timed_out);
    void stop_queue_writes();

    // ---- the timer (connection_timer.cpp) ----
    /** Every registered connection is pinged, waiting or paired, until it ends. */
    bool pinging() const { return phase_ == Phase::waiting || phase_ == Phase::relaying; }
    void arm_timer();
    void on_timer();
    void on_too_slow(Limit limit);
    void on_silent();

    ws::Transport transport_;
    /**
     * The connection's place in the intake, from the upgrade until its
     * first message (or its end): connections without one count in the
     * intake's bounds, and the oldest of them is closed to make room.
     * Declared after the transport: it points at the socket, and goes first.
     */
    std::shared_ptr<IntakeSlot> intake_;
    boost::asio::steady_timer timer_;
    /** The connection as the log names it. */
    PeerName name() const noexcept { return {peer_, proxied_ ? &client_ip_ : nullptr}; }

    std::string peer_;  // the TCP peer, "ip:port"
    boost::asio::ip::address client_ip_;
    std::shared_ptr<const Services> services_;
    OpenConnection open_;
    CountedConnection counted_;  // the client address's place, until the connection is gone
    // The process's budget, charged to the client address's holdings too;
    // `counted_` keeps those alive past `rx_`, the queue's last use of them.
    session::QueueBudget budget_;
    ws::FrameReader reader_;
    std::optional<Registration> reg_;
    std::optional<session::PeerSender> own_sender_;   // until it moves into the pairing layer
    std::optional<session::PeerSender> paired_with_;  // the peer matched at registration, until this side leaves
    session::PeerReceiver rx_;
    Outbox outbox_;
    std::unique_ptr<std::string> stashed_;  // input after the first message, while the registration is out

    Clock::time_point next_ping_{};
    Clock::time_point drain_deadline_{};
    // The client's time limits; the epoch for none.
    Clock::time_point first_message_deadline_{};
    Clock::time_point message_deadline_{};
    Clock::time_point last_heard_{};      // when bytes last came from the client
    session::BudgetHold unfinished_;  // what the reader's unfinished message holds of the queue budget
    std::size_t drained_ = 0;

    LineCap binary_before_handshake_;
    LineCap data_ignored_while_waiting_;
    LineCap early_binary_dropped_;

    Phase phase_ = Phase::first_message;
    QueueWrites queue_writes_ = QueueWrites::off;
    Writing writing_ = Writing::ready;
    bool read_paused_ = false;
    bool close_frames_ = false;  // Close frames were exchanged: the client gets longer to end its side
    bool timer_pending_ = false;
    bool proxied_;  // `client_ip_` came from a local proxy
};

}  // namespace oskrel::signaling
