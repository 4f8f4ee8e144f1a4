/*
 * Tests address parsing and listener binding. parse_socket_addr accepts only strict numeric
 * host:port text. bind_listener, run on the fixture's one-context Runtime, also resolves host
 * names and reports failures as Result errors with the OS's error text. On success it returns an
 * acceptor with address reuse turned on.
 */
#include "base/listeners.hpp"

#include "support/run_async.hpp"

#include <gtest/gtest.h>

namespace oskrel {
namespace {

using boost::asio::ip::tcp;

class BindListener : public testing::Test {
protected:
    // The runtime is started before any test body, so bind can hand bind_listener to run_on on
    // context 0 and return its Result.
    void SetUp() override { runtime.start(); }
    Result<tcp::acceptor> bind(std::string_view text) {
        return test::run_on(runtime.context(0), bind_listener(runtime, runtime.context(0), text));
    }
    Runtime runtime{1};
};

TEST(ParseSocketAddr, NumericForms) {
    struct Case {
        const char* text;
        const char* expected;  // formatted endpoint, or nullptr when not numeric
    };
    const Case cases[] = {
        {"0.0.0.0:9877", "0.0.0.0:9877"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"[::1]:80", "[::1]:80"},
        {"[::ffff:10.0.0.1]:65535", "[::ffff:10.0.0.1]:65535"},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.01:80", nullptr},
        {"127.1:80", nullptr},
        {"::1:80", nullptr},
        {"[::1]80", nullptr},
        {"localhost:80", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:+80", nullptr},
    };
    // A nullptr expectation means the text must not parse. Otherwise the endpoint, formatted back,
    // must equal the input exactly. Leading zeros, short IPv4 forms, unbracketed IPv6, a missing
    // bracket separator, names, empty ports and signed ports are all rejected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto ep = parse_socket_addr(c.text);
        if (c.expected == nullptr) {
            EXPECT_FALSE(ep);
        } else {
            ASSERT_TRUE(ep);
            EXPECT_EQ(fmt::format("{}", *ep), c.expected);
        }
    }
}

TEST(ParseSocketAddr, NumericZoneBecomesTheScopeId) {
    const auto ep = parse_socket_addr("[fe80::1%2]:80");
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->address().to_v6().scope_id(), 2u);
    // Only a numeric zone is accepted; a named interface zone makes the whole text fail to parse.
    EXPECT_FALSE(parse_socket_addr("[fe80::1%eth0]:80"));
}

TEST_F(BindListener, ErrorTexts) {
    struct Case {
        const char* text;
        const char* message_prefix;
    };
    const Case cases[] = {
        {"no-colon", "invalid socket address"},
        {"", "invalid socket address"},
        {"localhost:99999", "invalid port value"},
        {"localhost:", "invalid port value"},
        {"localhost:-1", "invalid port value"},
        {"[::1]:99999", "invalid port value"},
        {":80", "failed to lookup address information: "},
        {"192.0.2.1:0", "Cannot assign requested address (os error 99)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = bind(c.text);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with(c.message_prefix)) << result.error().message;
        // Each of these failures is a single message with an empty cause chain.
        EXPECT_TRUE(result.error().causes.empty());
    }
}

TEST_F(BindListener, PortInUseIsTheOsError98) {
    // Port 0 lets the OS pick a free port. Binding that same port again must fail while the first
    // acceptor is still open.
    auto first = bind("127.0.0.1:0");
    ASSERT_TRUE(first);
    const auto port = first->local_endpoint().port();
    auto second = bind(fmt::format("127.0.0.1:{}", port));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Address already in use (os error 98)");
}

TEST_F(BindListener, HostNamesResolveAndTheListenerIsReady) {
    auto listener = bind("localhost:0");
    ASSERT_TRUE(listener);
    EXPECT_TRUE(listener->local_endpoint().address().is_loopback());
    EXPECT_NE(listener->local_endpoint().port(), 0);
    // get_option reads the setting back from the socket, which shows that bind_listener itself
    // turned address reuse on.
    tcp::acceptor::reuse_address reuse;
    listener->get_option(reuse);
    EXPECT_TRUE(reuse.value());
}

}  // namespace
}  // namespace oskrel
