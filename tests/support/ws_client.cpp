/*
 * A blocking WebSocket client on Beast with its own io_context, and one-shot HTTP helpers for the
 * health endpoint. Sends and close run synchronously. Receive starts an asynchronous read and
 * drives ctx_ for at most the time-out, so a silent relay cannot hang a test. open_ turns false on
 * a failed connect, a read error, a time-out, close or drop, and after that receive returns
 * nullopt at once.
 */
#include "support/ws_client.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>


namespace oskrel::test {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

}  // namespace

WsClient::WsClient(std::uint16_t port, std::string_view client_ip) {
    boost::system::error_code ec;
    ws_.next_layer().connect({net::ip::address_v4::loopback(), port}, ec);
    if (ec) return;
    ws_.set_option(websocket::stream_base::decorator([ip = std::string(client_ip)](websocket::request_type& req) {
        if (!ip.empty()) req.set("x-real-ip", ip);
    }));
    // Beast calls this only while a read is in progress, so pings and pongs show up in the vectors
    // only after receive has run.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
        if (kind == websocket::frame_type::ping) pings_.emplace_back(payload);
    });
    ws_.handshake("127.0.0.1", "/", ec);
    open_ = !ec;
}

void WsClient::send_text(std::string_view data) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(data), ec);
}

void WsClient::send_binary(std::string_view data) {
    boost::system::error_code ec;
    ws_.binary(true);
    ws_.write(net::buffer(data), ec);
}

void WsClient::send_ping(std::string_view payload) {
    boost::system::error_code ec;
    ws_.ping(websocket::ping_data(payload.data(), payload.size()), ec);
}

std::optional<WsMessage> WsClient::receive(std::chrono::milliseconds timeout) {
    if (!open_) return std::nullopt;
    beast::flat_buffer buffer;
    std::optional<boost::system::error_code> result;
    ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    // An io_context that ran out of work stays stopped until it is restarted, and each call here
    // runs it again.
    ctx_.restart();
    ctx_.run_for(timeout);
    if (!result) {
        // Nothing came in time. A cancelled Beast read leaves the stream
        // unusable, so this client is done (its connection stays open).
        boost::system::error_code ignored;
        ws_.next_layer().cancel(ignored);
        ctx_.restart();
        // Gives the cancelled read up to a second to finish; the context stops once its handler
        // has run and no work is left.
        ctx_.run_for(std::chrono::seconds(1));
        if (!ctx_.stopped()) {
            // A read that was just answering a Ping goes on after a cancel;
            // only closing the socket ends it.
            ws_.next_layer().close(ignored);
            ctx_.restart();
            // Runs with no time limit until the read's handler has run, since that handler writes
            // result on this frame and the read fills buffer here.
            ctx_.run();
        }
        open_ = false;
        timed_out_ = true;
        return std::nullopt;
    }
    if (*result) {
        open_ = false;
        return std::nullopt;
    }
    return WsMessage{ws_.got_text(), beast::buffers_to_string(buffer.data())};
}

bool WsClient::closed_by_relay(std::chrono::milliseconds timeout) {
    while (open_) receive(timeout);  // messages still in flight are skipped
    // timed_out_ is never reset, so a time-out in any earlier receive also makes this false.
    return !timed_out_;
}

void WsClient::close() {
    boost::system::error_code ec;
    if (open_) ws_.close(websocket::close_code::normal, ec);
    open_ = false;
}

void WsClient::drop() {
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
    open_ = false;
}

std::string http_exchange(std::uint16_t port, std::string_view request) {
    net::io_context ctx;
    tcp::socket socket(ctx);
    boost::system::error_code ec;
    socket.connect({net::ip::address_v4::loopback(), port}, ec);
    if (ec) return {};
    net::write(socket, net::buffer(request), ec);
    std::string response;
    net::read(socket, net::dynamic_buffer(response), ec);  // until the server closes
    return response;
}

std::string http_get_body(std::uint16_t port, std::string_view path) {
    const std::string response = http_exchange(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The body starts after the first blank line: for a response ending in a blank line followed
    // by ok, the body is ok. A response with no blank line gives an empty body.
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

std::optional<std::uint64_t> metric(std::uint16_t health_port, std::string_view name) {
    const std::string body = http_get_body(health_port, "/metrics");
    // The newline before the name and the space after it make only a whole sample name at a line
    // start match: a line foo 7 matches foo, while foo_total 7 or foo{a="b"} 7 do not. A sample on
    // the body's very first line is never found.
    const std::string needle = fmt::format("\n{} ", name);
    const auto at = body.find(needle);
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(body.substr(at + needle.size()));
}

}  // namespace oskrel::test
