#include "signaling/line_budget.hpp"

#include "signaling/client_ip.hpp"

namespace oskrel::signaling {

using log::Level;

const std::array<LineAllowance, CLIENT_LINE_KINDS> CLIENT_LINE_ALLOWANCES{{
    // Every honest connection writes this one: its total is ten times the others', and still
    // bounds what a flood through a local proxy (counted only in all) costs the log.
    {"New connection from", Level::info, 10, 500},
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
    window.firsts = 0;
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
    const auto shared = [&] {
        if (window.logged >= allowance.total) return false;
        ++window.logged;
        return true;
    };
    if (is_loopback(address)) return shared() || suppress();
    const boost::asio::ip::address client = client_identity(unmap_ipv4(address), ipv6_prefix_);
    const auto it = window.per_address.find(client);
    if (it == window.per_address.end()) {
        // An address's first line has a pool of its own: others' further lines cannot spend it.
        // Only addresses with a line logged are kept, so no more per window than the total.
        if (window.firsts >= allowance.total) return suppress();
        ++window.firsts;
        window.per_address.emplace(client, 1);
        return true;
    }
    if (it->second >= allowance.per_address || !shared()) return suppress();
    ++it->second;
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
