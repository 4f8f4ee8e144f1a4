#include "signaling/line_budget.hpp"

#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace oskrel::signaling {
namespace {

namespace ip = boost::asio::ip;
using Clock = LineBudget::Clock;
using namespace std::chrono_literals;

/** How many of `n` occurrences from `address` at `now` the budget lets through. */
std::size_t admitted(LineBudget& budget, ClientLine line, const ip::address& address, int n, Clock::time_point now) {
    std::size_t out = 0;
    for (int i = 0; i < n; ++i) out += budget.admit(line, address, now) ? 1 : 0;
    return out;
}

ip::address v4(int host) { return ip::make_address_v4("198.51.100." + std::to_string(host)); }

TEST(LineBudget, EachAddressHasItsAllowanceAndAllTogetherTheTotal) {
    const Clock::time_point t0{};
    LineBudget budget;
    // Five per address for handshake errors, fifty in all, per window.
    EXPECT_EQ(admitted(budget, ClientLine::handshake_error, v4(1), 100, t0), 5u);
    EXPECT_EQ(admitted(budget, ClientLine::handshake_error, v4(2), 3, t0), 3u);
    // Another kind keeps its own count.
    EXPECT_EQ(admitted(budget, ClientLine::rate_limited, v4(1), 100, t0), 5u);
    for (int host = 3; host < 40; ++host) admitted(budget, ClientLine::handshake_error, v4(host), 5, t0);
    EXPECT_EQ(admitted(budget, ClientLine::handshake_error, v4(2), 2, t0 + 9s), 0u) << "the shared total is spent";
    EXPECT_EQ(admitted(budget, ClientLine::handshake_error, v4(200), 5, t0 + 9s), 1u) << "a first line has its own";

    // Nothing is told while the window lasts; once it has ended, one summary per kind.
    EXPECT_TRUE(budget.take_summaries(t0 + 9s).empty());
    const auto summaries = budget.take_summaries(t0 + 10s);
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].line, ClientLine::handshake_error);
    // 95 from the first address; of the 148 further lines of the 37 others, all but the 44 the shared
    // total still had room for; 2 from the second address; the late one's 4 further lines.
    EXPECT_EQ(summaries[0].suppressed, 95u + (148u - 44u) + 2u + 4u);
    EXPECT_EQ(summaries[1].line, ClientLine::rate_limited);
    EXPECT_EQ(summaries[1].suppressed, 95u);
    EXPECT_TRUE(budget.take_summaries(t0 + 11s).empty()) << "told once";

    // A new window starts afresh.
    EXPECT_EQ(admitted(budget, ClientLine::handshake_error, v4(1), 100, t0 + 12s), 5u);
}

TEST(LineBudget, OthersLinesDoNotSuppressAClientsFirstOne) {
    const Clock::time_point t0{};
    struct Burst {
        ip::address address;
        int lines;
    };
    const auto from_hosts = [](int first, int last, int lines) {
        std::vector<Burst> out;
        for (int host = first; host <= last; ++host) out.push_back({v4(host), lines});
        return out;
    };
    std::vector<Burst> one_network;
    for (int host = 1; host <= 200; ++host)
        one_network.push_back({ip::make_address(fmt::format("2001:db8:1:2::{:x}", host)), 1});
    struct Case {
        const char* name;
        std::vector<Burst> before;  // error lines of others in the same window
        ip::address victim;
        std::size_t logged;  // of the victim's 3
    };
    const Case cases[] = {
        {"nothing before", {}, v4(250), 3},
        {"one address far over its allowance", {{v4(1), 1000}}, v4(250), 3},
        {"13 addresses spend the shared total", from_hosts(1, 13, 5), v4(250), 1},
        {"a local proxy spends the shared total", {{ip::make_address("127.0.0.1"), 1000}}, v4(250), 1},
        {"an IPv6 network of many addresses is one", one_network, ip::make_address("2001:db8:1:3::1"), 3},
        // The bound: as many addresses as the total, each with a first line, leave none for another.
        {"50 addresses with one line each", from_hosts(1, 50, 1), v4(250), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineBudget budget;
        std::size_t others = 0;
        for (const Burst& burst : c.before)
            others += admitted(budget, ClientLine::handshake_error, burst.address, burst.lines, t0);
        EXPECT_LE(others, 2u * 50u) << "at most the shared total and as many first lines";
        EXPECT_EQ(admitted(budget, ClientLine::handshake_error, c.victim, 3, t0 + 1s), c.logged);
    }
}

TEST(LineBudget, LoopbackPeersAreAProxyBoundOnlyByTheTotal) {
    const Clock::time_point t0{};
    struct Case {
        const char* name;
        ClientLine line;
        ip::address address;
        std::size_t expected;
    };
    const Case cases[] = {
        {"handshake errors from a proxy", ClientLine::handshake_error, ip::make_address("127.0.0.1"), 50},
        {"IPv6 loopback", ClientLine::handshake_error, ip::make_address("::1"), 50},
        {"IPv4-mapped loopback", ClientLine::handshake_error, ip::make_address("::ffff:127.0.0.9"), 50},
        // Every honest connection logs this one: behind a proxy its total is ten times the others'...
        {"new connections from a proxy", ClientLine::new_connection, ip::make_address("127.0.0.1"), 500},
        // ...from one other address it is.
        {"new connections from one address", ClientLine::new_connection, v4(7), 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineBudget budget;
        EXPECT_EQ(admitted(budget, c.line, c.address, 1000, t0), c.expected);
    }
}

TEST(LineBudget, TheAddressesOfOneIpv6NetworkShareOneAllowance) {
    const Clock::time_point t0{};
    struct Case {
        const char* name;
        unsigned prefix;
        std::size_t logged;  // of one line from each of 20 addresses of 2001:db8:1:2::/64
    };
    const Case cases[] = {
        {"/64", 64, 5},
        {"/48", 48, 5},
        {"/128: each address its own", 128, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineBudget budget(c.prefix);
        std::size_t logged = 0;
        for (int host = 1; host <= 20; ++host)
            logged += budget.admit(ClientLine::rate_limited, ip::make_address(fmt::format("2001:db8:1:2::{:x}", host)),
                                   t0)
                          ? 1
                          : 0;
        EXPECT_EQ(logged, c.logged);
        // Another /64 is not held back by it (nor another /48 under a /48 prefix).
        EXPECT_TRUE(budget.admit(ClientLine::rate_limited, ip::make_address("2001:db8:2::1"), t0));
    }
    // IPv4 is counted per address, and its mapped form with it.
    LineBudget budget;
    EXPECT_EQ(admitted(budget, ClientLine::rate_limited, v4(1), 3, t0), 3u);
    EXPECT_EQ(admitted(budget, ClientLine::rate_limited, ip::make_address("::ffff:198.51.100.1"), 5, t0), 2u);
    EXPECT_EQ(admitted(budget, ClientLine::rate_limited, v4(2), 5, t0), 5u);
}

TEST(LineBudget, NewConnectionsFromManyAddressesAreBoundedInAll) {
    const Clock::time_point t0{};
    LineBudget budget;
    std::size_t logged = 0;
    for (std::uint32_t i = 0; i < 5000; ++i)
        logged += budget.admit(ClientLine::new_connection, ip::address_v4(0x0A000000u + i), t0) ? 1 : 0;
    EXPECT_EQ(logged, CLIENT_LINE_ALLOWANCES[static_cast<std::size_t>(ClientLine::new_connection)].total);
    const auto summaries = budget.take_summaries(t0 + LINE_BUDGET_WINDOW);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].suppressed, 5000u - logged);
}

TEST(LineBudget, TheSummaryLineNamesTheKindAndTheWindow) {
    test::LogCapture log;
    log_summary({ClientLine::handshake_error, 1234});
    log_summary({ClientLine::new_connection, 7});
    EXPECT_EQ(log.records(log::Target::signaling),
              (std::vector<test::LogRecord>{
                  {"ERROR", "Suppressed 1234 'Connection … error' lines in the last 10s"},
                  test::info("Suppressed 7 'New connection from' lines in the last 10s"),
              }));
}

TEST(LineBudget, ADisabledLevelCostsNoAllowance) {
    test::LogCapture log("error");
    LineBudget budget;
    const auto address = v4(9);
    for (int i = 0; i < 20; ++i) log_client_line(budget, ClientLine::rate_limited, address, "limited {}", i);
    EXPECT_TRUE(log.lines().empty());
    // Nothing was counted against the address while warnings were off.
    EXPECT_TRUE(budget.take_summaries(Clock::now() + 1h).empty());
}

}  // namespace
}  // namespace oskrel::signaling
