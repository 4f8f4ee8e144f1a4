#include "signaling/client_ip.hpp"

#include <gtest/gtest.h>

namespace oskrel::signaling {
namespace {

using boost::asio::ip::make_address;

TEST(ClientIp, ProxyHeaderRules) {
    struct Case {
        const char* peer;
        std::optional<std::string_view> real_ip;
        std::optional<std::string_view> forwarded_for;
        const char* expected;
    };
    const Case cases[] = {
        {"127.0.0.1", "203.0.113.7", std::nullopt, "203.0.113.7"},
        {"127.8.9.10", "203.0.113.7", std::nullopt, "203.0.113.7"},  // all of 127/8 is loopback
        {"192.0.2.10", "203.0.113.7", "198.51.100.2", "192.0.2.10"},
        {"::1", "203.0.113.7", std::nullopt, "203.0.113.7"},
        {"::ffff:127.0.0.1", "203.0.113.7", std::nullopt, "::ffff:127.0.0.1"},
        {"127.0.0.1", std::nullopt, "203.0.113.7, 10.0.0.1", "203.0.113.7"},
        {"127.0.0.1", "not-an-ip", "198.51.100.2", "198.51.100.2"},
        {"127.0.0.1", "203.0.113.7", "198.51.100.2", "203.0.113.7"},
        {"127.0.0.1", std::nullopt, "garbage, 198.51.100.2", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.7:443", std::nullopt, "127.0.0.1"},
        {"127.0.0.1", "[2001:db8::1]", std::nullopt, "127.0.0.1"},
        {"127.0.0.1", "fe80::1%eth0", std::nullopt, "127.0.0.1"},
        {"127.0.0.1", " \t203.0.113.7\t ", std::nullopt, "203.0.113.7"},
        {"127.0.0.1", "2001:db8::7", std::nullopt, "2001:db8::7"},
        {"127.0.0.1", "::ffff:203.0.113.7", std::nullopt, "::ffff:203.0.113.7"},
        {"127.0.0.1", "203.0.113.7\x7f", "198.51.100.2", "198.51.100.2"},
        {"127.0.0.1", "203.0.113.7 \xc3\xa9", std::nullopt, "127.0.0.1"},
        {"127.0.0.1", std::nullopt, "198.51.100.2\x01", "127.0.0.1"},
        {"127.0.0.1", "", "", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.007", std::nullopt, "127.0.0.1"},  // leading zeros refused
        {"127.0.0.1", "203.0.113", std::nullopt, "127.0.0.1"},
        {"127.0.0.1", "203.0.113.256", std::nullopt, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.peer << " real=" << c.real_ip.value_or("-")
                                        << " xff=" << c.forwarded_for.value_or("-"));
        const auto ip = resolve_client_ip(make_address(c.peer), ProxyHeaders{c.real_ip, c.forwarded_for});
        EXPECT_EQ(ip, make_address(c.expected));
        EXPECT_EQ(ip.is_v4(), make_address(c.expected).is_v4());
    }
}

}  // namespace
}  // namespace oskrel::signaling
