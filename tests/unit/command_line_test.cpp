// --help (or -h) and --version are the only flags; everything else stays positional.

#include "app/config.hpp"
#include "app/health.hpp"
#include "base/version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace oskrel {
namespace {

// Every case puts its arguments after a fixed program name, so argv[0] never takes part. A flag
// anywhere in the list wins over the positional arguments, and "--version" before "--help" gives
// version. Near misses such as "-H", "-help", "--Help", "--help=1", "-version" and a lone "--"
// stay positional, so the action stays serve.
TEST(CommandLine, OnlyTheExactFlagWordsAreFlags) {
    struct Case {
        std::vector<const char*> args;  // after the program name
        Action action;
    };
    const Case cases[] = {
        {{}, Action::serve},
        {{"127.0.0.1:9000"}, Action::serve},
        {{"--help"}, Action::help},
        {{"--version"}, Action::version},
        {{"0.0.0.0:1", "--version"}, Action::version},
        {{"0.0.0.0:1", "cert.pem", "key.pem", "--help"}, Action::help},
        {{"--version", "--help"}, Action::version},
        {{"-h"}, Action::help},
        {{"0.0.0.0:1", "-h"}, Action::help},
        {{"-H"}, Action::serve},
        {{"-help"}, Action::serve},
        {{"--Help"}, Action::serve},
        {{"--help=1"}, Action::serve},
        {{"-version"}, Action::serve},
        {{"--"}, Action::serve},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"oskrel-relay"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The trace prints the whole argv, so a failing check shows which of the fifteen rows it
        // came from.
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(argv.begin(), argv.end())));
        EXPECT_EQ(requested_action(static_cast<int>(argv.size()), argv.data()), c.action);
    }
}

// An empty string in the certificate or key slot reads as no path. Two empty paths, or one empty
// path, give plain serving. An empty fourth argument after two real paths is ignored. A real path
// paired with an empty or missing one is kept in the config, but tls_paths_error reports it.
TEST(CommandLine, AnEmptyPathCountsAsNone) {
    struct Case {
        std::vector<const char*> args;  // after the program name
        std::optional<std::string> cert, key;
        bool tls;
        bool refused;  // one path without the other
    };
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt, false, false},
        {{"127.0.0.1:1", "", ""}, std::nullopt, std::nullopt, false, false},
        {{"127.0.0.1:1", ""}, std::nullopt, std::nullopt, false, false},
        {{"127.0.0.1:1", "c.pem", "k.pem"}, "c.pem", "k.pem", true, false},
        {{"127.0.0.1:1", "c.pem", "k.pem", ""}, "c.pem", "k.pem", true, false},
        {{"127.0.0.1:1", "c.pem"}, "c.pem", std::nullopt, false, true},
        {{"127.0.0.1:1", "c.pem", ""}, "c.pem", std::nullopt, false, true},
        {{"127.0.0.1:1", "", "k.pem"}, std::nullopt, "k.pem", false, true},
        // Kept as given otherwise: a blank is a file name like any other.
        {{"127.0.0.1:1", " ", "k.pem"}, " ", "k.pem", true, false},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"oskrel-relay"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(argv.begin(), argv.end())));
        // The third argument is nullptr in every row, so only argv decides the paths.
        const Config config = read_config(static_cast<int>(argv.size()), argv.data(), nullptr);
        EXPECT_EQ(config.cert_path, c.cert);
        EXPECT_EQ(config.key_path, c.key);
        EXPECT_EQ(config.tls(), c.tls);
        // Only the presence of the error is checked, not its wording.
        EXPECT_EQ(tls_paths_error(config).has_value(), c.refused);
    }
}

// The first line must begin with the exact path that was passed in, followed by the positional
// grammar. After that each name only has to appear somewhere. "RELAY_LOG " carries a trailing
// space, so RELAY_LOG_STYLE or RELAY_LOG_FORMAT alone cannot satisfy it.
TEST(CommandLine, UsageNamesArgumentsVariablesAndSignals) {
    const std::string usage = usage_text("/usr/bin/oskrel-relay");
    EXPECT_TRUE(usage.starts_with("Usage: /usr/bin/oskrel-relay [LISTEN_ADDR [CERT_PEM KEY_PEM]]\n")) << usage;
    for (const char* needle : {"LISTEN_ADDR", "CERT_PEM", "KEY_PEM", DEFAULT_LISTEN_ADDR, HEALTH_ADDR_VAR,
                               DEFAULT_HEALTH_ADDR, "RELAY_LOG ", "RELAY_LOG_STYLE", "RELAY_LOG_FORMAT", "SIGHUP",
                               "SIGTERM", "--help", "--version"}) {
        EXPECT_NE(usage.find(needle), std::string::npos) << needle;
    }
    EXPECT_TRUE(usage.ends_with("\n"));
    EXPECT_EQ(version_text(), "oskrel-relay " + std::string(relay_version()));
}

// Zero is recognised after IPv4, bracketed IPv6 and host names, and "00" also counts. A missing
// port, an empty port, an empty string and trailing text such as "0x" do not count.
TEST(HealthAddress, PortZeroIsRecognisedInEveryAddressForm) {
    struct Case {
        const char* address;
        bool zero;
    };
    const Case cases[] = {
        {"127.0.0.1:0", true},   {"[::1]:0", true},          {"localhost:00", true},
        {"127.0.0.1:9878", false}, {"127.0.0.1:10", false},  {"127.0.0.1:", false},
        {"127.0.0.1", false},    {"", false},                {"[::]:0x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(has_port_zero(c.address), c.zero);
    }
}

}  // namespace
}  // namespace oskrel
