#include "signaling/connection.hpp"

#include "base/escape.hpp"
#include "base/logging.hpp"

namespace oskrel::signaling {

void Connection::arm_timer() {
    auto next = Clock::time_point::max();
    const auto consider = [&](Clock::time_point at) {
        if (at != Clock::time_point{}) next = std::min(next, at);
    };
    if (phase_ == Phase::draining) {
        next = drain_deadline_;
    } else {
        if (pinging()) next = next_ping_;
        if (const auto since = outbox_.blocked_since(); since && writing_ != Writing::dead)
            consider(*since + timings().send_timeout);
        if (phase_ == Phase::first_message) consider(first_message_deadline_);
        if (phase_ <= Phase::relaying) {
            consider(message_deadline_);
            if (timings().idle.count() > 0) consider(last_heard_ + timings().idle);
        }
    }
    if (next == Clock::time_point::max()) return;
    if (timer_pending_ && timer_.expiry() <= next) return;
    timer_.expires_at(next);
    timer_pending_ = true;
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return;  // replaced by an earlier expiry, or the connection closed
        self->timer_pending_ = false;
        self->on_timer();
    });
}

void Connection::on_timer() {
    const auto now = Clock::now();
    if (phase_ == Phase::closed) return;
    if (phase_ == Phase::draining) {
        if (now >= drain_deadline_) return close();
        return arm_timer();
    }
    if (writing_ != Writing::dead && outbox_.stalled(now, timings().send_timeout)) on_send_timeout();
    if (phase_ == Phase::first_message && first_message_deadline_ != Clock::time_point{} &&
        now >= first_message_deadline_)
        on_too_slow(Limit::first_message_timeout);
    if (phase_ <= Phase::relaying && message_deadline_ != Clock::time_point{} && now >= message_deadline_)
        on_too_slow(Limit::message_timeout);
    if (phase_ <= Phase::relaying && timings().idle.count() > 0 && now - last_heard_ >= timings().idle) on_silent();
    if (pinging() && now >= next_ping_) {
        // The schedule is fixed from the start: a busy connection does not
        // push ticks back, and ticks missed while blocked are all taken.
        while (now >= next_ping_) {
            outbox_.ping();
            next_ping_ += timings().ping_interval;
        }
        flush();
    }
    if (phase_ < Phase::draining) arm_timer();
}

/** The client overran one of its time limits: counted, logged within the budget, ended with a Close. */
void Connection::on_too_slow(Limit limit) {
    services_->metrics->limit_hits(limit).inc();
    LineBudget& lines = *services_->lines;
    if (limit == Limit::first_message_timeout) {
        log_client_line(lines, ClientLine::timed_out, client_ip_, "No first message from {} within {}s, closing",
                        name(), timings().intake.count());
        return end_exchange(CLOSE_NO_FIRST_MESSAGE);
    }
    log_client_line(lines, ClientLine::timed_out, client_ip_, "Message from {} not finished within {}s, closing",
                    name(), timings().message.count());
    end_exchange(CLOSE_MESSAGE_TOO_SLOW);
}

/**
 * Nothing at all came from the client, not even a Pong, for the idle
 * limit: its network is gone. It is ended with the usual clean-up, so
 * its registration goes and its partner is told.
 */
void Connection::on_silent() {
    services_->metrics->limit_hits(Limit::idle_timeout).inc();
    const long after = timings().idle.count();
    if (reg_)
        log_client_line(*services_->lines, ClientLine::timed_out, client_ip_,
                        "{} {} silent for {}s (token {}...), closing", role_name(reg_->role), name(), after,
                        ClientText{reg_->key.prefix()});
    else
        log_client_line(*services_->lines, ClientLine::timed_out, client_ip_,
                        "Connection {} silent for {}s, closing", name(), after);
    end_exchange(CLOSE_IDLE);
}
}  // namespace oskrel::signaling
