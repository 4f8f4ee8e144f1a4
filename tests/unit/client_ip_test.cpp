/*
 * Table-driven checks of the client address functions. They cover resolve_client_ip choosing
 * between the TCP peer and the proxy headers, is_loopback and unmap_ipv4 on IPv4-mapped IPv6, and
 * client_identity reducing an address to the unit it is counted as. Each case runs under a
 * SCOPED_TRACE naming its inputs, so a failing row can be told apart from the others in the same
 * loop.
 */
#include "signaling/client_ip.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace oskrel::signaling {
namespace {

using boost::asio::ip::make_address;

TEST(ClientIp, ProxyHeaderRules) {
    struct Case {
        const char* peer;
        // nullopt means the header is absent, which is distinct from a header that is present but
        // empty.
        std::optional<std::string_view> real_ip;
        std::optional<std::string_view> forwarded_for;
        const char* expected;
    };
    // Headers count only when the peer is loopback: any 127/8 address, ::1, or their IPv4-mapped
    // form. A valid x-real-ip wins over X-Forwarded-For, which is read from its last entry only.
    // An unusable last entry, or a malformed x-real-ip with no forwarded header, falls back to the
    // peer, shown without its mapping.
    const Case cases[] = {
        {"127.0.0.1", "203.0.113.7", std::nullopt, "203.0.113.7"},
        {"127.8.9.10", "203.0.113.7", std::nullopt, "203.0.113.7"},  // all of 127/8 is loopback
        {"192.0.2.10", "203.0.113.7", "198.51.100.2", "192.0.2.10"},
        {"::1", "203.0.113.7", std::nullopt, "203.0.113.7"},
        // A dual-stack listener sees a local IPv4 proxy as mapped loopback.
        {"::ffff:127.0.0.1", "203.0.113.7", std::nullopt, "203.0.113.7"},
        {"::ffff:127.0.0.1", std::nullopt, "198.51.100.7, 203.0.113.50", "203.0.113.50"},
        {"::ffff:127.0.0.1", std::nullopt, std::nullopt, "127.0.0.1"},
        {"::ffff:192.0.2.10", "203.0.113.7", std::nullopt, "192.0.2.10"},
        {"::127.0.0.1", "203.0.113.7", std::nullopt, "::127.0.0.1"},  // IPv4-compatible is not mapped
        {"::ffff:7f00:1", "203.0.113.7", std::nullopt, "203.0.113.7"},
        // The last entry is what the local proxy saw; earlier ones are the client's claims.
        {"127.0.0.1", std::nullopt, "203.0.113.7, 10.0.0.1", "10.0.0.1"},
        {"127.0.0.1", std::nullopt, "198.51.100.7,203.0.113.50", "203.0.113.50"},
        {"127.0.0.1", std::nullopt, "a, b,\t2001:db8::9 ", "2001:db8::9"},
        {"127.0.0.1", std::nullopt, "203.0.113.50,", "127.0.0.1"},
        {"127.0.0.1", std::nullopt, "203.0.113.50, garbage", "127.0.0.1"},
        {"127.0.0.1", std::nullopt, ",", "127.0.0.1"},
        {"127.0.0.1", "not-an-ip", "198.51.100.2", "198.51.100.2"},
        {"127.0.0.1", "203.0.113.7", "198.51.100.2", "203.0.113.7"},
        {"127.0.0.1", std::nullopt, "garbage, 198.51.100.2", "198.51.100.2"},
        {"127.0.0.1", "203.0.113.7:443", std::nullopt, "127.0.0.1"},
        {"127.0.0.1", "[2001:db8::1]", std::nullopt, "127.0.0.1"},
        {"127.0.0.1", "fe80::1%eth0", std::nullopt, "127.0.0.1"},
        {"127.0.0.1", " \t203.0.113.7\t ", std::nullopt, "203.0.113.7"},
        {"127.0.0.1", "2001:db8::7", std::nullopt, "2001:db8::7"},
        {"127.0.0.1", "::ffff:203.0.113.7", std::nullopt, "203.0.113.7"},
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

TEST(ClientIp, MappedAddressesAreJudgedAsTheIpv4TheyMap) {
    struct Case {
        const char* ip;
        bool loopback;
        const char* unmapped;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"127.255.0.9", true, "127.255.0.9"},
        {"::ffff:127.0.0.1", true, "127.0.0.1"},
        {"::ffff:127.3.2.1", true, "127.3.2.1"},
        {"::ffff:128.0.0.1", false, "128.0.0.1"},
        {"::ffff:10.0.0.1", false, "10.0.0.1"},
        {"::1", true, "::1"},
        {"::2", false, "::2"},
        {"::127.0.0.1", false, "::127.0.0.1"},
        {"2001:db8::ffff:127.0.0.1", false, "2001:db8::ffff:127.0.0.1"},
        {"::ffff:0:127.0.0.1", false, "::ffff:0:127.0.0.1"},  // IPv4-translated, not mapped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        const auto ip = make_address(c.ip);
        EXPECT_EQ(is_loopback(ip), c.loopback);
        // An address that is not mapped comes back unchanged, so every row names its own expected
        // result.
        EXPECT_EQ(unmap_ipv4(ip), make_address(c.unmapped));
    }
}

TEST(ClientIp, AnIpv6AddressIsCountedAsItsNetworkAnIpv4AddressAsItself) {
    struct Case {
        const char* ip;
        unsigned prefix;
        const char* identity;
    };
    // IPv6 keeps only the first prefix bits. For example, 2001:db8:1:2ff::1 at /60 keeps the 48
    // bits of the first three groups and the top 12 bits of 0x02ff, giving 2001:db8:1:2f0::. IPv4
    // and mapped IPv4 pass through whole, and the mapped one stays mapped.
    const Case cases[] = {
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::"},
        {"2001:db8:1:2::1", 64, "2001:db8:1:2::"},
        {"2001:db8:1:3::1", 64, "2001:db8:1:3::"},
        {"2001:db8:1:2:ffff::", 48, "2001:db8:1::"},
        {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
        {"2001:db8:1:2:3:4:5:6", 1, "::"},
        {"ffff:ffff::", 1, "8000::"},
        // Not on a byte boundary: the first 60 bits, the last nibble of the fourth group gone.
        {"2001:db8:1:2ff::1", 60, "2001:db8:1:2f0::"},
        {"::1", 64, "::"},
        // IPv4, also mapped, is one host: whole, whatever the prefix.
        {"203.0.113.7", 64, "203.0.113.7"},
        {"203.0.113.7", 1, "203.0.113.7"},
        {"::ffff:203.0.113.7", 64, "::ffff:203.0.113.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{}", c.ip, c.prefix));
        EXPECT_EQ(client_identity(make_address(c.ip), c.prefix), make_address(c.identity));
    }
    // Without a prefix argument, the identity is the /64 network.
    EXPECT_EQ(client_identity(make_address("2001:db8:1:2::99")), make_address("2001:db8:1:2::")) << "default /64";
}

}  // namespace
}  // namespace oskrel::signaling
