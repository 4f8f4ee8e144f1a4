// Pairing and relaying through the real binary with real WebSocket clients.
// Each test gives its clients their own x-real-ip, so the per-IP limit of one
// test never touches another.

#include "support/relay_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <list>
#include <thread>

namespace oskrel::test {
namespace {

// The pairing reply is compared as a whole text frame, so any change to its spacing or key order
// fails every test that pairs two clients.
const std::string MATCHED = R"({"type":"matched"})";

// Each test gets its own relay process on an ephemeral port with debug logging, which prints the
// cleanup and ignoring lines that several tests wait for.
class Signaling : public testing::Test {
protected:
    void SetUp() override {
        // A port of 0 means the relay reported none; the assertion stops the test before any
        // client tries to connect.
        port = relay.signaling_port();
        ASSERT_NE(port, 0);
        // Waiting here lets counter() query the metrics endpoint from the first line of a test.
        ASSERT_TRUE(relay.wait_health_ready());
    }

    // An absent metric reads as ~0ull (all bits set), which no expectation here matches, so a
    // missing counter fails instead of passing as zero.
    std::uint64_t counter(std::string_view name) { return metric(relay.health_port(), name).value_or(~0ull); }

    /**
     * The counter once it reaches `expected` (bounded wait): the pushing side
     * counts after its push, which may be after the peer already received it.
     */
    std::uint64_t counter_settled(std::string_view name, std::uint64_t expected) {
        // Polls up to 200 times at 10 ms, about 2 s in all, and returns the last value read even
        // if it never matched, so the caller's EXPECT shows the actual number.
        std::uint64_t value = counter(name);
        for (int i = 0; i < 200 && value != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            value = counter(name);
        }
        return value;
    }

    /** Registers an Agent and waits for its "waiting for peer" line. */
    std::unique_ptr<WsClient> agent(std::string_view key, std::string_view ip = "192.0.2.1") {
        auto c = std::make_unique<WsClient>(port, ip);
        // The register message goes out at once, but nothing here waits for the relay's log line;
        // callers that need the registration in place wait for it themselves, as pair() does.
        c->send_text(R"({"type":"register","token":")" + std::string(key) + R"("})");
        return c;
    }
    std::unique_ptr<WsClient> app(std::string_view key, std::string_view ip = "192.0.2.2") {
        auto c = std::make_unique<WsClient>(port, ip);
        // Nothing is read here: the caller expects either the matched reply or an error reply
        // next.
        c->send_text(R"({"type":"connect","token":")" + std::string(key) + R"("})");
        return c;
    }
    /** An Agent and an App under `key`, both told they are matched. */
    std::pair<std::unique_ptr<WsClient>, std::unique_ptr<WsClient>> pair(std::string_view key) {
        // This Agent's line, not an earlier one's: connected before the
        // registration is in, the App could be told there is no Agent.
        const std::size_t mark = relay.lines().size();
        auto a = agent(key);
        // The log shows only the first 8 characters of a token followed by "...", so only that
        // much is matched; for "pair-key-1" the line reads "token pair-key...".
        EXPECT_TRUE(relay.wait_for_line("waiting for peer (token " + std::string(key.substr(0, 8)), 10s, mark));
        auto p = app(key);
        // The App is read first, then the Agent; both must get the same matched text.
        EXPECT_EQ(p->receive(), text(MATCHED));
        EXPECT_EQ(a->receive(), text(MATCHED));
        return {std::move(a), std::move(p)};
    }

    // Built as a fixture member, so the process is already running when SetUp asks for its port.
    RelayProcess relay{{.args = {"127.0.0.1:0"}, .env = {{"RELAY_LOG", "debug"}}}};
    std::uint16_t port = 0;
};

TEST_F(Signaling, PairedClientsRelaySignalsAndBinaryBothWaysByteForByte) {
    auto [agent_client, app_client] = pair("pair-key-1");
    // The offer mixes an escaped CRLF and non-ASCII keys, and the answer has surrounding spaces
    // and a nested type, so any re-serialisation by the relay would show up as a byte difference.
    const std::string offer = R"({"type":"p2p_offer","sdp":"v=0\r\n","x": [1, 2.5e3, null], "ü":"✓"})";
    const std::string answer = R"(  {"type":"p2p_","nested":{"type":"ping"}}  )";
    // 70,000 bytes is above 65,535, so this frame needs the 64-bit WebSocket length form, and 0xAB
    // bytes are not valid UTF-8.
    const std::string blob(70'000, '\xAB');
    // The explicit length keeps the leading NUL, which a plain C-string constructor would stop at.
    const std::string small_blob("\x00\x01\x02", 3);

    app_client->send_text(offer);
    EXPECT_EQ(agent_client->receive(), text(offer));
    agent_client->send_text(answer);
    EXPECT_EQ(app_client->receive(), text(answer));
    agent_client->send_binary(blob);
    EXPECT_EQ(app_client->receive(), binary(blob));
    app_client->send_binary(small_blob);
    EXPECT_EQ(agent_client->receive(), binary(small_blob));

    // One pair yields 2 here.
    EXPECT_EQ(counter("relay_handshakes_total"), 2u);
    // Only the two texts count as signal frames, while the bytes counter sums all four payloads,
    // binaries included.
    EXPECT_EQ(counter_settled("relay_p2p_signal_frames_total", 2), 2u);
    const std::uint64_t bytes = offer.size() + answer.size() + blob.size() + small_blob.size();
    EXPECT_EQ(counter_settled("relay_bytes_forwarded_total", bytes), bytes);
    EXPECT_TRUE(relay.wait_for_line("App client "));
    EXPECT_TRUE(relay.wait_for_line(" matched (token pair-key...)"));
}

TEST_F(Signaling, DroppedTextsAreNeitherRelayedNorCounted) {
    auto [agent_client, app_client] = pair("drop-key");
    // Each of these differs from a relayed text in one way: wrong type, not JSON, no suffix after
    // p2p, a non-string type, a different key, trailing text, or an array around the object.
    for (const char* dropped : {R"({"type":"ping"})", "not json", R"({"type":"p2p"})", R"({"type":5})",
                                R"({"kind":"p2p_x"})", R"({"type":"p2p_x"} trailing)", R"([{"type":"p2p_x"}])"})
        app_client->send_text(dropped);
    const std::string relayed = R"({"type":"p2p_candidate"})";
    app_client->send_text(relayed);
    // The relayed text was sent last, so its arriving first shows that none of the seven before it
    // was forwarded.
    EXPECT_EQ(agent_client->receive(), text(relayed));  // the first thing to arrive
    EXPECT_EQ(counter_settled("relay_bytes_forwarded_total", relayed.size()), relayed.size());
    EXPECT_EQ(counter_settled("relay_p2p_signal_frames_total", 1), 1u);
}

TEST_F(Signaling, AppWithoutAgentGetsTheNoAgentReplyAndIsClosed) {
    auto lone = app("abcdefghijk");
    // The 11-character token is cut to 8 characters plus "..." in the reply.
    EXPECT_EQ(lone->receive(), text(R"({"type":"error","reason":"no agent for token abcdefgh..."})"));
    EXPECT_TRUE(lone->closed_by_relay());
    EXPECT_EQ(counter("relay_errors_total"), 1u);
    // No pairing took place, so no handshake is counted.
    EXPECT_EQ(counter("relay_handshakes_total"), 0u);
}

TEST_F(Signaling, SecondAppReplacesTheFirst) {
    auto [agent_client, first_app] = pair("replace-app");
    auto second_app = app("replace-app", "192.0.2.3");
    EXPECT_EQ(second_app->receive(), text(MATCHED));
    // The displaced App gets session_replaced and then peer_gone, in that order, and the Agent is
    // told matched again.
    EXPECT_EQ(first_app->receive(), text(R"({"type":"session_replaced","reason":"another device connected"})"));
    EXPECT_EQ(first_app->receive(), text(R"({"type":"peer_gone"})"));
    EXPECT_EQ(agent_client->receive(), text(MATCHED));
    EXPECT_TRUE(relay.wait_for_line("Kicked previous App for token replace-... (session_replaced + peer_gone)"));

    // The old App leaving tells nobody and leaves the new App registered.
    first_app->close();
    EXPECT_TRUE(relay.wait_for_line("was already replaced — skip peer notify"));
    // The store still holds both sides after the old App's cleanup, so the new App stays paired.
    EXPECT_TRUE(relay.wait_for_line("cleanup done: store before={agent=true, app=true}, after={agent=true, app=true}"));
    const std::string signal = R"({"type":"p2p_hello"})";
    second_app->send_text(signal);
    // Had the old App's departure been passed on, a peer_gone would arrive before this signal and
    // the comparison would fail.
    EXPECT_EQ(agent_client->receive(), text(signal));  // no peer_gone before it
    agent_client->send_text(signal);
    EXPECT_EQ(second_app->receive(), text(signal));
}

TEST_F(Signaling, NewerAgentEndsTheWaitingOne) {
    auto first = agent("agent-twice", "192.0.2.10");
    EXPECT_TRUE(relay.wait_for_line("waiting for peer (token agent-tw...)"));
    auto second = agent("agent-twice", "192.0.2.11");
    EXPECT_TRUE(relay.wait_for_line("Agent re-registered, replaced for token agent-tw..."));
    // The first Agent is closed by the relay, and its waiting-state departure is logged.
    EXPECT_TRUE(first->closed_by_relay());
    EXPECT_TRUE(relay.wait_for_line("disconnected while waiting for peer"));
    auto p = app("agent-twice");
    EXPECT_EQ(p->receive(), text(MATCHED));
    EXPECT_EQ(second->receive(), text(MATCHED));
}

TEST_F(Signaling, NewerAgentTakesOverAPairedApp) {
    auto [old_agent, app_client] = pair("agent-over");
    auto new_agent = agent("agent-over", "192.0.2.12");
    EXPECT_EQ(new_agent->receive(), text(MATCHED));
    EXPECT_EQ(app_client->receive(), text(MATCHED));
    // The App still counts once after its Agent is swapped.
    EXPECT_EQ(counter("relay_active_apps"), 1u);
    const std::string to_agent = R"({"type":"p2p_to_agent"})";
    const std::string to_app = R"({"type":"p2p_to_app"})";
    app_client->send_text(to_agent);
    EXPECT_EQ(new_agent->receive(), text(to_agent));
    new_agent->send_text(to_app);
    EXPECT_EQ(app_client->receive(), text(to_app));
}

TEST_F(Signaling, DepartureIsToldToTheOtherSide) {
    {
        auto [agent_client, app_client] = pair("leave-app");
        app_client->close();
        // An App leaving is reported to the Agent as peer_gone; an Agent leaving reaches the App
        // as agent_gone below.
        EXPECT_EQ(agent_client->receive(), text(R"({"type":"peer_gone"})"));
        EXPECT_TRUE(relay.wait_for_line("cleanup: is_agent=false, aborting fwd_task"));
        EXPECT_TRUE(relay.wait_for_line("cleanup done: store before={agent=true, app=true}, after={agent=true, app=false}"));
        // Without an App, binary frames are dropped and the next signal ends the Agent's relay.
        agent_client->send_binary("lost");
        // The binary is dropped without a partner, and this p2p_ text then ends the Agent's relay,
        // emptying the store for the token.
        agent_client->send_text(R"({"type":"p2p_nobody"})");
        EXPECT_TRUE(agent_client->closed_by_relay());
        EXPECT_TRUE(relay.wait_for_line("cleanup done: store before={agent=true, app=false}, after={agent=false, app=false}"));
    }
    {
        auto [agent_client, app_client] = pair("leave-agent");
        agent_client->drop();
        EXPECT_EQ(app_client->receive(), text(R"({"type":"agent_gone"})"));
        EXPECT_TRUE(relay.wait_for_line("cleanup: is_agent=true, aborting fwd_task"));
        EXPECT_TRUE(relay.wait_for_line("cleanup done: store before={agent=true, app=true}, after={agent=false, app=false}"));
    }
}

TEST_F(Signaling, EleventhConnectionFromOneIpIsRateLimited) {
    // A std::list keeps each WsClient where it was built as more are added, where a vector could
    // relocate them.
    std::list<WsClient> admitted;
    for (int i = 0; i < 10; ++i) {
        // All ten share one IP, matching the reported limit of 10 per 60s.
        ASSERT_TRUE(admitted.emplace_back(port, "198.51.100.77").open());
        // Registered means past the limiter: connections on different worker
        // threads could otherwise reach it out of order.
        const std::string key = std::to_string(i) + "-eleventh";
        admitted.back().send_text(R"({"type":"register","token":")" + key + R"("})");
        // For i = 0 the key "0-eleventh" appears in the log as "0-eleven...".
        ASSERT_TRUE(relay.wait_for_line("waiting for peer (token " + key.substr(0, 8) + "...)"));
    }
    WsClient refused(port, "198.51.100.77");
    EXPECT_EQ(refused.receive(), text(R"({"type":"error","reason":"rate limited, try again later"})"));
    EXPECT_TRUE(refused.closed_by_relay());
    // The log names both the client IP from the header and the socket peer on 127.0.0.1.
    EXPECT_TRUE(relay.wait_for_line("Rate limit exceeded for client 198.51.100.77 via 127.0.0.1:"));
    EXPECT_TRUE(relay.wait_for_line("(max 10 per 60s)"));
    EXPECT_EQ(counter("relay_rate_limit_hits_total"), 1u);
    // Another IP is still admitted, because the limit is counted per IP.
    WsClient other_ip(port, "198.51.100.78");
    other_ip.send_text(R"({"type":"register","token":"other-ip"})");
    EXPECT_TRUE(relay.wait_for_line("waiting for peer (token other-ip...)"));
}

TEST_F(Signaling, FullPeerQueueEndsThePushingSide) {
    auto [stalled_agent, app_client] = pair("full-queue");
    // The Agent's client reads nothing; its socket buffers fill, then its queue.
    const std::string chunk(256 * 1024, 'q');
    // Stops once the App is closed or the log line appears, checked with a 1 ms wait per chunk; at
    // most 400 chunks of 256 KiB are sent.
    for (int i = 0; i < 400 && app_client->open(); ++i) {
        app_client->send_binary(chunk);
        if (relay.wait_for_line("Peer queue full (cap=64) — dropping peer", std::chrono::milliseconds(1))) break;
    }
    EXPECT_TRUE(relay.wait_for_line("Peer queue full (cap=64) — dropping peer"));
    EXPECT_TRUE(relay.wait_for_line("App client "));
    EXPECT_TRUE(relay.wait_for_line("cleanup: is_agent=false, aborting fwd_task"));
    // It is the pushing App that the relay ends, not the stalled Agent.
    EXPECT_TRUE(app_client->closed_by_relay());
}

TEST_F(Signaling, BinaryBeforeTheHandshakeIsIgnoredAndPingsAreAnsweredWhileWaiting) {
    WsClient early(port, "192.0.2.20");
    // A binary frame before the first text is only logged.
    early.send_binary("too early");
    EXPECT_TRUE(relay.wait_for_line("got Binary — ignoring"));
    // A register message may carry matchmaking_id in place of token.
    early.send_text(R"({"type":"register","matchmaking_id":"mm-id-123"})");
    EXPECT_TRUE(relay.wait_for_line("Agent handshake from client "));
    EXPECT_TRUE(relay.wait_for_line("(matchmaking routing key)"));
    EXPECT_TRUE(relay.wait_for_line("waiting for peer (token mm-id-12...)"));
    early.send_ping("ping-payload");
    // No data frame arrives within 500 ms; the Pong is recorded separately by the client.
    EXPECT_EQ(early.receive(std::chrono::milliseconds(500)), std::nullopt);  // nothing but the Pong
    ASSERT_EQ(early.pongs().size(), 1u);
    EXPECT_EQ(early.pongs().front(), "ping-payload");
    // The token and the matchmaking id share one key space.
    auto p = app("mm-id-123");
    EXPECT_EQ(p->receive(), text(MATCHED));
}

TEST_F(Signaling, InvalidFirstMessageClosesSilently) {
    WsClient bad(port, "192.0.2.30");
    // The type is matched case-sensitively, so "Register" is rejected and is echoed as received in
    // the log.
    bad.send_text(R"({"type":"Register","token":"abc"})");
    EXPECT_TRUE(bad.closed_by_relay());
    EXPECT_TRUE(relay.wait_for_line("Expected register/connect from client "));
    EXPECT_TRUE(relay.wait_for_line("got 'Register'"));
}

}  // namespace
}  // namespace oskrel::test
