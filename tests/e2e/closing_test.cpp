// How connections end: a Close frame or a protocol error is acted on as soon
// as it arrives, even when the client then neither reads nor closes; the
// relay bounds the closing handshake; and a reply that ends a connection
// reaches a client that had already sent more.

#include "support/raw_ws.hpp"
#include "support/relay_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

namespace oskrel::test {
namespace {

const std::string MATCHED = R"({"type":"matched"})";
const std::string PEER_GONE = R"({"type":"peer_gone"})";
const std::string AGENT_GONE = R"({"type":"agent_gone"})";

std::string first_message(std::string_view type, std::string_view key) {
    return R"({"type":")" + std::string(type) + R"(","token":")" + std::string(key) + R"("})";
}

class Closing : public testing::Test {
protected:
    void SetUp() override {
        port = relay.signaling_port();
        ASSERT_NE(port, 0);
    }

    /** A raw client with its own client IP, so no test meets the per-IP limit. */
    std::unique_ptr<RawWsClient> raw(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto c = std::make_unique<RawWsClient>(port, real_ip_header(), timeout);
        EXPECT_TRUE(c->upgraded());
        return c;
    }
    std::unique_ptr<WsClient> ws() { return std::make_unique<WsClient>(port, next_ip()); }

    std::string next_ip() { return "198.51.100." + std::to_string(++ip_); }
    std::string real_ip_header() { return "X-Real-IP: " + next_ip() + "\r\n"; }

    RelayProcess relay{{.args = {"127.0.0.1:0"}, .env = {{"RELAY_LOG", "debug"}}}};
    std::uint16_t port = 0;
    int ip_ = 0;
};

TEST_F(Closing, PairedClientsCloseFrameTellsItsPeerAtOnce) {
    struct Case {
        const char* name;
        bool agent_leaves;
        const std::string& notice;
        const char* cleanup_done;
    };
    const Case cases[] = {
        {"the App leaves", false, PEER_GONE, "before={agent=true, app=true}, after={agent=true, app=false}"},
        {"the Agent leaves", true, AGENT_GONE, "before={agent=true, app=true}, after={agent=false, app=false}"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "close-key-" + std::to_string(++n);
        std::unique_ptr<RawWsClient> leaver;
        std::unique_ptr<WsClient> stayer;
        // The keys share their logged prefix: only a line after this one is this case's.
        const std::size_t mark = relay.lines().size();
        const std::string waiting = "waiting for peer (token " + key.substr(0, 8);
        if (c.agent_leaves) {
            leaver = raw();
            leaver->send_text(first_message("register", key));
            ASSERT_TRUE(relay.wait_for_line(waiting, 10s, mark));
            stayer = ws();
            stayer->send_text(first_message("connect", key));
            EXPECT_EQ(stayer->receive(), text(MATCHED));
        } else {
            stayer = ws();
            stayer->send_text(first_message("register", key));
            ASSERT_TRUE(relay.wait_for_line(waiting, 10s, mark));
            leaver = raw();
            leaver->send_text(first_message("connect", key));
        }
        const auto matched = leaver->next();
        ASSERT_TRUE(matched);
        EXPECT_EQ(matched->payload, MATCHED);
        if (!c.agent_leaves) {
            EXPECT_EQ(stayer->receive(), text(MATCHED));
        }

        // What was sent before the Close still arrives, then the notice.
        const std::string last = R"({"type":"p2p_bye","n":)" + std::to_string(n) + "}";
        leaver->send(client_frame(Op::Text, last) + close_frame(1000));
        EXPECT_EQ(stayer->receive(), text(last));
        EXPECT_EQ(stayer->receive(), text(c.notice));
        const auto reply = leaver->next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->op, Op::Close);
        EXPECT_EQ(reply->close_code(), 1000);
        // The leaver still holds its socket open; the relay has cleaned up all the same.
        EXPECT_TRUE(relay.wait_for_line(std::string("cleanup done: store ") + c.cleanup_done));
    }
}

TEST_F(Closing, WaitingAgentsCloseFrameForgetsItsRegistration) {
    auto agent = raw();
    agent->send_text(first_message("register", "waiting-close"));
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token waiting-...)"));
    agent->send(close_frame(1001));
    ASSERT_TRUE(relay.wait_for_line("WS closed while waiting for peer"));

    auto app = ws();
    app->send_text(first_message("connect", "waiting-close"));
    EXPECT_EQ(app->receive(), text(R"({"type":"error","reason":"no agent for token waiting-..."})"));
    EXPECT_TRUE(agent->next());  // the relay's Close is there to read; the socket is still open
}

TEST_F(Closing, ReplacedAppsCloseFrameSkipsThePeerNotice) {
    auto agent = ws();
    agent->send_text(first_message("register", "replace-close"));
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token replace-...)"));
    auto first_app = raw();
    first_app->send_text(first_message("connect", "replace-close"));
    ASSERT_TRUE(first_app->next());  // matched
    EXPECT_EQ(agent->receive(), text(MATCHED));
    auto second_app = ws();
    second_app->send_text(first_message("connect", "replace-close"));
    EXPECT_EQ(second_app->receive(), text(MATCHED));
    const auto replaced = first_app->next();
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->payload, R"({"type":"session_replaced","reason":"another device connected"})");

    first_app->send(close_frame(1000));
    EXPECT_TRUE(relay.wait_for_line("was already replaced — skip peer notify"));
    EXPECT_EQ(agent->receive(), text(MATCHED));  // the second match notice, and no peer_gone after it
    EXPECT_FALSE(agent->receive(std::chrono::milliseconds(300)));
}

TEST_F(Closing, ProtocolErrorsAreReportedWhileTheClientStaysConnected) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint16_t code;
    };
    // A masked binary frame's header with a 64-bit length.
    const auto header64 = [](std::uint64_t len) {
        std::string out{'\x82', '\xFF'};
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
        return out.append(4, '\0');
    };
    const Case cases[] = {
        {"64-bit length with its top bit set", header64(0x8000000000000001ull), 1002},
        {"frame above 16 MiB", header64((16ull << 20) + 1), 1009},
        {"unmasked frame", client_frame(Op::Text, "hi", true, false), 1002},
        {"reserved opcode", client_frame(static_cast<Op>(3), "x"), 1002},
        {"RSV1 without an extension", client_frame(Op::Text, "x", true, true, 0x40), 1002},
        {"fragmented Ping", client_frame(Op::Ping, "x", false), 1002},
        {"continuation without a start", client_frame(Op::Continuation, "x"), 1002},
        {"invalid UTF-8 in a text frame", client_frame(Op::Text, "\xC3\x28"), 1007},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t seen = relay.lines().size();
        auto client = raw();
        client->send(c.bytes);
        const auto close = client->next();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->op, Op::Close);
        EXPECT_EQ(close->close_code(), c.code);
        // Reported now, although the client neither reads on nor closes.
        const auto line = relay.wait_for_line("WS read error from client ", 10s, seen);
        ASSERT_TRUE(line);
        EXPECT_NE(line->find("WARN  oskrel_relay::signaling]"), std::string::npos) << *line;
    }
}

TEST_F(Closing, ClientThatNeverEndsItsSideIsClosedAfterTheClosingHandshakeLimit) {
    auto client = raw(std::chrono::seconds(20));
    client->send(close_frame(1000));
    const auto reply = client->next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->close_code(), 1000);
    EXPECT_TRUE(client->sees_end_of_stream());  // the relay's FIN, right behind its Close
    // The client never closes and keeps sending: the relay drops the bytes
    // while it waits, then closes for good, and a send meets a reset.
    bool reset = false;
    for (int i = 0; i < 100 && !reset; ++i) {  // 20 s, four times the limit
        reset = !client->try_send("x");
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(reset);
}

// Real clients send their first message as soon as the upgrade completes.
// A reply that ends the connection must still reach them, rather than be
// destroyed by a reset for the unread message. The rate-limit reply, which
// may cross that first message, is followed by a Close 1013, so that a
// library reads the reply before it hears of the end.
TEST_F(Closing, EndingReplyReachesAClientThatAlreadySentMore) {
    struct Case {
        const char* name;
        std::string ip;
        int earlier_connections;
        std::string reply;
        std::optional<std::uint16_t> close_code;  // the Close after the reply; none: the stream just ends
        std::string close_reason;
    };
    const Case cases[] = {
        {"rate limited", "X-Real-IP: 203.0.113.77\r\n", 10, R"({"type":"error","reason":"rate limited, try again later"})",
         1013, "rate limited"},
        {"no agent", "X-Real-IP: 203.0.113.78\r\n", 0, R"({"type":"error","reason":"no agent for token nobody-h..."})",
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.earlier_connections; ++i) {
            // Answered means past the limiter: connections on different worker
            // threads could otherwise reach it out of order.
            RawWsClient earlier(port, c.ip);
            earlier.send_text(first_message("connect", "nobody-home"));
            ASSERT_TRUE(earlier.next());
        }
        RawWsClient client(port, c.ip);
        ASSERT_TRUE(client.upgraded());
        client.send(client_frame(Op::Text, first_message("connect", "nobody-home")) +
                    client_frame(Op::Text, R"({"type":"p2p_offer","sdp":"..."})"));
        // Time for a reset to overtake the reply, if the relay sent one.
        std::this_thread::sleep_for(200ms);
        const auto reply = client.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->op, Op::Text);
        EXPECT_EQ(reply->payload, c.reply);
        if (c.close_code) {
            const auto close = client.next();
            ASSERT_TRUE(close);
            EXPECT_EQ(close->op, Op::Close);
            EXPECT_EQ(close->close_code(), *c.close_code);
            EXPECT_EQ(close->payload.substr(2), c.close_reason);
        }
        EXPECT_TRUE(client.sees_end_of_stream());  // a FIN, not a reset
    }
}

}  // namespace
}  // namespace oskrel::test
