#pragma once
// The forward task: the only writer of a paired connection's WebSocket.

#include "base/metrics.hpp"
#include "session/peer_queue.hpp"
#include "signaling/settings.hpp"
#include "websocket/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace oskrel::signaling {

/**
 * Writes the queued messages to `ws_sink` in order, one in flight at a time,
 * and a Ping with payload 0x01 on every tick of the ping schedule; when both
 * are ready the order is chosen at random. Ends, with its log line, when the
 * queue is closed and drained, a send fails, or a send exceeds the time
 * limit (the unfinished send is abandoned, not cancelled, so the connection
 * stays open for its reader). Cancellation ends it silently. On any end the
 * receiver is released, which closes the queue. Never sends a Close frame.
 * Must run on the WebSocket's own executor.
 */
template <class WebSocket>
boost::asio::awaitable<void> fwd_task(std::shared_ptr<WebSocket> ws_sink, session::PeerReceiver rx,
                                      std::shared_ptr<MetricsRegistry> metrics, ForwardTimings timings = {});

extern template boost::asio::awaitable<void> fwd_task<ws::PlainWebSocket>(std::shared_ptr<ws::PlainWebSocket>,
                                                                      session::PeerReceiver,
                                                                      std::shared_ptr<MetricsRegistry>,
                                                                      ForwardTimings);
extern template boost::asio::awaitable<void> fwd_task<ws::TlsWebSocket>(std::shared_ptr<ws::TlsWebSocket>,
                                                                    session::PeerReceiver,
                                                                    std::shared_ptr<MetricsRegistry>,
                                                                    ForwardTimings);

}  // namespace oskrel::signaling
