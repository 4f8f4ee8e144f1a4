// The real binary: start-up lines, start-up failures and exit status.

#include "support/relay_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oskrel::test {
namespace {

// A line is a bracketed UTC timestamp ending in Z, a level padded to five characters, the target
// oskrel_relay with an optional lowercase ::path, and then the message.
const boost::regex LINE{R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) (oskrel_relay[:a-z]*)\] (.*))"};

struct LogLine {
    std::string level, target, message;
};

LogLine split(const std::string& line) {
    boost::smatch m;
    // A line that does not match gives "?" as level and target and keeps the whole line as the
    // message, so the expectations fail while showing the raw text.
    if (!boost::regex_match(line, m, LINE)) return {"?", "?", line};
    return {m[1], m[2], m[3]};
}

TEST(Startup, PlainModeLogsWarningBannerAndBoundPort) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    // Both cases must produce the same start-up lines.
    const Case cases[] = {
        {"no paths", {"127.0.0.1:0"}},
        // Empty arguments name no file: how unset variables in a service file arrive.
        {"two empty paths", {"127.0.0.1:0", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayProcess relay({.args = c.args});
        const std::uint16_t port = relay.signaling_port();
        ASSERT_NE(port, 0);
        // The first two lines are fixed in position, the warning then the banner; the listening
        // lines are found by search.
        ASSERT_GE(relay.lines().size(), 3u);
        const LogLine warn = split(relay.lines()[0]);
        const LogLine banner = split(relay.lines()[1]);
        // The health endpoint starts alongside the accept loop, so its line may come first.
        const LogLine listening = split(*relay.wait_for_line("Signaling server listening on "));
        const LogLine health = split(*relay.wait_for_line("Health/metrics server listening on "));
        EXPECT_EQ(warn.level, "WARN ");
        EXPECT_EQ(warn.target, "oskrel_relay");
        EXPECT_EQ(warn.message, "No TLS cert/key provided, running in plain WS mode");
        EXPECT_EQ(banner.level, "INFO ");
        EXPECT_EQ(banner.target, "oskrel_relay");
        // The banner repeats the address as given, with port 0, while the listening line shows the
        // port actually bound.
        EXPECT_EQ(banner.message, "Oskrel Relay server starting on 127.0.0.1:0");
        EXPECT_EQ(listening.target, "oskrel_relay::signaling");
        EXPECT_EQ(listening.message, "Signaling server listening on 127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(health.target, "oskrel_relay");
        EXPECT_EQ(health.message,
                  "Health/metrics server listening on http://127.0.0.1:" + std::to_string(relay.health_port()));
        // No TLS loading is attempted in plain mode.
        for (const auto& line : relay.lines()) EXPECT_EQ(line.find("Loading TLS"), std::string::npos) << line;
    }
}

TEST(Startup, OneTlsPathWithoutTheOtherStopsStartUpWithoutOpeningIt) {
    // The operator asked for TLS: serving plain instead would be the worse surprise.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* report;
    };
    // None of these paths exist, yet each report names only the missing partner rather than a
    // missing file, which shows the file was never opened.
    const Case cases[] = {
        {"certificate only", {"127.0.0.1:0", "/nonexistent/cert.pem"},
         "Error: a certificate (/nonexistent/cert.pem) was given without a private key: TLS needs both"},
        // An empty certificate argument is how a key alone reaches the relay (an unset variable in a unit file).
        {"key only", {"127.0.0.1:0", "", "/nonexistent/key.pem"},
         "Error: a private key (/nonexistent/key.pem) was given without a certificate: TLS needs both"},
        {"certificate and an empty key", {"127.0.0.1:0", "/nonexistent/cert.pem", ""},
         "Error: a certificate (/nonexistent/cert.pem) was given without a private key: TLS needs both"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayProcess relay({.args = c.args});
        EXPECT_EQ(relay.wait_exit(), 1);
        ASSERT_FALSE(relay.lines().empty());
        EXPECT_EQ(relay.lines().back(), c.report);
        for (const auto& line : relay.lines()) {
            // No listener is opened, and the relay does not fall back to plain mode.
            EXPECT_EQ(line.find("listening"), std::string::npos) << line;
            EXPECT_EQ(line.find("plain WS mode"), std::string::npos) << line;
        }
    }
}

TEST(Startup, PortInUseReportsOsErrorAndExitsBeforeTheBanner) {
    // Built in place at once, and held in an optional so it can be released with reset once the
    // relay has exited.
    std::optional<HeldPort> held(std::in_place);
    const std::string listen = held->address();

    RelayProcess relay({.args = {listen}});
    EXPECT_EQ(relay.wait_exit(), 1);
    held.reset();
    ASSERT_FALSE(relay.lines().empty());
    // Error 98 is EADDRINUSE on Linux; the report ends with the listen address in quotes.
    EXPECT_EQ(relay.lines().back(), "Error: Address already in use (os error 98), listen address \"" + listen + "\"");
    // The bind fails before the banner is printed.
    for (const auto& line : relay.lines()) EXPECT_EQ(line.find("Oskrel Relay server starting"), std::string::npos);
}

// Every worker's event loop takes its descriptors at start-up; a limit that
// leaves too few beside them would only show later, as clients refused.
TEST(Startup, ADescriptorLimitTooLowForTheWorkersStopsStartUpBeforeBinding) {
    struct Case {
        const char* workers;
        const char* why;
    };
    const Case cases[] = {
        {"64", "the loops themselves do not fit"},
        {"16", "the loops fit, with too few descriptors beside them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // With a limit of 64, 64 workers cannot fit their loops at all, and 16 workers fit but
        // leave fewer than 32 spare descriptors.
        RelayProcess relay({.args = {"127.0.0.1:0"}, .env = {{"RELAY_WORKERS", c.workers}}, .descriptor_limit = 64});
        EXPECT_EQ(relay.wait_exit(), 1);
        // Exactly one line is printed: the check runs before anything else is logged.
        ASSERT_EQ(relay.lines().size(), 1u) << testing::PrintToString(relay.lines());
        EXPECT_EQ(relay.lines().back(), fmt::format("Error: the descriptor limit (RLIMIT_NOFILE) of 64 cannot hold the "
                                                    "event loops of {} workers and at least 32 descriptors more; "
                                                    "raise the limit or set RELAY_WORKERS lower",
                                                    c.workers));
    }
}

TEST(Startup, UnusableListenAddressesExitWithTheirReport) {
    struct Case {
        std::string address;
        std::string report_prefix;
    };
    // The cases are no colon, a port above 65535, a service name instead of a number, and an empty
    // host; the empty host's lookup error carries OS-specific text after the prefix, so only the
    // prefix is compared.
    const Case cases[] = {
        {"no-colon-here", "Error: invalid socket address, listen address \"no-colon-here\""},
        {"127.0.0.1:65536", "Error: invalid port value, listen address \"127.0.0.1:65536\""},
        {"localhost:http", "Error: invalid port value, listen address \"localhost:http\""},
        {":9877", "Error: failed to lookup address information: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        RelayProcess relay({.args = {c.address}});
        EXPECT_EQ(relay.wait_exit(), 1);
        ASSERT_FALSE(relay.lines().empty());
        EXPECT_TRUE(relay.lines().back().starts_with(c.report_prefix)) << relay.lines().back();
    }
}

}  // namespace
}  // namespace oskrel::test
