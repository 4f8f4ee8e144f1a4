#include "signaling/connection.hpp"

#include "base/error.hpp"
#include "base/listeners.hpp"
#include "base/logging.hpp"
#include "signaling/client_ip.hpp"
#include "websocket/frame_limit.hpp"
#include "signaling/handler.hpp"
#include "websocket/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <string>
#include <type_traits>

namespace oskrel::signaling {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using log::Target;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
using UpgradeRequest = http::request<http::empty_body>;

std::string protocol_error(std::string_view detail) {
    return fmt::format("WebSocket protocol error: {}", detail);
}

std::string handshake_error_text(const boost::system::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == net::error::eof)
        return protocol_error("Handshake not finished");
    if (ec.category() == boost::system::system_category()) return os_error_text(ec);
    return protocol_error(ec.message());
}

// The checks Beast's accept would make, done first so that a bad request is
// refused without Beast writing an HTTP error response.
websocket::error check_upgrade(const UpgradeRequest& req) {
    if (req.version() < 11) return websocket::error::bad_http_version;
    if (req.method() != http::verb::get) return websocket::error::bad_method;
    const auto connection = req.find(http::field::connection);
    if (connection == req.end()) return websocket::error::no_connection;
    if (!http::token_list{connection->value()}.exists("upgrade")) return websocket::error::no_connection_upgrade;
    const auto upgrade = req.find(http::field::upgrade);
    if (upgrade == req.end()) return websocket::error::no_upgrade;
    if (!beast::iequals(upgrade->value(), "websocket")) return websocket::error::no_upgrade_websocket;
    const auto key = req.find(http::field::sec_websocket_key);
    if (key == req.end()) return websocket::error::no_sec_key;
    if (key->value().size() > 24) return websocket::error::bad_sec_key;
    const auto version = req.find(http::field::sec_websocket_version);
    if (version == req.end()) return websocket::error::no_sec_version;
    if (version->value() != "13") return websocket::error::bad_sec_version;
    return {};
}

std::optional<std::string_view> first_field(const UpgradeRequest& req, std::string_view name) {
    // equal_range keeps arrival order, so its first element is the first occurrence.
    const auto range = req.equal_range(name);
    if (range.first == range.second) return std::nullopt;
    return range.first->value();
}

std::optional<std::string_view> last_field(const UpgradeRequest& req, std::string_view name) {
    std::optional<std::string_view> last;
    for (auto [it, end] = req.equal_range(name); it != end; ++it) last = it->value();
    return last;
}

template <class Stream>
void configure(websocket::stream<Stream>& ws) {
    // Explicit: no handshake limit, idle timeout or pings of Beast's own; the
    // forward task owns keep-alive pings.
    ws.set_option(websocket::stream_base::timeout{
        .handshake_timeout = websocket::stream_base::none(),
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false,
    });
    websocket::permessage_deflate no_compression;
    no_compression.server_enable = false;
    no_compression.client_enable = false;
    ws.set_option(no_compression);
    ws.read_message_max(MAX_MESSAGE_SIZE);
    // One message goes out as one frame, as the sender's payload arrived.
    ws.auto_fragment(false);
    // Beast always sends a Server field; name the relay rather than the
    // library and its version.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::connection, "Upgrade");
        res.set(http::field::server, "oskrel-relay");
    }));
}

struct Upgraded {
    net::ip::address client_ip;
};

/** Reads the upgrade request, works out the client IP and accepts the WebSocket. */
template <class Stream>
net::awaitable<std::optional<std::string>> upgrade(websocket::stream<ws::FrameLimitStream<Stream>>& ws,
                                                   const tcp::endpoint& peer, Upgraded& out) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, parser, use_tuple);
    if (ec) co_return handshake_error_text(ec);
    // Frames must wait for our 101; bytes that came along with the head would
    // otherwise be taken as WebSocket data before the handshake finished.
    if (buffer.size() > 0) co_return protocol_error("Junk after client request");
    UpgradeRequest req = parser.release();
    if (const auto bad = check_upgrade(req); bad != websocket::error{})
        co_return protocol_error(make_error_code(bad).message());
    out.client_ip = resolve_client_ip(
        peer.address(), ProxyHeaders{first_field(req, "x-real-ip"), last_field(req, "x-forwarded-for")});
    // Host is not required of clients; Beast insists on it, so satisfy it.
    if (req.find(http::field::host) == req.end()) req.set(http::field::host, "");
    configure(ws);
    ws.next_layer().arm();
    auto [accept_ec] = co_await ws.async_accept(req, use_tuple);
    if (accept_ec) co_return handshake_error_text(accept_ec);
    co_return std::nullopt;
}


/**
 * Ends a connection whose handler is done, without destroying what the
 * client has yet to read: closing a socket with unread input makes the
 * kernel send a reset, and the client's stack then drops a reply still in
 * its buffers. So the relay shuts its sending side (over TLS after the
 * close_notify, when the Close frames were exchanged) and reads and drops
 * whatever still comes until the client closes or a bound passes.
 *
 * The connection ends here for every task still holding the stream: a send
 * the forward task abandoned is cancelled with the socket.
 */
template <class WebSocket>
net::awaitable<void> finish_connection(std::shared_ptr<WebSocket> ws) {
    auto& socket = beast::get_lowest_layer(*ws);
    const bool closing_handshake = ws->next_layer().torn_down();
    net::steady_timer deadline(socket.get_executor(), closing_handshake ? CLOSE_HANDSHAKE_TIMEOUT : LINGER_TIMEOUT);
    // Closing the socket ends whatever the wait below is blocked in.
    deadline.async_wait([ws](boost::system::error_code ec) {
        if (ec) return;
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).close(ignored);
    });
    if constexpr (std::is_same_v<WebSocket, ws::TlsWebSocket>) {
        if (closing_handshake) co_await ws->next_layer().next_layer().async_shutdown(use_tuple);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // The bytes are dropped unread, so every lingering connection on a
    // thread can share one buffer.
    thread_local std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained <= LINGER_MAX_BYTES && socket.is_open()) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(sink), use_tuple);
        if (ec) break;
        drained += n;
    }
    deadline.cancel();
    socket.close(ignored);
}

/** The upgrade and the signaling exchange, the same over TCP and TLS. */
template <class WebSocket>
net::awaitable<void> serve_websocket(std::shared_ptr<WebSocket> ws, const tcp::endpoint& peer, std::string peer_text,
                                     Services services) {
    Upgraded upgraded;
    if (auto failure = co_await upgrade(*ws, peer, upgraded)) {
        LOG_ERROR(Target::signaling, "Connection {} error: {}", peer_text, *failure);
        co_return;
    }
    co_await handle_signaling(ws, std::move(peer_text), upgraded.client_ip, std::move(services));
    co_await finish_connection(std::move(ws));
}

std::string tls_error_text(const boost::system::error_code& ec) {
    if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return "tls handshake eof";
    return os_error_text(ec);
}

}  // namespace

net::awaitable<void> handle_connection(tcp::socket socket, tcp::endpoint peer, Services services) {
    std::string peer_text = fmt::format("{}", peer);
    LOG_INFO(Target::signaling, "New connection from {}", peer_text);
    if (!services.tls) {
        auto ws = std::make_shared<ws::PlainWebSocket>(std::move(socket));
        co_await serve_websocket(std::move(ws), peer, std::move(peer_text), std::move(services));
        co_return;
    }
    net::ssl::stream<tcp::socket> tls(std::move(socket), *services.tls);
    auto [ec] = co_await tls.async_handshake(net::ssl::stream_base::server, use_tuple);
    if (ec) {
        LOG_ERROR(Target::signaling, "Connection {} error: {}", peer_text, tls_error_text(ec));
        co_return;
    }
    auto ws = std::make_shared<ws::TlsWebSocket>(std::move(tls));
    co_await serve_websocket(std::move(ws), peer, std::move(peer_text), std::move(services));
}

}  // namespace oskrel::signaling
