#include "signaling/line_budget.hpp"

#include "signaling/client_ip.hpp"

namespace oskrel::signaling {

using log::Level;

const std::array<LineAllowance, CLIENT_LINE_KINDS> CLIENT_LINE_ALLOWANCES{{
    // Every honest connection writes this one, so only one address is bounded.
    {"New connection from", Level::info, 10, 0},
    {"Connection … error", Level::error, 5, 50},
    {"Rate limit exceeded", Level::warn, 5, 50},
    {"Refused first message", Level::warn, 5, 50},
    {"Too many connections in handshake", Level::warn, 1, 5},
    {"Timed out", Level::warn, 5, 50},
    {"Too many connections from client", Level::warn, 1, 50},
}};

void LineBudget::roll(std::size_t kind, Clock::time_point now) {
    Window& window = windows_[kind];
    if (now < window.end) return;
    unreported_[kind] += window.suppressed;
    window.end = now + LINE_BUDGET_WINDOW;
    window.logged = 0;
    window.suppressed = 0;
    window.per_address.clear();
}

bool LineBudget::admit(ClientLine line, const boost::asio::ip::address& address, Clock::time_point now) {
    const auto kind = static_cast<std::size_t>(line);
    const LineAllowance& allowance = CLIENT_LINE_ALLOWANCES[kind];
    const std::lock_guard lock(mutex_);
    roll(kind, now);
    Window& window = windows_[kind];
    const auto suppress = [&] {
        ++window.suppressed;
        return false;
    };
    if (allowance.total != 0 && window.logged >= allowance.total) return suppress();
    if (!is_loopback(address)) {
        auto it = window.per_address.find(address);
        if (it == window.per_address.end()) {
            if (window.per_address.size() >= LINE_BUDGET_MAX_ADDRESSES) return suppress();
            it = window.per_address.emplace(address, 0).first;
        }
        if (it->second >= allowance.per_address) return suppress();
        ++it->second;
    }
    ++window.logged;
    return true;
}

std::vector<LineBudget::Summary> LineBudget::take_summaries(Clock::time_point now) {
    std::vector<Summary> out;
    const std::lock_guard lock(mutex_);
    for (std::size_t kind = 0; kind < CLIENT_LINE_KINDS; ++kind) {
        // A window that saw nothing for a whole length is closed here, so its tail is told.
        if (windows_[kind].suppressed > 0) roll(kind, now);
        if (unreported_[kind] > 0) out.push_back({static_cast<ClientLine>(kind), std::exchange(unreported_[kind], 0)});
    }
    return out;
}

void log_summary(const LineBudget::Summary& summary) {
    const LineAllowance& allowance = CLIENT_LINE_ALLOWANCES[static_cast<std::size_t>(summary.line)];
    OSKREL_LOG(allowance.level, log::Target::signaling, "Suppressed {} '{}' lines in the last {}s", summary.suppressed,
               allowance.what, LINE_BUDGET_WINDOW.count());
}

}  // namespace oskrel::signaling
