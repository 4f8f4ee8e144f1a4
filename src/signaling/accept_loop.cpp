/*
 * Runs the listening socket's accept loop. Each accepted socket is placed on the runtime's next
 * context, counted, and admitted through the handshake intake before its connection task is
 * spawned on that context. Accept failures fall into three kinds: wait and retry, retry at once,
 * or end the loop with the error. Services are moved into one shared object that every connection
 * task holds.
 */
#include "signaling/accept_loop.hpp"

#include "base/listeners.hpp"
#include "base/logging.hpp"
#include "signaling/client_ip.hpp"
#include "signaling/intake.hpp"
#include "signaling/line_budget.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace oskrel::signaling {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using log::Target;

namespace {

enum class AcceptFailure { resources, this_connection_only, fatal };

AcceptFailure classify(const boost::system::error_code& ec) {
    // Errors from outside the system category are never retried.
    if (ec.category() != boost::system::system_category()) return AcceptFailure::fatal;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptFailure::resources;
        // The pending connection failed or was refused on its own; the
        // listener is fine (accept(2) asks callers to retry on these).
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EINTR:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return AcceptFailure::this_connection_only;
        // Any errno not listed above ends the loop.
        default:
            return AcceptFailure::fatal;
    }
}

}  // namespace

net::awaitable<Error> accept_loop(Runtime& runtime, tcp::acceptor listener, Services services,
                                  std::shared_ptr<const TlsSlot> tls) {
    boost::system::error_code ec;
    const auto local = listener.local_endpoint(ec);
    // Without a local endpoint the loop never starts, and the error is returned.
    if (ec) co_return os_error(ec);
    LOG_INFO(Target::signaling, "Signaling server listening on {}", local);
    // One timer is created per loop and reused for every retry pause.
    net::steady_timer pause(listener.get_executor());
    const auto shared = std::make_shared<const Services>(std::move(services));
    for (;;) {
        tcp::endpoint peer;
        auto [accept_ec, socket] =
            co_await listener.async_accept(runtime.next(), peer, net::as_tuple(net::use_awaitable));
        if (accept_ec) {
            switch (classify(accept_ec)) {
                case AcceptFailure::resources:
                    LOG_WARN(Target::signaling, "Accept error: {} (retrying)", os_error_text(accept_ec));
                    pause.expires_after(ACCEPT_RETRY_PAUSE);
                    co_await pause.async_wait(net::as_tuple(net::use_awaitable));
                    continue;
                case AcceptFailure::this_connection_only:
                    // A failure that concerns only the pending connection is neither logged nor
                    // paused on.
                    continue;
                case AcceptFailure::fatal:
                    co_return os_error(accept_ec);
            }
        }
        // This count comes before intake admission, so connections the intake refuses are counted
        // too.
        shared->metrics->relay_connections_total.inc();
        auto executor = socket.get_executor();
        auto admission = shared->intake->enter(peer.address(), executor);
        // When the total bound is reached, the intake may evict its oldest connection to make
        // room; the eviction is counted and logged, and the new connection may still get a slot.
        if (admission.evicted) {
            shared->metrics->limit_hits(Limit::intake_total).inc();
            admission.evicted->close_from_outside();
            log_client_line(*shared->lines, ClientLine::intake_full, peer.address(),
                            "Too many connections in handshake ({} in all), closing the oldest",
                            shared->intake->limits().total);
        }
        if (!admission.slot) {
            // Closed unread as the loop goes on: a refusal costs no task.
            shared->metrics->limit_hits(Limit::intake_per_address).inc();
            log_client_line(*shared->lines, ClientLine::intake_full, peer.address(),
                            "Too many connections in handshake from {} (limit {}), refusing new ones",
                            unmap_ipv4(peer.address()).to_string(), shared->intake->limits().per_address);
            continue;
        }
        // The gauge entry is created only for admitted connections and moves into the task
        // together with its slot.
        OpenConnection open(shared->metrics);
        // The task runs on the socket's own executor; an exception that escapes it goes to
        // `LogTaskException` instead of the loop.
        net::co_spawn(executor,
                      handle_connection(std::move(socket), peer, shared, tls ? tls->load() : nullptr, std::move(open),
                                        std::move(admission.slot)),
                      LogTaskException{Target::signaling});
    }
}

}  // namespace oskrel::signaling
