#pragma once
// What every connection shares: the process's objects and its fixed settings.

#include "base/metrics.hpp"
#include "session/pairing.hpp"
#include "session/peer_queue.hpp"
#include "signaling/connection_cap.hpp"
#include "signaling/draining.hpp"
#include "signaling/intake_gate.hpp"
#include "signaling/line_budget.hpp"
#include "signaling/rate_limiter.hpp"
#include "signaling/registry.hpp"
#include "signaling/settings.hpp"
#include "websocket/handshake.hpp"

#include <memory>

namespace oskrel::signaling {

/** The shared objects every connection holds a handle of (one immutable copy for all), and its settings. */
struct Services {
    std::shared_ptr<MetricsRegistry> metrics;
    std::shared_ptr<session::Pairing> pairing{};
    std::shared_ptr<RateLimiter> limiter{};
    std::shared_ptr<ConnectionRegistry> connections = std::make_shared<ConnectionRegistry>();
    ConnectionTimings timings{};
    session::QueueBudget queue_budget{};  // byte limits of every connection's queue
    std::shared_ptr<LineBudget> lines = std::make_shared<LineBudget>();
    std::shared_ptr<IntakeGate> intake = std::make_shared<IntakeGate>(IntakeGate::Limits{});
    std::shared_ptr<ConnectionCap> per_client = std::make_shared<ConnectionCap>(DEFAULT_MAX_CONNECTIONS_PER_IP);
    std::shared_ptr<DrainingList> draining = std::make_shared<DrainingList>(DRAINING_TOTAL_MIN);
    std::shared_ptr<const ws::AllowedOrigins> origins{};  // null: any Origin
};

}  // namespace oskrel::signaling
