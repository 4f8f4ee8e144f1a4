// The pairing decisions of one process: what registering, connecting and
// leaving decide, in the orders that connections can meet them in.

#include "session/local_pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace oskrel::session {
namespace {

/** One client's queue: the sender it registers with, the receiver it reads. */
struct Client {
    // Each client gets its own queue pair with the default limits.
    std::pair<PeerSender, PeerReceiver> queue = create_peer_queue();
    PeerSender& sender() { return queue.first; }
    PeerReceiver& inbox() { return queue.second; }
};

class PairingTest : public testing::Test {
protected:
    // Overloads default to the fixture key; tests that need separate keys pass their own.
    AgentJoined register_agent(Client& c) { return register_agent(c, key); }
    AgentJoined register_agent(Client& c, const RoutingKeyId& k) {
        std::optional<AgentJoinResult> out;
        // The callback stores the result into a local. The expectations below then check that
        // register_agent ran it before returning.
        pairing.register_agent(k, c.sender(), {}, [&](AgentJoinResult joined) { out = std::move(joined); });
        EXPECT_TRUE(out) << "completes before it returns";
        EXPECT_TRUE(*out) << "one process never refuses an Agent";
        // The first dereference opens the optional, the second the successful join result.
        return std::move(**out);
    }
    AppJoinResult connect_app(Client& c) { return connect_app(c, key); }
    // The App result is returned unchecked, since connecting without an Agent is refused.
    AppJoinResult connect_app(Client& c, const RoutingKeyId& k) {
        std::optional<AppJoinResult> out;
        pairing.connect_app(k, c.sender(), {}, [&](AppJoinResult joined) { out = std::move(joined); });
        EXPECT_TRUE(out) << "completes before it returns";
        return std::move(*out);
    }

    boost::asio::io_context ctx;
    // The store is shared with the pairing so a test can read what was recorded, as the refusal
    // test does.
    std::shared_ptr<LockedSessionStore> store = std::make_shared<LockedSessionStore>();
    LocalPairing pairing{store};
    const RoutingKeyId key{"pair-key"};
};

TEST_F(PairingTest, AWaitingAgentThatLeavesAsItsAppArrivesHasItsAppTold) {
    // The App was told "matched" when it connected; the Agent, still waiting,
    // then leaves before its own match signal: the App must hear it left.
    Client agent, app;
    // The Agent registers alone, so no App is reported with it.
    const AgentJoined a = register_agent(agent);
    EXPECT_FALSE(a.app);
    const AppJoinResult p = connect_app(app);
    ASSERT_TRUE(p);
    // The App's peer handle must point at the Agent's own queue.
    ASSERT_TRUE(p->agent.same_queue(agent.sender()));

    // The Agent leaves under the connection id it was given. That makes it the current entry, so
    // was_current holds.
    const Departure d = pairing.leave(key, Role::Agent, a.connection_id);
    EXPECT_TRUE(d.was_current);
    ASSERT_TRUE(d.notify);
    EXPECT_TRUE(d.notify->same_queue(app.sender()));
    // The before and after flags show which sides were registered just before and just after the
    // leave. Both are gone after it.
    EXPECT_TRUE(d.agent_before && d.app_before);
    EXPECT_FALSE(d.agent_after || d.app_after) << "an App does not outlive its Agent's entry";
}

TEST_F(PairingTest, ASideThatWasReplacedLeavesWithoutTellingAnyoneOrTouchingItsSuccessor) {
    struct Case {
        const char* name;
        Role leaver;
    };
    for (const Case c : {Case{"an Agent replaced by a newer Agent", Role::Agent},
                         Case{"an App replaced by a newer App", Role::App}}) {
        SCOPED_TRACE(c.name);
        // The key is taken from the case name, so the two cases never meet in the shared pairing.
        const RoutingKeyId k(c.name);
        Client a1, a2, p1, p2;
        const auto agent1 = register_agent(a1, k);
        const auto app1 = connect_app(p1, k);
        ASSERT_TRUE(app1);
        // By default the departing id is the first Agent's; the App case swaps in the first App's
        // id.
        std::uint64_t old_id = agent1.connection_id;
        if (c.leaver == Role::Agent) {
            register_agent(a2, k);
        } else {
            const auto app2 = connect_app(p2, k);
            ASSERT_TRUE(app2);
            ASSERT_TRUE(app2->replaced_app);
            EXPECT_TRUE(app2->replaced_app->same_queue(p1.sender())) << "the caller tells the replaced App";
            old_id = app1->connection_id;
        }
        // A leave with a superseded id is stale: nothing is reported, nobody is told, and the
        // entries are unchanged.
        const Departure d = pairing.leave(k, c.leaver, old_id);
        EXPECT_FALSE(d.was_current);
        EXPECT_FALSE(d.notify);
        EXPECT_EQ(d.agent_after, d.agent_before);
        EXPECT_EQ(d.app_after, d.app_before);
        // Asking for the peer of the other role still finds the newer connection that replaced the
        // leaver.
        EXPECT_TRUE(pairing.peer_of(k, other(c.leaver), 0)) << "the successor is still found";
    }
}

TEST_F(PairingTest, AnAppLeavingLeavesItsAgentRegisteredAndTellsIt) {
    Client agent, app;
    register_agent(agent);
    const auto joined = connect_app(app);
    ASSERT_TRUE(joined);
    // Before the App leaves, the Agent's frames have an App to reach.
    ASSERT_TRUE(pairing.peer_of(key, Role::Agent, 0));
    const Departure d = pairing.leave(key, Role::App, joined->connection_id);
    ASSERT_TRUE(d.notify);
    EXPECT_TRUE(d.notify->same_queue(agent.sender()));
    // Only the App's presence drops; the Agent's entry survives the departure.
    EXPECT_TRUE(d.agent_before && d.app_before && d.agent_after);
    EXPECT_FALSE(d.app_after);
    EXPECT_FALSE(pairing.peer_of(key, Role::Agent, 0)) << "frames from the Agent find no App now";
    // The App side's lookup still finds the Agent, which stays registered for a later App.
    EXPECT_TRUE(pairing.peer_of(key, Role::App, 0));
}

TEST_F(PairingTest, AnAppWithoutAnAgentIsRefusedWithTheReasonAndNothingIsRecorded) {
    Client app;
    const AppJoinResult p = connect_app(app);
    ASSERT_FALSE(p);
    // The refusal text names the key the App asked for.
    EXPECT_EQ(p.error(), "no agent for token pair-key...");
    // Reading through the store shows that a refused App leaves no App entry behind.
    EXPECT_EQ(store->read([](const SessionStore& s) { return s.app_count(); }), 0u);
}

}  // namespace
}  // namespace oskrel::session
