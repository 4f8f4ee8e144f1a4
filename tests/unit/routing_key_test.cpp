/*
 * Checks that two RoutingKeyIds are equal exactly when their keys are byte-equal, and that a
 * SessionStore pairs an App with an Agent under exactly that condition. One table of key pairs
 * drives both tests. The cases cover case, prefixes, embedded NULs, 4 MiB keys and multi-byte
 * characters. Each case also checks the id's prefix against key_prefix, and the refusal text when
 * the keys differ.
 */
#include "session/routing_key.hpp"

#include "base/logging.hpp"
#include "session/peer_queue.hpp"
#include "session/session_store.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oskrel::session {
namespace {

using namespace std::string_literals;

/** A key of `size` bytes, built afresh each call so equal keys never share storage. */
std::string long_key(std::size_t size, char last = 'z') {
    // Only the final byte varies, so two keys of equal size but different `last` share every byte
    // except the final one.
    std::string key(size, 'k');
    key.back() = last;
    return key;
}

struct PairCase {
    const char* name;
    std::string agent_key;
    std::string app_key;
    // Whether an App connecting with app_key should pair with the Agent registered under
    // agent_key.
    bool pairs;
};

std::vector<PairCase> pair_cases() {
    // 1 << 20 is 1048576, so 4 * MIB makes keys of 4194304 bytes.
    constexpr std::size_t MIB = 1 << 20;
    // The "s" literal suffix keeps embedded NULs; a plain literal converted to std::string would
    // stop at the first NUL.
    return {
        {"same short key", "room", "room", true},
        {"letter case differs", "room", "Room", false},
        {"prefix of the other", "room", "room-2", false},
        {"embedded NUL", "ro\0om"s, "ro\0om"s, true},
        {"NUL only in one", "room\0"s, "room", false},
        {"same prefix, last byte differs", "abcdefgh1", "abcdefgh2", false},
        {"same 4 MiB key", long_key(4 * MIB), long_key(4 * MIB), true},
        {"4 MiB keys differ in the last byte", long_key(4 * MIB, 'y'), long_key(4 * MIB, 'z'), false},
        {"4 MiB key and one byte more", long_key(4 * MIB), long_key(4 * MIB) + "z", false},
        {"multi-byte characters", "cl\u00e9-\u20ac", "cl\u00e9-\u20ac", true},
    };
}

TEST(RoutingKeyId, EqualExactlyWhenTheKeysAreByteEqual) {
    for (const PairCase& c : pair_cases()) {
        SCOPED_TRACE(c.name);
        const RoutingKeyId a(c.agent_key);
        const RoutingKeyId b(c.app_key);
        // Hashes are compared only for equal keys, since the test cannot rule out unequal keys
        // sharing a hash.
        EXPECT_EQ(a == b, c.pairs);
        if (c.pairs) {
            EXPECT_EQ(a.hash(), b.hash());
        }
        EXPECT_EQ(a.prefix(), key_prefix(c.agent_key));
        EXPECT_EQ(b.prefix(), key_prefix(c.app_key));
    }
}

TEST(RoutingKeyId, StorePairsAnAppWithAnAgentExactlyWhenTheirKeysAreEqual) {
    // Logging is switched off with a sink that drops every line; the "info" stderr logger is
    // reinstalled at the end.
    log::install(log::parse_filter("off").filter, false, [](std::string_view) {});
    boost::asio::io_context ctx;
    for (const PairCase& c : pair_cases()) {
        SCOPED_TRACE(c.name);
        // A fresh store per case, so no earlier registration can pair with this case's App.
        SessionStore store;
        auto [agent_tx, agent_rx] = create_peer_queue();
        auto [app_tx, app_rx] = create_peer_queue();
        const RoutingKeyId agent_key(c.agent_key);
        store.register_agent(agent_key, std::move(agent_tx));
        const RoutingKeyId app_key(c.app_key);
        const AppConnectResult app = store.connect_app(app_key, std::move(app_tx));
        ASSERT_EQ(app.has_value(), c.pairs);
        if (c.pairs) {
            // The relay path: each side finds the other by its own id alone.
            const auto to_app = store.peer_sender(agent_key, Role::Agent);
            const auto to_agent = store.peer_sender(app_key, Role::App);
            ASSERT_TRUE(to_app && to_agent);
            EXPECT_TRUE(try_send_to_peer(*to_app, PeerMessage::text("a")));
            EXPECT_TRUE(try_send_to_peer(*to_agent, PeerMessage::text("b")));
            EXPECT_EQ(app_rx.try_receive()->payload, "a");
            EXPECT_EQ(agent_rx.try_receive()->payload, "b");
        } else {
            // The refusal names the App's own key prefix followed by "...".
            EXPECT_EQ(app.error(), "no agent for token " + std::string(key_prefix(c.app_key)) + "...");
            // With the App refused, the Agent still has no App entry to send to.
            EXPECT_FALSE(store.peer_sender(agent_key, Role::Agent));
        }
    }
    log::install(log::parse_filter("info").filter, false);
}

}  // namespace
}  // namespace oskrel::session
