#include "signaling/connection.hpp"

#include "base/escape.hpp"
#include "base/logging.hpp"
#include "session/notices.hpp"
#include "signaling/messages.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace oskrel::signaling {
namespace net = boost::asio;
using log::Target;
using session::PeerMessage;
using session::PeerSender;
using session::Pushed;
using session::RoutingKeyId;

Connection::Connection(ws::Transport transport, std::string peer, std::shared_ptr<const Services> services,
                       OpenConnection open, CountedConnection counted, std::shared_ptr<IntakeSlot> intake,
                       const net::ip::address& client_ip, bool proxied)
    : transport_(std::move(transport)),
      intake_(std::move(intake)),
      timer_(transport_.socket().get_executor()),
      peer_(std::move(peer)),
      client_ip_(client_ip),
      services_(std::move(services)),
      open_(std::move(open)),
      counted_(std::move(counted)),
      budget_(services_->queue_budget),
      proxied_(proxied) {
    budget_.client = counted_.holdings().get();
}

Connection::~Connection() {
    release_unfinished();
    services_->connections->remove(*this);
    services_->draining->remove(*this);
}

/** Runs `f` now when called on this connection's thread, else posts it there. */
template <class F>
void Connection::on_own_thread(F&& f) {
    net::dispatch(executor(), std::forward<F>(f));
}

/**
 * Logs a line that the client (or its peer) can trigger at will, within
 * `cap`'s budget for this connection; `what` names the line in the one
 * notice that says the rest are suppressed.
 */
template <class... Args>
void Connection::log_repeated(LineCap& cap, log::Level level, std::string_view what,
                              fmt::format_string<Args...> format, Args&&... args) {
    switch (cap.next()) {
        case LineCap::Verdict::log:
            OSKREL_LOG(level, Target::signaling, format, std::forward<Args>(args)...);
            break;
        case LineCap::Verdict::notice:
            OSKREL_LOG(level, Target::signaling, "Further '{}' lines for {} suppressed after {}", what, name(),
                       cap.limit());
            break;
        case LineCap::Verdict::suppress:
            break;
    }
}

void Connection::start() {
    if (intake_) intake_->attach(&transport_.socket());
    const bool open = services_->connections->add(*this);
    if (!admit()) return;
    auto [tx, rx] = session::create_peer_queue(budget_);
    own_sender_.emplace(std::move(tx));
    rx_ = std::move(rx);
    rx_.set_waker(executor(), std::weak_ptr<QueueWaker>(weak_from_this()));
    if (!open) return go_away();
    if (intake_ && intake_->evicted()) return end_with(CLOSE_INTAKE_FULL);
    last_heard_ = Clock::now();
    if (const auto limit = timings().intake; limit.count() > 0) first_message_deadline_ = last_heard_ + limit;
    arm_timer();
    read_ready();
}

void Connection::post_go_away() {
    // A connection whose last owner is just letting go has an expired handle; it ends on its own.
    net::post(executor(), [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->go_away();
    });
}

void Connection::post_stop_draining() {
    net::post(executor(), [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (self && self->phase_ == Phase::draining) self->close();
    });
}

void Connection::post_refused(session::Pushed::Outcome outcome) {
    net::post(executor(), [weak = weak_from_this(), outcome] {
        const auto self = weak.lock();
        if (self && self->phase_ == Phase::relaying) self->end_relaying(self->close_for_refusal(Pushed{outcome}));
    });
}

void Connection::on_queue() {
    if (phase_ == Phase::waiting) take_match_signal();
    else flush();
}

bool Connection::admit() {
    const auto& limiter = services_->limiter;
    if (!limiter || limiter->check(client_ip_)) return true;
    log_client_line(*services_->lines, ClientLine::rate_limited, client_ip_,
                    "Rate limit exceeded for client {} via {} (max {} per {}s)", client_ip_.to_string(), peer_,
                    limiter->limit().admissions, limiter->limit().window.count());
    services_->metrics->relay_rate_limit_hits_total.inc();
    outbox_.text(error_reply(RATE_LIMITED_REASON));
    end_with(CLOSE_RATE_LIMITED);
    return false;
}

void Connection::release_intake() {
    if (!intake_) return;
    intake_->attach(nullptr);
    intake_.reset();
}

/**
 * A socket wait that ended with `ec`: after the upgrade only the intake's
 * eviction cancels one while the connection still holds its place, and
 * that ends the connection.
 */
void Connection::on_wait_cancelled(const boost::system::error_code& ec) {
    if (ec == net::error::operation_aborted && intake_ && intake_->evicted()) end_with(CLOSE_INTAKE_FULL);
}

/** The process is closing: what the queue holds goes out, then Close 1001. */
void Connection::go_away() {
    if (phase_ >= Phase::ending) return;
    const Phase was = phase_;
    // The partner is going away too: it gets no notice, only its own Close.
    if (was == Phase::waiting) leave(/*notify_peer=*/false);
    if (was == Phase::relaying) cleanup(/*notify_peer=*/false);
    end_with(CLOSE_SHUTDOWN, /*last_batch=*/was == Phase::relaying);
}

void Connection::on_message(ws::DataMessage&& message) {
    // The message has left the reader: its bytes are the queue's to count now.
    release_unfinished();
    const bool text = message.type == ws::MessageType::Text;
    switch (phase_) {
        case Phase::first_message:
            if (text) return on_first_message(message.payload);
            log_repeated(binary_before_handshake_, log::Level::warn, "Expected Text (signaling), got Binary",
                         "Expected Text (signaling) from {}, got Binary — ignoring", name());
            return;
        case Phase::waiting:
            log_repeated(data_ignored_while_waiting_, log::Level::debug, "Ignoring client data frame",
                         "Ignoring client data frame during wait-for-peer from {}", name());
            return;
        case Phase::relaying:
            return relay(text, std::move(message.payload));
        default:
            return;
    }
}

void Connection::on_first_message(std::string_view text) {
    release_intake();
    const auto handshake = classify_handshake(
        text, name(), [this] { return services_->lines->admit(ClientLine::bad_first_message, client_ip_); });
    if (!handshake) return end_with(std::nullopt);
    reg_.emplace(Registration{handshake->role, RoutingKeyId(handshake->key), 0});
    phase_ = Phase::registering;
    PeerSender own = std::move(*own_sender_);
    own_sender_.reset();
    // Held until the outcome: a registration that completes for a connection must find it.
    if (reg_->role == Role::Agent)
        services_->pairing->register_agent(reg_->key, std::move(own), weak_from_this(),
                                           [self = shared_from_this()](session::AgentJoinResult joined) mutable {
                                               self->on_own_thread([self, joined = std::move(joined)]() mutable {
                                                   self->on_agent_joined(std::move(joined));
                                               });
                                           });
    else
        services_->pairing->connect_app(reg_->key, std::move(own), weak_from_this(),
                                        [self = shared_from_this()](session::AppJoinResult joined) mutable {
                                            self->on_own_thread([self, joined = std::move(joined)]() mutable {
                                                self->on_app_joined(std::move(joined));
                                            });
                                        });
}

void Connection::on_agent_joined(session::AgentJoinResult joined) {
    if (!joined) return refuse_registration(joined.error());
    reg_->connection_id = joined->connection_id;
    if (phase_ != Phase::registering) return left_meanwhile();
    services_->metrics->relay_handshakes_total.inc();
    if (joined->app) return matched(std::move(*joined->app));
    LOG_INFO(Target::signaling, "{} {} waiting for peer (token {}...)", role_name(reg_->role), name(),
             ClientText{reg_->key.prefix()});
    phase_ = Phase::waiting;
    // A waiting Agent is pinged too: a dead one must not stay registered and be matched.
    next_ping_ = Clock::now() + timings().ping_interval;
    arm_timer();
    take_match_signal();
    resume_after_registering();
}

/** Nothing was recorded: the client gets the reason as the error reply, and the connection ends. */
void Connection::refuse_registration(const std::string& reason) {
    services_->metrics->relay_errors_total.inc();
    reg_.reset();
    outbox_.text(error_reply(reason));
    end_with(std::nullopt);
}

void Connection::on_app_joined(session::AppJoinResult joined) {
    if (!joined) return refuse_registration(joined.error());
    reg_->connection_id = joined->connection_id;
    if (joined->replaced_app) {
        send_notice(*joined->replaced_app, PeerMessage::text(std::string(session::SESSION_REPLACED_TEXT)));
        send_notice(*joined->replaced_app, PeerMessage::text(std::string(session::PEER_GONE_TEXT)));
        LOG_INFO(Target::signaling, "Kicked previous App for token {}... (session_replaced + peer_gone)",
                 ClientText{reg_->key.prefix()});
    }
    if (phase_ != Phase::registering) return left_meanwhile();
    services_->metrics->relay_handshakes_total.inc();
    matched(std::move(joined->agent));
}

/**
 * Matched at registration: both sides are told. The peer's handle is
 * kept until this side leaves, so that the peer's queue stays open to
 * it (and the peer keeps its Pings) even when a newer registration
 * replaces the peer meanwhile; frames go to whoever is registered.
 */
/** The connection ended while its registration was out: the entry it got goes at once. */
void Connection::left_meanwhile() { leave(/*notify_peer=*/!services_->connections->closing()); }

void Connection::matched(PeerSender peer) {
    paired_with_ = std::move(peer);
    outbox_.text(session::MATCHED_TEXT);
    send_notice(*paired_with_, PeerMessage::text(std::string(session::MATCHED_TEXT)));
    LOG_INFO(Target::signaling, "{} {} matched (token {}...)", role_name(reg_->role), name(),
             ClientText{reg_->key.prefix()});
    start_relaying();
    resume_after_registering();
}

/** A waiting Agent looks for its App's match signal; early binaries are dropped. */
void Connection::take_match_signal() {
    for (;;) {
        while (auto item = rx_.try_receive()) {
            if (item->kind == PeerMessage::Kind::Binary) {
                log_repeated(early_binary_dropped_, log::Level::debug, "Dropped early binary from peer",
                             "Dropped early binary from peer (pre-match) for {}", name());
            } else if (is_match_signal(item->payload)) {
                outbox_.text(item->payload);
                return start_relaying();
            }
        }
        if (rx_.closed()) {
            LOG_INFO(Target::signaling, "{} {} disconnected while waiting for peer", role_name(Role::Agent), name());
            leave(/*notify_peer=*/true);
            return end_with(close_for_missing_peer());
        }
        if (rx_.arm()) return;
    }
}

void Connection::start_relaying() {
    phase_ = Phase::relaying;
    queue_writes_ = QueueWrites::on;
    next_ping_ = Clock::now() + timings().ping_interval;
    arm_timer();
    flush();
}

void Connection::relay(bool text, std::string&& payload) {
    if (text && classify_relay_text(payload) != RelayKind::P2pSignal) return;
    // Looked up afresh for every frame: the peer may have been replaced.
    auto target = services_->pairing->peer_of(reg_->key, reg_->role, reg_->connection_id);
    if (!target) {
        if (text) end_relaying(close_for_missing_peer());
        return;
    }
    const std::size_t size = payload.size();
    auto message = text ? PeerMessage::text(std::move(payload)) : PeerMessage::binary(std::move(payload));
    const Pushed pushed = try_send_to_peer(*target, std::move(message));
    if (!pushed) return end_relaying(close_for_refusal(pushed));
    auto& metrics = *services_->metrics;
    metrics.relay_bytes_forwarded_total.add(size);
    if (text) metrics.relay_p2p_signal_frames_total.inc();
}

/** The sender whose message the peer's queue refused learns why, unless the peer itself is gone. */
std::optional<CloseWith> Connection::close_for_refusal(Pushed pushed) const {
    switch (pushed.outcome) {
        case Pushed::Outcome::queue_full: return CLOSE_PEER_QUEUE_FULL;
        case Pushed::Outcome::budget_full: return CLOSE_RELAY_BUSY;
        default: return close_for_missing_peer();
    }
}

/**
 * A peer that is gone ends this side without a Close, unless the relay
 * is closing: then the peer went because of the shutdown, and this side
 * is told the same (1001), whichever of the two was ended first.
 */
std::optional<CloseWith> Connection::close_for_missing_peer() const {
    if (services_->connections->closing()) return CLOSE_SHUTDOWN;
    return std::nullopt;
}

void Connection::end_relaying(std::optional<CloseWith> close) {
    cleanup();
    end_with(close);
}

/** This side leaves its pairing: its entry goes, and its peer is told when `notify_peer`. */
session::Departure Connection::leave(bool notify_peer) {
    session::Departure departure = services_->pairing->leave(reg_->key, reg_->role, reg_->connection_id);
    if (notify_peer && departure.notify)
        send_notice(*departure.notify,
                    PeerMessage::text(std::string(session::departure_notice(reg_->role))));
    paired_with_.reset();
    return departure;
}

/** A paired side leaves, with the clean-up lines. */
void Connection::cleanup(bool notify_peer) {
    const auto role = role_name(reg_->role);
    // Fixed texts; "fwd_task" names what once wrote the queue to the client.
    LOG_INFO(Target::signaling, "{} {} cleanup: is_agent={}, aborting fwd_task", role, name(),
             reg_->role == Role::Agent);
    const session::Departure d = leave(notify_peer);
    if (!d.was_current) LOG_INFO(Target::signaling, "{} {} was already replaced — skip peer notify", role, name());
    LOG_INFO(Target::signaling, "{} {} cleanup done: store before={{agent={}, app={}}}, after={{agent={}, app={}}}",
             role, name(), d.agent_before, d.app_before, d.agent_after, d.app_after);
}

/** Ends the exchange from whatever phase it is in, with the clean-up that phase needs. */
void Connection::end_exchange(std::optional<CloseWith> close) {
    switch (phase_) {
        case Phase::waiting:
            leave(/*notify_peer=*/true);
            [[fallthrough]];
        case Phase::first_message:
        case Phase::registering:  // the registration's outcome then leaves at once
            return end_with(close);
        case Phase::relaying:
            return end_relaying(close);
        default:
            return;
    }
}

/** The client closed (Close frame or end of stream) or broke the protocol, or its socket failed. */
void Connection::on_read_end(std::optional<CloseWith> close, const std::string* error) {
    switch (phase_) {
        case Phase::first_message:
            if (error)
                log_client_line(*services_->lines, ClientLine::bad_first_message, client_ip_,
                                "WS read error from {}: {}", name(), *error);
            break;
        case Phase::waiting:
            if (error)
                LOG_INFO(Target::signaling, "{} {} WS error while waiting for peer: {}", role_name(Role::Agent),
                         name(), *error);
            else
                LOG_INFO(Target::signaling, "{} {} WS closed while waiting for peer", role_name(Role::Agent), name());
            break;
        case Phase::relaying:
            if (error) LOG_DEBUG(Target::signaling, "WS error {}: {}", name(), *error);
            break;
        default:
            break;
    }
    end_exchange(close);
}
void start_connection(ws::Transport transport, std::string peer, std::shared_ptr<const Services> services,
                      OpenConnection open, CountedConnection counted, std::shared_ptr<IntakeSlot> intake,
                      const net::ip::address& client_ip, bool proxied) {
    std::make_shared<Connection>(std::move(transport), std::move(peer), std::move(services), std::move(open),
                                 std::move(counted), std::move(intake), client_ip, proxied)
        ->start();
}

}  // namespace oskrel::signaling
