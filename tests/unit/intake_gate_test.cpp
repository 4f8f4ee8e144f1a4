#include "signaling/intake_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vector>

namespace oskrel::signaling {
namespace {

namespace net = boost::asio;
namespace ip = net::ip;

ip::address addr(const char* text) { return ip::make_address(text); }

TEST(IntakeGate, AnAddressAtItsLimitIsRefusedUntilOneOfItsOwnLeaves) {
    net::io_context ctx;
    IntakeGate gate({.per_address = 2, .total = 100});
    auto a = gate.enter(addr("203.0.113.1"), ctx.get_executor());
    auto b = gate.enter(addr("203.0.113.1"), ctx.get_executor());
    ASSERT_TRUE(a.slot && b.slot);
    EXPECT_FALSE(gate.enter(addr("203.0.113.1"), ctx.get_executor()).slot);
    // The IPv4-mapped form is the same client.
    EXPECT_FALSE(gate.enter(addr("::ffff:203.0.113.1"), ctx.get_executor()).slot);
    // Others are not held back by it.
    EXPECT_TRUE(gate.enter(addr("203.0.113.2"), ctx.get_executor()).slot);
    EXPECT_EQ(gate.from(addr("203.0.113.1")), 2u);

    a.slot.reset();
    EXPECT_EQ(gate.from(addr("203.0.113.1")), 1u);
    EXPECT_TRUE(gate.enter(addr("203.0.113.1"), ctx.get_executor()).slot);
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
        IntakeGate gate({.per_address = 2, .total = 100, .ipv6_prefix = c.prefix});
        auto a = gate.enter(addr("2001:db8:1:2::1"), ctx.get_executor());
        auto b = gate.enter(addr("2001:db8:1:2::2"), ctx.get_executor());
        ASSERT_TRUE(a.slot && b.slot);
        EXPECT_EQ(bool(gate.enter(addr(c.other), ctx.get_executor()).slot), c.other_admitted);
        EXPECT_EQ(gate.from(addr("2001:db8:1:2::77")), c.prefix == 128 ? 0u : 2u);
        // One of them leaving gives the network its place back.
        a.slot.reset();
        EXPECT_TRUE(gate.enter(addr("2001:db8:1:2::3"), ctx.get_executor()).slot);
    }
}

TEST(IntakeGate, LoopbackPeersAreAProxyAndCountOnlyInTheTotal) {
    net::io_context ctx;
    IntakeGate gate({.per_address = 1, .total = 100});
    std::vector<std::shared_ptr<IntakeSlot>> held;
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
    ASSERT_EQ(fourth.evicted, held[0]);
    EXPECT_TRUE(held[0]->evicted());
    EXPECT_FALSE(held[1]->evicted());
    EXPECT_EQ(gate.size(), 3u);
    EXPECT_EQ(gate.from(addr("198.51.100.1")), 0u);

    // The evicted one no longer counts when it finally goes; the next eviction takes the next oldest.
    fourth.evicted.reset();
    held[0].reset();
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

TEST(IntakeGate, ClosingFromOutsideCancelsTheWaitOnTheSlotsOwnThread) {
    net::io_context ctx;
    IntakeGate gate({.per_address = 10, .total = 1});
    ip::tcp::acceptor listener(ctx, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    ip::tcp::socket client(ctx);
    client.connect(listener.local_endpoint());
    ip::tcp::socket accepted = listener.accept();

    auto first = gate.enter(accepted.remote_endpoint().address(), ctx.get_executor());
    first.slot->attach(&accepted);
    boost::system::error_code waited;
    bool done = false;
    accepted.async_wait(ip::tcp::socket::wait_read, [&](boost::system::error_code ec) {
        waited = ec;
        done = true;
    });
    auto second = gate.enter(addr("198.51.100.9"), ctx.get_executor());
    ASSERT_EQ(second.evicted, first.slot);
    second.evicted->close_from_outside();
    second.evicted.reset();
    ctx.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(done);
    EXPECT_EQ(waited, net::error::operation_aborted);
    EXPECT_TRUE(first.slot->stopped());
}

}  // namespace
}  // namespace oskrel::signaling
