// Fuzzes the upgrade request as the relay takes it in: the HTTP head and the
// WebSocket checks of the server handshake, then the client IP that the
// intake resolves from the proxy headers it hands on. Whatever the
// bytes and however they are split into reads, the request is refused with
// a protocol error text or accepted with a well-formed 101, and accepted
// the same way as when it arrives in one read (bytes after the head only
// count as junk when they arrive with it); the client IP is the peer's
// unless the peer is loopback; an accepted request's head, parsed again on
// its own, announces no body (no Transfer-Encoding, no Content-Length other
// than 0), so no trailer can have added to its fields. Which parse error a
// refusal names may depend on where the reads split the head, as it does
// with any incremental HTTP parser.

#include "signaling/client_ip.hpp"
#include "websocket/handshake.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

using oskrel::ws::ServerHandshake;
using Status = ServerHandshake::Status;
namespace signaling = oskrel::signaling;
namespace ip = boost::asio::ip;
namespace http = boost::beast::http;

void check(bool ok) {
    if (!ok) std::abort();
}

Status run(ServerHandshake& handshake, std::span<const std::uint8_t> bytes, std::size_t chunk, bool eof) {
    auto status = Status::need_more;
    for (std::size_t i = 0; i < bytes.size() && status == Status::need_more; i += chunk)
        status = handshake.feed(bytes.subspan(i, std::min(chunk, bytes.size() - i)));
    if (status == Status::need_more && eof) status = handshake.end_of_stream();
    return status;
}

/** The client IP an accepted handshake from `peer` is attributed to, as the intake resolves it. */
ip::address client_ip(const ServerHandshake& handshake, const ip::address& peer) {
    return signaling::resolve_client_ip(peer, {handshake.x_real_ip(), handshake.x_forwarded_for()});
}

/** Whether the head at the start of `bytes`, read by a parser of its own, announces a body. */
bool head_announces_body(std::span<const std::uint8_t> bytes) {
    http::request_parser<http::empty_body> parser;
    boost::beast::error_code ec;
    // Not eager: the parser stops after the head, before any body.
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    check(!ec && parser.is_header_done());
    const auto& req = parser.get();
    return req.find(http::field::transfer_encoding) != req.end() || parser.content_length().value_or(0) != 0;
}

void check_outcome(const ServerHandshake& handshake, Status status, const ip::address& peer) {
    if (status == Status::failed) {
        check(std::string_view(handshake.failure()).starts_with("WebSocket protocol error: "));
        return;
    }
    if (status != Status::accepted) return;
    const std::string_view response = handshake.response();
    check(response.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    check(response.ends_with("\r\n\r\n"));
    check(response.find("\r\nSec-WebSocket-Accept: ") != std::string_view::npos);
    // Only a loopback peer (also IPv4-mapped) may name another address.
    const ip::address resolved = client_ip(handshake, peer);
    if (!signaling::is_loopback(peer)) check(resolved == signaling::unmap_ipv4(peer));
    check(!resolved.is_v6() || !resolved.to_v6().is_v4_mapped());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const ip::address peers[] = {ip::make_address("127.0.0.1"), ip::make_address("::1"),
                                        ip::make_address("::ffff:127.0.0.1"), ip::make_address("203.0.113.9")};
    const ip::address& peer = peers[data[0] & 3];
    const bool eof = (data[0] & 4) != 0;
    const std::size_t chunk = 1 + data[1] % 64;
    const std::span<const std::uint8_t> bytes(data + 2, size - 2);

    ServerHandshake whole;
    const auto whole_status = run(whole, bytes, bytes.size() + 1, eof);
    check_outcome(whole, whole_status, peer);
    ServerHandshake pieces;
    const auto pieces_status = run(pieces, bytes, chunk, eof);
    check_outcome(pieces, pieces_status, peer);

    if (whole_status == Status::accepted || pieces_status == Status::accepted) check(!head_announces_body(bytes));
    if (whole_status == Status::accepted) {
        check(pieces_status == Status::accepted);
    }
    if (pieces_status == Status::accepted && whole_status == Status::accepted) {
        check(pieces.x_real_ip() == whole.x_real_ip());
        check(pieces.x_forwarded_for() == whole.x_forwarded_for());
        check(client_ip(pieces, peer) == client_ip(whole, peer));
        check(pieces.response() == whole.response());
    }
    if (pieces_status == Status::accepted && whole_status != Status::accepted)
        check(whole.failure() == "WebSocket protocol error: Junk after client request");
    return 0;
}
