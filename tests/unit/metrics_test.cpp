/*
 * Checks the text page that render_metrics builds from a MetricsRegistry, plus the active Agent
 * and App counts and a list of Agent token prefixes. Each family is a HELP line, a TYPE line and
 * its samples, always in one fixed order. The prefix family is inserted between the App gauge and
 * the queued-bytes gauge. The labelled limit and handshake-failure families close the page. Tests
 * compare either the whole page, a slice of it, or single sample lines with their surrounding
 * newlines.
 */
#include "base/metrics.hpp"

#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>

namespace oskrel {
namespace {

/** The last two families of a fresh registry's page: every limit's and every handshake failure's counter at 0. */
const std::string LIMIT_HITS_AT_ZERO =
    "# HELP relay_limit_hits_total Connections and messages stopped by a limit on what one client may hold or "
    "take\n"
    "# TYPE relay_limit_hits_total counter\n"
    "relay_limit_hits_total{limit=\"intake_per_address\"} 0\n"
    "relay_limit_hits_total{limit=\"intake_total\"} 0\n"
    "relay_limit_hits_total{limit=\"intake_timeout\"} 0\n"
    "relay_limit_hits_total{limit=\"first_message_timeout\"} 0\n"
    "relay_limit_hits_total{limit=\"message_timeout\"} 0\n"
    "relay_limit_hits_total{limit=\"idle_timeout\"} 0\n"
    "relay_limit_hits_total{limit=\"queue_budget\"} 0\n"
    "relay_limit_hits_total{limit=\"connections_per_address\"} 0\n"
    "relay_limit_hits_total{limit=\"draining_total\"} 0\n"
    "# HELP relay_handshake_failures_total Connections that ended before their WebSocket upgrade, by reason\n"
    "# TYPE relay_handshake_failures_total counter\n"
    "relay_handshake_failures_total{reason=\"tls\"} 0\n"
    "relay_handshake_failures_total{reason=\"closed\"} 0\n"
    "relay_handshake_failures_total{reason=\"timeout\"} 0\n"
    "relay_handshake_failures_total{reason=\"evicted\"} 0\n"
    "relay_handshake_failures_total{reason=\"not_websocket\"} 0\n"
    "relay_handshake_failures_total{reason=\"malformed\"} 0\n"
    "relay_handshake_failures_total{reason=\"origin\"} 0\n"
    "relay_handshake_failures_total{reason=\"io\"} 0\n"
    "relay_handshake_failures_total{reason=\"budget\"} 0\n";

// With an empty prefix list, no relay_agent_token family appears at all, not even its HELP and
// TYPE lines. That is why the page runs straight from relay_active_apps to relay_queued_bytes.
TEST(Metrics, FreshRegistryRendersTheNineFamiliesThenTheQueuedBytesAndLimitsAtZero) {
    const MetricsRegistry metrics;
    // The two zeros are the active Agent and App counts, which the page prints as the
    // relay_active_agents and relay_active_apps gauges.
    EXPECT_EQ(render_metrics(metrics, 0, 0, {}),
              "# HELP relay_connections_total Total WebSocket connections accepted\n"
              "# TYPE relay_connections_total counter\n"
              "relay_connections_total 0\n"
              "# HELP relay_handshakes_total Total successful handshakes (register+connect)\n"
              "# TYPE relay_handshakes_total counter\n"
              "relay_handshakes_total 0\n"
              "# HELP relay_bytes_forwarded_total Total bytes forwarded between peers\n"
              "# TYPE relay_bytes_forwarded_total counter\n"
              "relay_bytes_forwarded_total 0\n"
              "# HELP relay_rate_limit_hits_total Total requests rejected by rate limiter\n"
              "# TYPE relay_rate_limit_hits_total counter\n"
              "relay_rate_limit_hits_total 0\n"
              "# HELP relay_errors_total Total signaling/forward errors\n"
              "# TYPE relay_errors_total counter\n"
              "relay_errors_total 0\n"
              "# HELP relay_p2p_signal_frames_total P2P signaling text frames forwarded\n"
              "# TYPE relay_p2p_signal_frames_total counter\n"
              "relay_p2p_signal_frames_total 0\n"
              "# HELP relay_idle_ping_sent_total WebSocket Ping frames sent by relay forward tasks\n"
              "# TYPE relay_idle_ping_sent_total counter\n"
              "relay_idle_ping_sent_total 0\n"
              "# HELP relay_active_agents Currently registered agents\n"
              "# TYPE relay_active_agents gauge\n"
              "relay_active_agents 0\n"
              "# HELP relay_active_apps Currently registered apps\n"
              "# TYPE relay_active_apps gauge\n"
              "relay_active_apps 0\n"
              "# HELP relay_queued_bytes Bytes of relayed messages waiting in connection queues or still arriving\n"
              "# TYPE relay_queued_bytes gauge\n"
              "relay_queued_bytes 0\n"
              + LIMIT_HITS_AT_ZERO);
}

// Every counter gets a different value, 1 through 15. If two names were swapped in the renderer, a
// sample would show the wrong number.
TEST(Metrics, EachCounterRendersUnderItsOwnName) {
    MetricsRegistry m;
    m.relay_connections_total.add(1);
    m.relay_handshakes_total.add(2);
    m.relay_bytes_forwarded_total.add(3);
    m.relay_rate_limit_hits_total.add(4);
    m.relay_errors_total.add(5);
    m.relay_p2p_signal_frames_total.add(6);
    m.relay_idle_ping_sent_total.add(7);
    // The seven added, plus this increment, must render as 8, which shows inc and add share one
    // total.
    m.relay_idle_ping_sent_total.inc();
    // The gauge is taken to 12, with 12 as its upper bound, so this also checks that an add
    // landing exactly on the bound is accepted.
    ASSERT_TRUE(m.relay_queued_bytes.try_add(12, 12));
    m.limit_hits(Limit::intake_timeout).add(13);
    m.limit_hits(Limit::queue_budget).inc();
    m.handshake_failures(HandshakeFailure::not_websocket).add(14);
    m.handshake_failures(HandshakeFailure::io).inc();
    m.handshake_failures(HandshakeFailure::budget).add(15);
    // Here 9 and 10 are the Agent and App gauge values, and no prefixes are passed.
    const std::string text = render_metrics(m, 9, 10, {});
    // Each sample is matched with a newline on both sides. This matches the whole line, value
    // included, and stops a name from matching the tail or head of a longer one.
    for (const char* sample : {"\nrelay_connections_total 1\n", "\nrelay_handshakes_total 2\n",
                               "\nrelay_bytes_forwarded_total 3\n", "\nrelay_rate_limit_hits_total 4\n",
                               "\nrelay_errors_total 5\n", "\nrelay_p2p_signal_frames_total 6\n",
                               "\nrelay_idle_ping_sent_total 8\n", "\nrelay_active_agents 9\n"})
        EXPECT_NE(text.find(sample), std::string::npos) << sample;
    // The App sample is directly followed by the queued-bytes family. This shows that without
    // prefixes nothing is inserted between them.
    EXPECT_NE(text.find("\nrelay_active_apps 10\n"
                        "# HELP relay_queued_bytes Bytes of relayed messages waiting in connection queues or still "
                        "arriving\n"
                        "# TYPE relay_queued_bytes gauge\n"
                        "relay_queued_bytes 12\n"),
              std::string::npos);
    // Only the labels that were hit change; the other series of the same family stay at 0.
    EXPECT_NE(text.find("\nrelay_limit_hits_total{limit=\"intake_timeout\"} 13\n"), std::string::npos);
    EXPECT_NE(text.find("\nrelay_limit_hits_total{limit=\"queue_budget\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("\nrelay_handshake_failures_total{reason=\"not_websocket\"} 14\n"), std::string::npos);
    EXPECT_NE(text.find("\nrelay_handshake_failures_total{reason=\"io\"} 1\n"), std::string::npos);
    // budget is the last handshake-failure reason, so its sample must end the page.
    EXPECT_TRUE(boost::algorithm::ends_with(text, "\nrelay_handshake_failures_total{reason=\"budget\"} 15\n"));
}

// 2^64 - 1 is the largest value a 64-bit counter can hold. It must print in full, not signed or in
// exponent form.
TEST(Metrics, LargeValuesArePlainUnsignedDecimal) {
    MetricsRegistry m;
    m.relay_bytes_forwarded_total.add(18446744073709551615ull);
    EXPECT_NE(render_metrics(m, 0, 0, {}).find("\nrelay_bytes_forwarded_total 18446744073709551615\n"),
              std::string::npos);
}

TEST(Metrics, AgentTokensAreEscapedLabelValuesInListOrder) {
    const MetricsRegistry m;
    // The list holds a duplicate, quote, backslash and newline, which get the exposition's own
    // escapes. UTF-8 text passes unchanged. Carriage return, NUL, ESC, a C1 control and an invalid
    // byte are written as a visible escape whose backslash is itself escaped.
    const std::vector<std::string> prefixes{"abcdefgh", "abcdefgh", "\"quoted", "back\\sl",   "line\nfe",
                                            "ü-key",    "cr\rnul",  std::string("n\0l", 3), "\x1b[2J", "c1\u009b", "bad\xff"};
    // The Agent count, 11, equals the number of prefixes; the single App makes the search key
    // below unique.
    const std::string text = render_metrics(m, 11, 1, prefixes);
    // The 20 skipped characters are the length of "relay_active_apps 1\n", so the tail starts at
    // the prefix family's HELP line.
    const std::string tail = text.substr(text.find("relay_active_apps 1\n") + 20);
    // The two "abcdefgh" entries fold into one series counting 2. Series keep the order in which
    // each label first appears.
    EXPECT_EQ(tail,
              "# HELP relay_agent_token Currently registered agents by token prefix (first 8 chars)\n"
              "# TYPE relay_agent_token gauge\n"
              "relay_agent_token{token=\"abcdefgh\"} 2\n"
              "relay_agent_token{token=\"\\\"quoted\"} 1\n"
              "relay_agent_token{token=\"back\\\\sl\"} 1\n"
              "relay_agent_token{token=\"line\\nfe\"} 1\n"
              "relay_agent_token{token=\"ü-key\"} 1\n"
              // Controls a scraper would take raw are written in their visible form.
              "relay_agent_token{token=\"cr\\\\rnul\"} 1\n"
              "relay_agent_token{token=\"n\\\\x00l\"} 1\n"
              "relay_agent_token{token=\"\\\\x1b[2J\"} 1\n"
              "relay_agent_token{token=\"c1\\\\u{9b}\"} 1\n"
              "relay_agent_token{token=\"bad\\\\xff\"} 1\n"
              "# HELP relay_queued_bytes Bytes of relayed messages waiting in connection queues or still arriving\n"
              "# TYPE relay_queued_bytes gauge\n"
              "relay_queued_bytes 0\n"
              + LIMIT_HITS_AT_ZERO);
}

// A label set given twice is no valid exposition, and thousands of Agents
// under one prefix once gave thousands of identical lines.
TEST(Metrics, AgentsSharingALabelAreOneSeriesCountingThem) {
    // Each case gives the prefix list and the exact sample lines expected between the family's
    // TYPE line and the next family.
    struct Case {
        const char* name;
        std::vector<std::string> prefixes;
        std::string series;  // the relay_agent_token samples
    };
    // The 5000-entry case must yield one line, not 5000. In the byte case, a literal backslash-r
    // and a real carriage return escape to the same text and so merge. "abc" and "abcdefgh" stay
    // apart: labels merge only when their written form is equal.
    const Case cases[] = {
        {"one Agent", {"solo-key"}, "relay_agent_token{token=\"solo-key\"} 1\n"},
        {"5000 Agents under one prefix", std::vector<std::string>(5000, "shared-p"),
         "relay_agent_token{token=\"shared-p\"} 5000\n"},
        {"interleaved, in the order each first comes",
         {"bbbbbbbb", "aaaaaaaa", "bbbbbbbb", "cccccccc", "aaaaaaaa", "bbbbbbbb"},
         "relay_agent_token{token=\"bbbbbbbb\"} 3\n"
         "relay_agent_token{token=\"aaaaaaaa\"} 2\n"
         "relay_agent_token{token=\"cccccccc\"} 1\n"},
        // A backslash and an r, and a carriage return in its visible form: one label as written.
        {"different bytes, one label", {"cr\\rnul", "cr\rnul"}, "relay_agent_token{token=\"cr\\\\rnul\"} 2\n"},
        {"a short key beside its longer neighbour", {"abc", "abcdefgh"},
         "relay_agent_token{token=\"abc\"} 1\nrelay_agent_token{token=\"abcdefgh\"} 1\n"},
    };
    // One registry serves every case, since rendering only reads it.
    const MetricsRegistry m;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Agent gauge is set to the number of prefixes, as a relay with that many registered
        // Agents would report.
        const std::string text = render_metrics(m, c.prefixes.size(), 0, c.prefixes);
        const std::string head = "# TYPE relay_agent_token gauge\n";
        // The slice starts after the TYPE line and stops at the queued-bytes HELP line, so only
        // the samples are compared.
        const auto from = text.find(head);
        ASSERT_NE(from, std::string::npos) << text;
        const auto to = text.find("# HELP relay_queued_bytes ", from);
        ASSERT_NE(to, std::string::npos) << text;
        EXPECT_EQ(text.substr(from + head.size(), to - from - head.size()), c.series);
    }
}

}  // namespace
}  // namespace oskrel
