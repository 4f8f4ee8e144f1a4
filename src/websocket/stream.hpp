#pragma once
// The WebSocket stream types the relay serves.

#include "websocket/frame_limit.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace oskrel::ws {

/** A plain-TCP WebSocket with the per-frame size limit beneath it. */
using PlainWebSocket = boost::beast::websocket::stream<FrameLimitStream<boost::asio::ip::tcp::socket>>;

/** The same over TLS. */
using TlsWebSocket = boost::beast::websocket::stream<
    FrameLimitStream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>>;

}  // namespace oskrel::ws
