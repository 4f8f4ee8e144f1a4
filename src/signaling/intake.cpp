#include "signaling/intake.hpp"

#include "base/listeners.hpp"
#include "base/logging.hpp"
#include "signaling/client_ip.hpp"
#include "signaling/line_budget.hpp"
#include "websocket/handshake.hpp"
#include "websocket/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>
#include <string>

namespace oskrel::signaling {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using log::Target;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

/**
 * A request head is read in pieces of at most this, into a buffer that
 * every intake of a thread shares (no read is held across a wait); Beast's
 * parser keeps what it needs.
 */
constexpr std::size_t HEAD_CHUNK = 4096;

std::span<std::uint8_t> head_buffer() {
    thread_local std::array<std::uint8_t, HEAD_CHUNK> buffer;
    return buffer;
}

/** Why an intake stopped: the counted reason and the text the log shows. */
struct Failure {
    HandshakeFailure reason;
    std::string text;
};

Failure tls_failure(const boost::system::error_code& ec) {
    if (ec == net::error::eof || ec == net::ssl::error::stream_truncated)
        return {HandshakeFailure::closed, "tls handshake eof"};
    // A TLS-level refusal (not TLS at all, no common version) carries the
    // SSL category; a socket error is the connection's, not the client's.
    return {ec.category() == boost::system::system_category() ? HandshakeFailure::io : HandshakeFailure::tls,
            os_error_text(ec)};
}

HandshakeFailure refusal_reason(ws::ServerHandshake::Refusal refusal) {
    switch (refusal) {
        case ws::ServerHandshake::Refusal::not_websocket: return HandshakeFailure::not_websocket;
        case ws::ServerHandshake::Refusal::origin: return HandshakeFailure::origin;
        case ws::ServerHandshake::Refusal::incomplete: return HandshakeFailure::closed;
        case ws::ServerHandshake::Refusal::malformed: break;
    }
    return HandshakeFailure::malformed;
}

/**
 * The intake's socket steps, each waiting for readiness in between. A wait
 * that the deadline or the gate cancelled reports why the intake stopped.
 */
class Intake {
public:
    Intake(ws::Transport& transport, IntakeSlot& slot, std::chrono::seconds limit, const session::QueueBudget& budget)
        : transport_(transport), slot_(slot), limit_(limit), budget_(budget) {}
    ~Intake() { release_head(); }
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    /** The request head is read (or given up): its bytes no longer count against the queue budget. */
    void release_head() noexcept { head_.release(budget_); }

    /** The TLS handshake; why it did not complete, when it did not. */
    net::awaitable<std::optional<Failure>> tls_handshake() {
        for (;;) {
            const ws::IoResult result = transport_.handshake();
            if (result.error) co_return tls_failure(result.error);
            if (!result.blocked()) co_return std::nullopt;
            if (auto stop = co_await wait(result, true)) co_return stop;
        }
    }

    /**
     * Reads the upgrade request, up to its acceptance (the 101 is then
     * `handshake.response()`, not yet sent); why it was refused, when it was.
     */
    net::awaitable<std::optional<Failure>> upgrade(ws::ServerHandshake& handshake) {
        for (;;) {
            const ws::IoResult result = transport_.read(head_buffer());
            if (result.blocked()) {
                if (auto stop = co_await wait(result)) co_return stop;
                continue;
            }
            ws::ServerHandshake::Status status;
            if (result.error == net::error::eof || result.error == net::ssl::error::stream_truncated)
                status = handshake.end_of_stream();
            else if (result.error)
                co_return Failure{HandshakeFailure::io, os_error_text(result.error)};
            else
                status = handshake.feed(head_buffer().first(result.bytes));
            // A head still arriving is memory a client chose to make the
            // relay hold, as a message still arriving is: it counts in the
            // same budget, so many slow heads cannot hold more than it.
            if (status == ws::ServerHandshake::Status::need_more && !head_.hold(budget_, handshake.taken_bytes())) {
                if (budget_.refusals) budget_.refusals->inc();
                co_return Failure{HandshakeFailure::budget, "request head refused: queue budget full"};
            }
            if (status == ws::ServerHandshake::Status::failed) {
                Failure refused{refusal_reason(handshake.refusal()), handshake.failure()};
                // A refusal with an answer (403 to a foreign Origin) sends it
                // before the connection ends; how that goes does not matter.
                if (!handshake.response().empty()) co_await write_all(handshake.response());
                co_return refused;
            }
            if (status == ws::ServerHandshake::Status::accepted) co_return std::nullopt;
        }
    }

    /** Writes all of `response`; why it did not go out, when it did not. */
    net::awaitable<std::optional<Failure>> write_all(const std::string& response) {
        std::size_t written = 0;
        while (written < response.size()) {
            const iovec piece{const_cast<char*>(response.data()) + written, response.size() - written};
            const ws::IoResult result = transport_.write({&piece, 1}, piece.iov_len);
            if (result.error) co_return Failure{HandshakeFailure::io, os_error_text(result.error)};
            if (result.blocked()) {
                if (auto stop = co_await wait(result)) co_return stop;
                continue;
            }
            written += result.bytes;
        }
        co_return std::nullopt;
    }

    /**
     * Waits for readiness; why the intake stops, when it does. A wait that
     * fails during the TLS handshake counts as the client leaving it.
     * (Only trivial arguments here: g++ 12 mishandles a temporary with a
     * destructor in a co_await expression.)
     */
    net::awaitable<std::optional<Failure>> wait(const ws::IoResult& result, bool in_tls_handshake = false) {
        // The deadline or the gate may have acted while no wait was pending.
        if (!slot_.stopped()) {
            const auto type = result.wait == ws::IoResult::Wait::write ? tcp::socket::wait_write : tcp::socket::wait_read;
            auto [ec] = co_await transport_.socket().async_wait(type, use_tuple);
            if (!ec) co_return std::nullopt;
            if (!slot_.stopped())
                co_return in_tls_handshake ? Failure{HandshakeFailure::closed, "tls handshake eof"}
                                           : Failure{HandshakeFailure::io, os_error_text(ec)};
        }
        if (slot_.evicted())
            co_return Failure{HandshakeFailure::evicted, "closed to make room: too many connections in handshake"};
        co_return Failure{HandshakeFailure::timeout, fmt::format("handshake not finished within {}s", limit_.count())};
    }

private:
    ws::Transport& transport_;
    IntakeSlot& slot_;
    std::chrono::seconds limit_;
    const session::QueueBudget& budget_;
    session::BudgetHold head_;
};

/**
 * The answer to an upgrade from a client address that holds as many
 * connections as it may: a status every WebSocket client library reports,
 * and no WebSocket, so the refusal costs neither a linger nor a task.
 */
const std::string CONNECTIONS_REFUSAL =
    "HTTP/1.1 429 Too Many Requests\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "Server: oskrel-relay\r\n\r\n";

}  // namespace

net::awaitable<void> handle_connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const Services> services,
                                       std::shared_ptr<net::ssl::context> tls, OpenConnection open,
                                       std::shared_ptr<IntakeSlot> slot) {
    std::string peer_text = fmt::format("{}", peer);
    LineBudget& lines = *services->lines;
    log_client_line(lines, ClientLine::new_connection, peer.address(), "New connection from {}", peer_text);
    const auto limit = services->timings.intake;
    net::steady_timer deadline(socket.get_executor());
    std::optional<ws::Transport> transport;
    if (tls) transport.emplace(std::move(socket), tls->native_handle());
    else transport.emplace(std::move(socket));
    slot->attach(&transport->socket());
    if (limit.count() > 0) {
        deadline.expires_after(limit);
        deadline.async_wait([weak = std::weak_ptr<IntakeSlot>(slot)](boost::system::error_code ec) {
            if (const auto s = weak.lock(); s && !ec) s->time_out();
        });
    }
    Intake intake(*transport, *slot, limit, services->queue_budget);
    ws::ServerHandshake handshake(services->origins.get());
    std::optional<Failure> failure;
    if (tls) failure = co_await intake.tls_handshake();
    if (!failure) failure = co_await intake.upgrade(handshake);
    intake.release_head();
    // Counted from before the 101 goes out, so that no upgrade exceeds the bound.
    std::optional<CountedConnection> counted;
    boost::asio::ip::address client_ip;
    if (!failure) {
        client_ip = resolve_client_ip(peer.address(), ProxyHeaders{handshake.x_real_ip(), handshake.x_forwarded_for()});
        counted = services->per_client->take(client_ip);
        // How the refusal goes out does not matter: the connection ends either way.
        if (!counted) co_await intake.write_all(CONNECTIONS_REFUSAL);
        else failure = co_await intake.write_all(handshake.response());
    }
    // The socket moves on (or closes) from here: the intake's deadline may not cancel it any more.
    slot->attach(nullptr);
    slot->done();
    const bool timed_out = slot->timed_out();
    deadline.cancel();
    if (failure || !counted) slot.reset();
    if (failure) {
        if (timed_out) services->metrics->limit_hits(Limit::intake_timeout).inc();
        services->metrics->handshake_failures(failure->reason).inc();
        log_client_line(lines, ClientLine::handshake_error, peer.address(), "Connection {} error: {}", peer_text,
                        failure->text);
        co_return;
    }
    if (!counted) {
        services->metrics->limit_hits(Limit::connections_per_address).inc();
        log_client_line(lines, ClientLine::connections_full, client_ip,
                        "Too many connections from client {} via {} (limit {}), refusing new ones",
                        unmap_ipv4(client_ip).to_string(), peer_text, services->per_client->per_address());
        co_return;
    }
    // Behind a proxy every TCP peer is the proxy: the lines from here on name
    // the client it spoke for too, as the rate-limit line always has.
    const bool proxied = client_ip != unmap_ipv4(peer.address());
    start_connection(std::move(*transport), std::move(peer_text), std::move(services), std::move(open),
                     std::move(*counted), std::move(slot), client_ip, proxied);
}

}  // namespace oskrel::signaling
