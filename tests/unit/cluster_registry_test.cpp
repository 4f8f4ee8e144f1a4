// The cluster registry's entry: what each change makes of a stored entry
// under every mix of live, dead, replaced and absent sides, the text form
// other nodes read back, and the settings that name a node and reach NATS.

#include "cluster/registry_entry.hpp"
#include "cluster/settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskrel::cluster {
namespace {

/** A node instance: a node name and one start's epoch. */
using Instance = std::pair<std::string, std::uint64_t>;

const Instance HERE{"node-1", 0x1a};
const Instance THERE{"node-2", 0x2b};

// Connection ids repeat across nodes and across starts of one node, so
// that only the node and the epoch can tell some of these sides apart.
const Side AGENT_X{HERE.first, HERE.second, 7};
const Side AGENT_Y{THERE.first, THERE.second, 7};
const Side AGENT_X_BEFORE_RESTART{HERE.first, 0x0f, 7};
const Side AGENT_Z{"node-3", 0x3c, 9};
// drop_dead acts for no one side.
const Side NOBODY{};
const Side APP_P{THERE.first, THERE.second, 21};
const Side APP_Q{HERE.first, HERE.second, 22};
const Side APP_P_BEFORE_RESTART{THERE.first, 0x0e, 21};

/** Alive unless the side's node instance is one of `dead`. */
Alive alive_except(std::vector<Instance> dead) {
    return [dead = std::move(dead)](const Side& side) {
        return std::none_of(dead.begin(), dead.end(),
                            [&](const Instance& d) { return side.on(d.first, d.second); });
    };
}

/** An Agent waiting for its App. */
Entry alone(const Side& agent) { return Entry{agent, std::nullopt}; }

std::string describe(const std::optional<Entry>& entry) {
    return entry ? encode_entry(*entry) : "(none)";
}

TEST(RegistryTransition, EachChangeAgainstLiveDeadReplacedAndAbsentSides) {
    struct Case {
        const char* name;
        std::optional<Entry> stored;
        std::vector<Instance> dead = {};  // node instances not heard from
        Change change;
        Side me{};
        bool write = false;
        std::optional<Entry> next = std::nullopt;  // when written; nullopt: the entry is deleted
        Entry live;
        bool no_agent = false;
        bool was_current = false;
    };
    const Instance x_node{AGENT_X.node, AGENT_X.epoch};
    const Instance y_node{AGENT_Y.node, AGENT_Y.epoch};
    const Case cases[] = {
        // register_agent
        {.name = "a first Agent on a key with nothing stored",
         .stored = std::nullopt, .change = Change::register_agent, .me = AGENT_X,
         .write = true, .next = alone(AGENT_X), .live = {}},
        {.name = "a first Agent on an entry stored empty",
         .stored = Entry{}, .change = Change::register_agent, .me = AGENT_X,
         .write = true, .next = alone(AGENT_X), .live = {}},
        {.name = "a newer Agent keeps the key's App as its peer",
         .stored = Entry{AGENT_Y, APP_P}, .change = Change::register_agent, .me = AGENT_X,
         .write = true, .next = Entry{AGENT_X, APP_P}, .live = Entry{AGENT_Y, APP_P}},
        {.name = "an Agent registering again as itself changes nothing",
         .stored = Entry{AGENT_X, APP_P}, .change = Change::register_agent, .me = AGENT_X,
         .write = false, .live = Entry{AGENT_X, APP_P}},
        {.name = "an Agent after a dead one does not inherit the dead one's App",
         .stored = Entry{AGENT_Y, APP_Q}, .dead = {y_node}, .change = Change::register_agent, .me = AGENT_X,
         .write = true, .next = alone(AGENT_X), .live = {}},
        {.name = "a newer Agent's write clears a dead App",
         .stored = Entry{AGENT_X, APP_P}, .dead = {{APP_P.node, APP_P.epoch}}, .change = Change::register_agent,
         .me = AGENT_Z, .write = true, .next = alone(AGENT_Z), .live = alone(AGENT_X)},
        // connect_app
        {.name = "an App on a key with nothing stored",
         .stored = std::nullopt, .change = Change::connect_app, .me = APP_Q,
         .write = false, .live = {}, .no_agent = true},
        {.name = "an App on an entry stored empty",
         .stored = Entry{}, .change = Change::connect_app, .me = APP_Q,
         .write = false, .live = {}, .no_agent = true},
        {.name = "an App whose only Agent is dead is refused and the dead entry stays",
         .stored = Entry{AGENT_Y, APP_P}, .dead = {y_node}, .change = Change::connect_app, .me = APP_Q,
         .write = false, .live = {}, .no_agent = true},
        {.name = "an App joins a waiting Agent",
         .stored = alone(AGENT_X), .change = Change::connect_app, .me = APP_P,
         .write = true, .next = Entry{AGENT_X, APP_P}, .live = alone(AGENT_X)},
        {.name = "a newer App replaces the earlier one",
         .stored = Entry{AGENT_X, APP_P}, .change = Change::connect_app, .me = APP_Q,
         .write = true, .next = Entry{AGENT_X, APP_Q}, .live = Entry{AGENT_X, APP_P}},
        {.name = "an App connecting again as itself changes nothing",
         .stored = Entry{AGENT_X, APP_P}, .change = Change::connect_app, .me = APP_P,
         .write = false, .live = Entry{AGENT_X, APP_P}},
        {.name = "an App takes the place of a dead one",
         .stored = Entry{AGENT_X, APP_P}, .dead = {{APP_P.node, APP_P.epoch}}, .change = Change::connect_app,
         .me = APP_Q, .write = true, .next = Entry{AGENT_X, APP_Q}, .live = alone(AGENT_X)},
        // leave_agent
        {.name = "the Agent leaving takes its App with the entry",
         .stored = Entry{AGENT_X, APP_P}, .change = Change::leave_agent, .me = AGENT_X,
         .write = true, .next = std::nullopt, .live = Entry{AGENT_X, APP_P}, .was_current = true},
        {.name = "the Agent leaving while its App is dead",
         .stored = Entry{AGENT_X, APP_P}, .dead = {{APP_P.node, APP_P.epoch}}, .change = Change::leave_agent,
         .me = AGENT_X, .write = true, .next = std::nullopt, .live = alone(AGENT_X), .was_current = true},
        {.name = "a replaced Agent leaves its successor's entry alone",
         .stored = Entry{AGENT_Y, APP_P}, .change = Change::leave_agent, .me = AGENT_X,
         .write = false, .live = Entry{AGENT_Y, APP_P}},
        {.name = "an Agent from an earlier start with the same connection id is not the entry's",
         .stored = Entry{AGENT_X, APP_P}, .change = Change::leave_agent, .me = AGENT_X_BEFORE_RESTART,
         .write = false, .live = Entry{AGENT_X, APP_P}},
        {.name = "an Agent of the same connection id on another node is not the entry's",
         .stored = alone(AGENT_Y), .change = Change::leave_agent, .me = AGENT_X,
         .write = false, .live = alone(AGENT_Y)},
        {.name = "an Agent leaving a key with nothing stored",
         .stored = std::nullopt, .change = Change::leave_agent, .me = AGENT_X,
         .write = false, .live = {}},
        // leave_app
        {.name = "the App leaving leaves its Agent waiting",
         .stored = Entry{AGENT_X, APP_P}, .change = Change::leave_app, .me = APP_P,
         .write = true, .next = alone(AGENT_X), .live = Entry{AGENT_X, APP_P}, .was_current = true},
        {.name = "a replaced App leaves its successor in place",
         .stored = Entry{AGENT_X, APP_Q}, .change = Change::leave_app, .me = APP_P,
         .write = false, .live = Entry{AGENT_X, APP_Q}},
        {.name = "an App from an earlier start with the same connection id is not the entry's",
         .stored = Entry{AGENT_X, APP_P}, .change = Change::leave_app, .me = APP_P_BEFORE_RESTART,
         .write = false, .live = Entry{AGENT_X, APP_P}},
        {.name = "an App leaving an Agent that has none",
         .stored = alone(AGENT_X), .change = Change::leave_app, .me = APP_P,
         .write = false, .live = alone(AGENT_X)},
        {.name = "an App leaving a key with nothing stored",
         .stored = std::nullopt, .change = Change::leave_app, .me = APP_P,
         .write = false, .live = {}},
        // drop_dead
        {.name = "nothing dead, nothing written",
         .stored = Entry{AGENT_X, APP_P}, .change = Change::drop_dead, .me = NOBODY,
         .write = false, .live = Entry{AGENT_X, APP_P}},
        {.name = "a dead App goes, its Agent stays",
         .stored = Entry{AGENT_X, APP_P}, .dead = {{APP_P.node, APP_P.epoch}}, .change = Change::drop_dead,
         .me = NOBODY, .write = true, .next = alone(AGENT_X), .live = alone(AGENT_X)},
        {.name = "a dead Agent takes its live App with it",
         .stored = Entry{AGENT_Y, APP_Q}, .dead = {y_node}, .change = Change::drop_dead, .me = NOBODY,
         .write = true, .next = std::nullopt, .live = {}},
        {.name = "a dead waiting Agent",
         .stored = alone(AGENT_X), .dead = {x_node}, .change = Change::drop_dead, .me = NOBODY,
         .write = true, .next = std::nullopt, .live = {}},
        {.name = "only the dead instance of a restarted node",
         .stored = Entry{AGENT_X_BEFORE_RESTART, APP_P}, .dead = {{AGENT_X_BEFORE_RESTART.node, 0x0f}},
         .change = Change::drop_dead, .me = NOBODY, .write = true, .next = std::nullopt, .live = {}},
        {.name = "a live Agent on a node whose earlier start is dead",
         .stored = Entry{AGENT_X, APP_P}, .dead = {{AGENT_X_BEFORE_RESTART.node, 0x0f}},
         .change = Change::drop_dead, .me = NOBODY, .write = false, .live = Entry{AGENT_X, APP_P}},
        {.name = "nothing stored",
         .stored = std::nullopt, .change = Change::drop_dead, .me = NOBODY, .write = false, .live = {}},
        {.name = "an entry stored empty",
         .stored = Entry{}, .change = Change::drop_dead, .me = NOBODY, .write = false, .live = {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Transition t = transition(c.stored, c.change, c.me, alive_except(c.dead));
        ASSERT_EQ(t.write, c.write) << describe(t.next);
        if (c.write) {
            EXPECT_EQ(t.next, c.next) << describe(t.next) << " instead of " << describe(c.next);
        }
        EXPECT_EQ(t.live, c.live) << encode_entry(t.live);
        EXPECT_EQ(t.no_agent, c.no_agent);
        EXPECT_EQ(t.was_current, c.was_current);
    }
}

TEST(RegistryTransition, AWriteNeverKeepsADeadSideNorRestatesTheStoredEntry) {
    // Every change by every party over every stored shape and every set of
    // dead instances: what is written must be an entry other nodes can read.
    const std::vector<Side> sides = {AGENT_X, AGENT_Y, APP_P, APP_Q};
    std::vector<std::optional<Entry>> stored = {std::nullopt, Entry{}};
    for (const Side& agent : sides) {
        stored.push_back(alone(agent));
        for (const Side& app : sides)
            if (!(app == agent)) stored.push_back(Entry{agent, app});
    }
    const std::vector<std::vector<Instance>> deaths = {{}, {HERE}, {THERE}, {HERE, THERE}};
    const Change changes[] = {Change::register_agent, Change::connect_app, Change::leave_agent, Change::leave_app,
                              Change::drop_dead};
    for (const auto& entry : stored)
        for (const auto& dead : deaths)
            for (const Change change : changes)
                for (const Side& me : sides) {
                    std::string dead_names;
                    for (const Instance& d : dead) dead_names += " " + d.first;
                    SCOPED_TRACE(describe(entry) + " change " + std::to_string(static_cast<int>(change)) + " by " +
                                 encode_entry(alone(me)) + " dead:" + dead_names);
                    const Alive alive = alive_except(dead);
                    const Transition t = transition(entry, change, me, alive);
                    if (t.live.agent) {
                        EXPECT_TRUE(alive(*t.live.agent));
                    }
                    if (t.live.app) {
                        EXPECT_TRUE(t.live.agent && alive(*t.live.app));
                    }
                    if (!t.write) continue;
                    if (!t.next) {
                        EXPECT_TRUE(entry && !entry->empty()) << "a delete of nothing is not a write";
                        continue;
                    }
                    EXPECT_FALSE(t.next->empty()) << "an empty entry is written as a delete";
                    EXPECT_NE(t.next, entry);
                    // Only the side being written may be on an instance not heard from.
                    if (t.next->agent && !(change == Change::register_agent && *t.next->agent == me)) {
                        EXPECT_TRUE(alive(*t.next->agent));
                    }
                    if (t.next->app && !(change == Change::connect_app && *t.next->app == me)) {
                        EXPECT_TRUE(alive(*t.next->app));
                    }
                    EXPECT_EQ(decode_entry(encode_entry(*t.next)), t.next);
                }
}

TEST(RegistryEntryText, EntriesReadBackAsWritten) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    const std::string longest(32, 'Z');
    struct Case {
        Entry entry;
        const char* text;  // the form nodes of this version write and read
    };
    const Case cases[] = {
        {Entry{}, "1;;"},
        {alone(Side{"n", 0x1f, 7}), "1;n,1f,7;"},
        {Entry{Side{"node-a", 1, 2}, Side{"node_B", 0xabc, 3}}, "1;node-a,1,2;node_B,abc,3"},
        {Entry{Side{"a", MAX, MAX}, Side{"b", 0, 1}}, "1;a,ffffffffffffffff,18446744073709551615;b,0,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode_entry(c.entry), c.text);
        EXPECT_EQ(decode_entry(c.text), c.entry);
    }
    const Entry widest{Side{longest, MAX, MAX}, Side{longest, MAX - 1, MAX - 1}};
    EXPECT_EQ(decode_entry(encode_entry(widest)), widest) << encode_entry(widest);
}

TEST(RegistryEntryText, TextsThisVersionDidNotWriteAreRefused) {
    const std::string node33(33, 'n');
    const std::string node32(32, 'n');
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"version alone", "1"},
        {"one field", "1;"},
        {"another version", "2;;"},
        {"a version that starts with ours", "10;;"},
        {"a leading space", " 1;;"},
        {"an App without an Agent", "1;;app,1,2"},
        {"a side without its connection id", "1;node,1;"},
        {"a side that is a node alone", "1;node;"},
        {"a side without a node", "1;,1,2;"},
        {"a side without an epoch", "1;node,,2;"},
        {"a side without a connection id after the comma", "1;node,1,;"},
        {"a side with a fourth field", "1;node,1,2,3;"},
        {"a node name with a dot", "1;node.a,1,2;"},
        {"a node name with a space", "1;node a,1,2;"},
        {"a node name of 33 characters", "1;" + node33 + ",1,2;"},
        {"an App's node name of 33 characters", "1;" + node32 + ",1,2;" + node33 + ",1,3"},
        {"connection id 0", "1;node,1,0;"},
        {"an App's connection id 0", "1;node,1,2;app,1,0"},
        {"a connection id past 64 bits", "1;node,1,18446744073709551616;"},
        {"a negative connection id", "1;node,1,-2;"},
        {"an epoch not in hex", "1;node,xyz,2;"},
        {"an epoch with a 0x prefix", "1;node,0x1f,2;"},
        {"an epoch past 64 bits", "1;node,10000000000000000,2;"},
        {"a negative epoch", "1;node,-1,2;"},
        {"a third side", "1;node,1,2;app,1,3;"},
        {"junk after the App", "1;node,1,2;app,1,3x"},
        {"junk after an Agent alone", "1;node,1,2; "},
        {"a NUL in a node name", std::string("1;no\0de,1,2;", 12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_entry(c.text), std::nullopt) << describe(decode_entry(c.text));
    }
}

TEST(NodeName, OneTo32LettersDigitsUnderscoresAndHyphens) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"a", true},
        {"node-1_A", true},
        {"0", true},
        {std::string(32, 'x'), true},
        {std::string(33, 'x'), false},
        {"", false},
        {"node.1", false},
        {"node 1", false},
        {"node,1", false},
        {"node;1", false},
        {"node/1", false},
        {"n\xc3\xb6" "de", false},
        {std::string("ab\0c", 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_node_name(c.name), c.valid);
    }
}

TEST(NodeName, TheStoredEntryTakesExactlyTheNamesANodeMayHave) {
    // A node whose own name its peers refuse to read would pair nobody.
    for (int i = 0; i < 256; ++i) {
        const std::string name(1, static_cast<char>(i));
        SCOPED_TRACE(i);
        EXPECT_EQ(decode_entry("1;" + name + ",1,2;").has_value(), valid_node_name(name));
    }
}

TEST(NodeName, TheDefaultIsAValidNameEndingWithTheProcessId) {
    const std::string name = default_node_name();
    EXPECT_TRUE(valid_node_name(name)) << name;
    EXPECT_TRUE(name.ends_with(fmt::format("-{}", getpid()))) << name;
    EXPECT_GT(name.size(), std::to_string(getpid()).size() + 1) << "something names the host too";
}

TEST(RedactedUrl, CredentialsGoFromEveryServerAndTheRestStays) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"nats://user:password@host:4222", "nats://host:4222"},
        {"nats://s3cr3t-token@host:4222", "nats://host:4222"},
        {"tls://user:p@ss@w@host:4222", "tls://host:4222"},
        {"nats://host:4222", "nats://host:4222"},
        {"nats://a:one@h1:4222,nats://h2:4222,tls://two@h3:4222", "nats://h1:4222,nats://h2:4222,tls://h3:4222"},
        {"nats://h1:4222,nats://a:one@h2:4222", "nats://h1:4222,nats://h2:4222"},
        {"user:password@host:4222", "host:4222"},
        {"host:4222", "host:4222"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redacted_url(c.url), c.shown);
    }
}

}  // namespace
}  // namespace oskrel::cluster
