/*
 * Tests ConnectionCap, which gives each accepted connection a CountedConnection place and refuses
 * a new one once the client's key already holds the bound. A place goes back to the cap when its
 * CountedConnection is destroyed, reset or overwritten with an empty one, but moving it does not
 * give it back. An IPv4-mapped address shares a key with plain IPv4, and IPv6 clients are grouped
 * by a configurable prefix. Loopback clients are not counted, and a bound of zero never refuses.
 * Every counted key has one shared holdings object, which lives only while the key has
 * connections.
 */
#include "signaling/connection_cap.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace oskrel::signaling {
namespace {

using boost::asio::ip::make_address;

// With a bound of 3, three takes succeed and a fourth fails, and the IPv4-mapped spelling of the
// same address is refused too.
TEST(ConnectionCap, AnAddressHoldsAtMostItsShareAndGetsPlacesBackAsConnectionsGo) {
    const auto cap = std::make_shared<ConnectionCap>(3);
    const auto client = make_address("203.0.113.7");
    std::vector<CountedConnection> held;
    for (int i = 0; i < 3; ++i) {
        auto place = cap->take(client);
        ASSERT_TRUE(place) << i;
        held.push_back(std::move(*place));
    }
    EXPECT_FALSE(cap->take(client));
    // The IPv4-mapped form is the same client.
    EXPECT_FALSE(cap->take(make_address("::ffff:203.0.113.7")));
    // Others are not held back by it.
    EXPECT_TRUE(cap->take(make_address("203.0.113.8")));
    EXPECT_EQ(cap->held(client), 3u);

    held.pop_back();
    EXPECT_EQ(cap->held(client), 2u);
    auto again = cap->take(client);
    EXPECT_TRUE(again);
    // A place moved on is still one place.
    CountedConnection moved = std::move(*again);
    // Resetting the moved-from optional must not give back the place that now lives in moved, so
    // the count stays at 3.
    again.reset();
    EXPECT_EQ(cap->held(client), 3u);
    held.clear();
    // Assigning an empty CountedConnection gives back the place it held, just as destroying it
    // would.
    moved = CountedConnection{};
    EXPECT_EQ(cap->held(client), 0u);
    EXPECT_TRUE(cap->take(client));
}

// Two places from 2001:db8:1:2::1 fill a bound of 2. A neighbour is then refused exactly when it
// shares the prefix: ::ffff shares the /64, 1:3::1 only shares the /48, and at /128 only the
// identical address would.
TEST(ConnectionCap, AnIpv6ClientIsItsNetwork) {
    struct Case {
        unsigned prefix;
        const char* neighbour;  // another address, held back exactly when in the same network
        bool held_back;
    };
    const Case cases[] = {
        {64, "2001:db8:1:2::ffff", true},
        {64, "2001:db8:1:3::1", false},
        {48, "2001:db8:1:3::1", true},
        {128, "2001:db8:1:2::2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.neighbour << " at /" << c.prefix);
        const auto cap = std::make_shared<ConnectionCap>(2, c.prefix);
        std::vector<CountedConnection> held;
        for (const char* address : {"2001:db8:1:2::1", "2001:db8:1:2::1"}) {
            auto place = cap->take(make_address(address));
            ASSERT_TRUE(place);
            held.push_back(std::move(*place));
        }
        EXPECT_EQ(cap->take(make_address(c.neighbour)).has_value(), !c.held_back);
        // A place not kept is given back at once.
        EXPECT_EQ(cap->held(make_address(c.neighbour)), c.held_back ? 2u : 0u);
    }
}

// Loopback clients get fifty places, none of them counted, with null holdings. A bound of 0 counts
// all fifty and still refuses none. In both cases every place shares one holdings pointer.
TEST(ConnectionCap, LoopbackClientsAreNotCountedAndAZeroBoundNeverRefuses) {
    struct Case {
        const char* name;
        std::size_t per_address;
        const char* client;
        bool counted;  // counted, and its connections share one holdings
    };
    const Case cases[] = {
        {"a local proxy that named no client", 1, "127.0.0.1", false},
        {"a local proxy over IPv6", 1, "::1", false},
        {"no bound", 0, "203.0.113.7", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cap = std::make_shared<ConnectionCap>(c.per_address);
        std::vector<CountedConnection> held;
        for (int i = 0; i < 50; ++i) {
            auto place = cap->take(make_address(c.client));
            ASSERT_TRUE(place) << i;
            held.push_back(std::move(*place));
        }
        EXPECT_EQ(cap->held(make_address(c.client)), c.counted ? 50u : 0u);
        EXPECT_EQ(held.front().holdings() != nullptr, c.counted);
        EXPECT_EQ(held.front().holdings(), held.back().holdings());
    }
}

// Both spellings of .7 share one holdings object and .8 has its own. The bytes set to 5 vanish
// with the last connection, so the next take from .7 starts again at zero.
TEST(ConnectionCap, EachClientAddressHasOneHoldingsWhileItHasConnections) {
    const auto cap = std::make_shared<ConnectionCap>(0);
    auto a1 = cap->take(make_address("203.0.113.7"));
    auto a2 = cap->take(make_address("::ffff:203.0.113.7"));
    auto b = cap->take(make_address("203.0.113.8"));
    ASSERT_TRUE(a1 && a2 && b);
    EXPECT_EQ(a1->holdings(), a2->holdings());
    EXPECT_NE(a1->holdings(), b->holdings());
    a1->holdings()->bytes = 5;
    a1.reset();
    a2.reset();
    // Gone with its last connection: a later one starts from nothing.
    auto again = cap->take(make_address("203.0.113.7"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->holdings()->bytes.load(), 0u);
}

}  // namespace
}  // namespace oskrel::signaling
