/*
 * Tests the gate that admits clients by address: enter returns an admission whose slot is null
 * when refused, plus the slot it evicted, if any. A slot holds its place until its last shared_ptr
 * is dropped. Each client group has its own cap, where an IPv4-mapped address counts as its IPv4
 * form and IPv6 addresses share a configurable prefix. Loopback peers are held only against the
 * total. When the total is full, the gate admits the newcomer by evicting the oldest slot of the
 * group holding the most. An evicted slot closed from outside cancels its socket's waits on the
 * executor it was entered with.
 */
#include "signaling/intake_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace oskrel::signaling {
namespace {

namespace net = boost::asio;
namespace ip = net::ip;

// make_address throws on text it cannot parse, so a typo in a case fails loudly.
ip::address addr(const char* text) { return ip::make_address(text); }

TEST(IntakeGate, AnAddressAtItsLimitIsRefusedUntilOneOfItsOwnLeaves) {
    net::io_context ctx;
    IntakeGate gate({.per_address = 2, .total = 100});
    auto a = gate.enter(addr("203.0.113.1"), ctx.get_executor());
    auto b = gate.enter(addr("203.0.113.1"), ctx.get_executor());
    ASSERT_TRUE(a.slot && b.slot);
    // A refused admission's slot is null, and it is not counted.
    EXPECT_FALSE(gate.enter(addr("203.0.113.1"), ctx.get_executor()).slot);
    // The IPv4-mapped form is the same client.
    EXPECT_FALSE(gate.enter(addr("::ffff:203.0.113.1"), ctx.get_executor()).slot);
    // Others are not held back by it.
    EXPECT_TRUE(gate.enter(addr("203.0.113.2"), ctx.get_executor()).slot);
    EXPECT_EQ(gate.from(addr("203.0.113.1")), 2u);

    // Dropping the only shared_ptr releases the place at once.
    a.slot.reset();
    EXPECT_EQ(gate.from(addr("203.0.113.1")), 1u);
    EXPECT_TRUE(gate.enter(addr("203.0.113.1"), ctx.get_executor()).slot);
    // The slot admitted just above was also a temporary, so only b remains.
    EXPECT_EQ(gate.size(), 1u);  // only b is still held
}

TEST(IntakeGate, TheAddressesOfOneIpv6NetworkShareOneLimit) {
    struct Case {
        const char* name;
        unsigned prefix;
        const char* other;
        bool other_admitted;
    };
    const Case cases[] = {
        {"/64: another address of the /64", 64, "2001:db8:1:2:ffff::9", false},
        {"/64: another /64", 64, "2001:db8:1:3::1", true},
        {"/56: another /64 of the /56", 56, "2001:db8:1:3::1", false},
        {"/128: another address", 128, "2001:db8:1:2::99", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::io_context ctx;
        // With a prefix of 64 or 56, both first addresses fall in one group. With 128, each
        // address is its own group, which is why `from` for another address of the /64 is 0.
        IntakeGate gate({.per_address = 2, .total = 100, .ipv6_prefix = c.prefix});
        auto a = gate.enter(addr("2001:db8:1:2::1"), ctx.get_executor());
        auto b = gate.enter(addr("2001:db8:1:2::2"), ctx.get_executor());
        ASSERT_TRUE(a.slot && b.slot);
        EXPECT_EQ(bool(gate.enter(addr(c.other), ctx.get_executor()).slot), c.other_admitted);
        EXPECT_EQ(gate.from(addr("2001:db8:1:2::77")), c.prefix == 128 ? 0u : 2u);
        // One of them leaving gives the network its place back.
        a.slot.reset();
        // After a leaves, the group holds one slot, so a third address of it gets in under the cap
        // of 2.
        EXPECT_TRUE(gate.enter(addr("2001:db8:1:2::3"), ctx.get_executor()).slot);
    }
}

TEST(IntakeGate, LoopbackPeersAreAProxyAndCountOnlyInTheTotal) {
    net::io_context ctx;
    IntakeGate gate({.per_address = 1, .total = 100});
    std::vector<std::shared_ptr<IntakeSlot>> held;
    // With a cap of 1 per address, every loopback entry is still admitted, including repeats and
    // the mapped form. All of them count toward `size` while `from` stays 0.
    for (const char* peer : {"127.0.0.1", "127.0.0.1", "::1", "::1", "::ffff:127.0.0.1"}) {
        auto admission = gate.enter(addr(peer), ctx.get_executor());
        ASSERT_TRUE(admission.slot) << peer;
        held.push_back(std::move(admission.slot));
    }
    EXPECT_EQ(gate.size(), 5u);
    EXPECT_EQ(gate.from(addr("127.0.0.1")), 0u);
}

TEST(IntakeGate, AFullIntakeClosesItsOldestForTheNewcomer) {
    net::io_context ctx;
    IntakeGate gate({.per_address = 10, .total = 3});
    std::vector<std::shared_ptr<IntakeSlot>> held;
    for (int i = 1; i <= 3; ++i) {
        auto admission = gate.enter(addr(("198.51.100." + std::to_string(i)).c_str()), ctx.get_executor());
        ASSERT_TRUE(admission.slot);
        EXPECT_FALSE(admission.evicted);
        held.push_back(std::move(admission.slot));
    }
    auto fourth = gate.enter(addr("198.51.100.4"), ctx.get_executor());
    ASSERT_TRUE(fourth.slot);
    // The evicted slot is the oldest one, and the newcomer is admitted in its place.
    ASSERT_EQ(fourth.evicted, held[0]);
    EXPECT_TRUE(held[0]->evicted());
    EXPECT_FALSE(held[1]->evicted());
    // The evicted slot still exists in `held` but no longer counts, so the total stays at 3.
    EXPECT_EQ(gate.size(), 3u);
    EXPECT_EQ(gate.from(addr("198.51.100.1")), 0u);

    // The evicted one no longer counts when it finally goes; the next eviction takes the next oldest.
    fourth.evicted.reset();
    held[0].reset();
    // Dropping the evicted slot changes nothing, since it was already uncounted.
    EXPECT_EQ(gate.size(), 3u);
    auto fifth = gate.enter(addr("198.51.100.5"), ctx.get_executor());
    EXPECT_EQ(fifth.evicted, held[1]);

    // One that leaves from the middle keeps the order of the rest.
    held[2].reset();
    EXPECT_EQ(gate.size(), 2u);
    auto sixth = gate.enter(addr("198.51.100.6"), ctx.get_executor());
    EXPECT_FALSE(sixth.evicted);
    auto seventh = gate.enter(addr("198.51.100.7"), ctx.get_executor());
    EXPECT_EQ(seventh.evicted, fourth.slot);
}

TEST(IntakeGate, AFullIntakeClosesTheOldestOfTheClientHoldingTheMost) {
    struct Case {
        const char* name;
        std::vector<const char*> held;  // in the order they came; the total is their number
        const char* newcomer;
        std::size_t evicted;  // which of `held`
    };
    // The rule: find the group holding the most slots, break ties by whose oldest slot came first,
    // and evict that group's oldest. In "of two floods", the second address holds 3 against 2, so
    // its oldest at index 1 goes. In the tie case, both hold 2 and index 0 is older than index 1.
    const Case cases[] = {
        {"one address floods after an honest one", {"198.51.100.9", "203.0.113.1", "203.0.113.1", "203.0.113.1"},
         "203.0.113.1", 1},
        {"the flood's newcomer makes room for itself", {"198.51.100.9", "203.0.113.1", "203.0.113.1"}, "203.0.113.1",
         1},
        {"of two floods, the larger", {"203.0.113.1", "203.0.113.2", "203.0.113.2", "203.0.113.1", "203.0.113.2"},
         "198.51.100.9", 1},
        {"of equal holders, the one whose oldest came first",
         {"203.0.113.2", "203.0.113.1", "203.0.113.1", "203.0.113.2"}, "198.51.100.9", 0},
        {"everyone holds one: the oldest", {"198.51.100.1", "198.51.100.2", "198.51.100.3"}, "198.51.100.4", 0},
        {"addresses of one /64 are one holder", {"198.51.100.9", "2001:db8::1", "2001:db8::2", "2001:db8::3"},
         "198.51.100.10", 1},
        {"an IPv4-mapped address holds with its IPv4 form", {"198.51.100.9", "203.0.113.1", "::ffff:203.0.113.1"},
         "198.51.100.10", 1},
        {"loopback sources hold each apart", {"127.0.0.9", "127.0.0.2", "127.0.0.2", "127.0.0.3"}, "127.0.0.4", 1},
        {"a proxy that holds the most gives up its oldest", {"198.51.100.9", "127.0.0.1", "127.0.0.1"},
         "198.51.100.10", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::io_context ctx;
        // The total equals the number held, so every newcomer forces an eviction.
        IntakeGate gate({.per_address = 100, .total = c.held.size()});
        std::vector<std::shared_ptr<IntakeSlot>> held;
        for (const char* peer : c.held) {
            auto admission = gate.enter(addr(peer), ctx.get_executor());
            ASSERT_TRUE(admission.slot && !admission.evicted) << peer;
            held.push_back(std::move(admission.slot));
        }
        const auto newcomer = gate.enter(addr(c.newcomer), ctx.get_executor());
        ASSERT_TRUE(newcomer.slot);
        ASSERT_TRUE(newcomer.evicted);
        // The victim is found by comparing pointers, which gives its index in arrival order.
        const auto victim = std::find(held.begin(), held.end(), newcomer.evicted) - held.begin();
        EXPECT_EQ(static_cast<std::size_t>(victim), c.evicted);
        for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->evicted(), i == c.evicted) << i;
        EXPECT_EQ(gate.size(), c.held.size());
    }
}

// Eight sources with a cap of 16 try for far more places than the total of 64. Entries refused at
// a cap are skipped, and each admitted one evicts from a source holding more than one slot.
TEST(IntakeGate, AFloodAtTheTotalNeverClosesAClientWithOneHandshake) {
    net::io_context ctx;
    IntakeGate gate({.per_address = 16, .total = 64});
    auto honest = gate.enter(addr("198.51.100.9"), ctx.get_executor());
    std::deque<std::shared_ptr<IntakeSlot>> flood;
    std::size_t evictions = 0;
    for (int i = 0; i < 5000; ++i) {
        // Many sources, each at its cap, and so each holding more than the honest client.
        auto admission = gate.enter(addr(fmt::format("203.0.113.{}", i % 8).c_str()), ctx.get_executor());
        if (!admission.slot) continue;
        flood.push_back(std::move(admission.slot));
        if (admission.evicted) {
            ++evictions;
            ASSERT_NE(admission.evicted, honest.slot) << i;
            // The evicted slot is removed from the deque so its place is released when this
            // iteration's shared_ptr is dropped.
            std::erase(flood, admission.evicted);
        }
    }
    EXPECT_GT(evictions, 1000u);
    EXPECT_FALSE(honest.slot->evicted());
    EXPECT_EQ(gate.from(addr("198.51.100.9")), 1u);
    // The gate stays full at the total throughout, with the honest client's single slot never
    // chosen.
    EXPECT_EQ(gate.size(), 64u);
}

TEST(IntakeGate, ClosingFromOutsideCancelsTheWaitOnTheSlotsOwnThread) {
    net::io_context ctx;
    // A total of 1 makes the second entry evict the first.
    IntakeGate gate({.per_address = 10, .total = 1});
    ip::tcp::acceptor listener(ctx, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    ip::tcp::socket client(ctx);
    client.connect(listener.local_endpoint());
    ip::tcp::socket accepted = listener.accept();

    auto first = gate.enter(accepted.remote_endpoint().address(), ctx.get_executor());
    // Attaching the accepted socket gives the slot something to close when it is evicted.
    first.slot->attach(&accepted);
    boost::system::error_code waited;
    bool done = false;
    accepted.async_wait(ip::tcp::socket::wait_read, [&](boost::system::error_code ec) {
        waited = ec;
        done = true;
    });
    auto second = gate.enter(addr("198.51.100.9"), ctx.get_executor());
    ASSERT_EQ(second.evicted, first.slot);
    // The close is only requested here. The pending wait completes only once ctx runs, on the
    // executor the slot was entered with.
    second.evicted->close_from_outside();
    second.evicted.reset();
    ctx.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(done);
    // The wait ends as aborted, and the slot reports that it has stopped.
    EXPECT_EQ(waited, net::error::operation_aborted);
    EXPECT_TRUE(first.slot->stopped());
}

}  // namespace
}  // namespace oskrel::signaling
