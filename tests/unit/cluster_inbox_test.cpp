// The inbox codec against its fixed layout and every way a message from the
// network can be malformed, and the joining of fragments under the queue
// budget.

#include "cluster/inbox.hpp"

#include "base/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskrel::cluster {
namespace {

using namespace std::string_literals;
using session::PeerMessage;
using session::QueueBudget;
using Outcome = session::Pushed::Outcome;
using StepKind = Reassembly::Step::Kind;

const std::string DIGEST(32, '\xd1');
const std::string ENTRY = "1;node-a,1f,7;";

/** Every field distinct and wide, so that a swapped or shortened field shows. */
InboxHeader header_of(InboxKind kind, bool more = false) {
    return InboxHeader{.kind = kind,
                       .more = more,
                       .origin_node = "node-A_1",
                       .origin_epoch = 0x0102030405060708,
                       .target_epoch = 0xf0e0d0c0b0a09080,
                       .sequence = 3,
                       .target = 0x1111111122222222,
                       .source = 42,
                       .revision = 0x8000000000000001};
}

std::string encode(const InboxHeader& header, std::string_view body) {
    std::string out;
    encode_inbox_header(header, out);
    out += body;
    return out;
}

/** A valid body for each kind. */
std::string body_of(InboxKind kind) {
    switch (kind) {
        case InboxKind::text:
            return R"({"type":"offer"})";
        case InboxKind::binary:
            return "\0\xff\x01"s;
        case InboxKind::notice:
            return R"({"type":"matched"})";
        case InboxKind::update:
            return DIGEST + ENTRY;
        case InboxKind::refused:
            return refused_body(Outcome::queue_full);
        case InboxKind::bye:
            return "";
    }
    return "";
}

constexpr InboxKind ALL_KINDS[] = {InboxKind::text,   InboxKind::binary,  InboxKind::notice,
                                   InboxKind::update, InboxKind::refused, InboxKind::bye};

TEST(InboxCodec, LayoutIsFixedAndLittleEndian) {
    InboxHeader header{.kind = InboxKind::binary,
                       .more = true,
                       .origin_node = "n1",
                       .origin_epoch = 0x0102030405060708,
                       .target_epoch = 2,
                       .sequence = 0x0100,
                       .target = 4,
                       .source = 5,
                       .revision = 0xff00000000000000};
    const std::string expected = "\x01\x02\x01\x02"s                  // version, kind, more, name length
                                 "\x08\x07\x06\x05\x04\x03\x02\x01"s  // origin epoch
                                 "\x02\0\0\0\0\0\0\0"s                // target epoch
                                 "\0\x01\0\0\0\0\0\0"s                // sequence
                                 "\x04\0\0\0\0\0\0\0"s                // target
                                 "\x05\0\0\0\0\0\0\0"s                // source
                                 "\0\0\0\0\0\0\0\xff"s                // revision
                                 "n1"s;
    EXPECT_EQ(inbox_header_size(2), 54u);
    std::string out = "before";
    encode_inbox_header(header, out);
    EXPECT_EQ(out, "before" + expected);
}

TEST(InboxCodec, EveryKindRoundTrips) {
    for (const InboxKind kind : ALL_KINDS) {
        for (const bool more : {false, true}) {
            if (more && kind != InboxKind::text && kind != InboxKind::binary) continue;
            for (const std::string_view node : {"x", "AZaz09_-0123456789abcdefghijklmn"}) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << " more " << more << " node "
                                                << node);
                InboxHeader header = header_of(kind, more);
                header.origin_node = node;
                const std::string body = body_of(kind);
                const std::string bytes = encode(header, body);
                ASSERT_EQ(bytes.size(), inbox_header_size(node.size()) + body.size());

                const auto decoded = decode_inbox(bytes);
                ASSERT_TRUE(decoded);
                const InboxHeader& got = decoded->header;
                EXPECT_EQ(got.kind, kind);
                EXPECT_EQ(got.more, more);
                EXPECT_EQ(got.origin_node, node);
                EXPECT_EQ(got.origin_epoch, header.origin_epoch);
                EXPECT_EQ(got.target_epoch, header.target_epoch);
                EXPECT_EQ(got.sequence, header.sequence);
                EXPECT_EQ(got.target, header.target);
                EXPECT_EQ(got.source, header.source);
                EXPECT_EQ(got.revision, header.revision);
                EXPECT_EQ(decoded->body, body);
                // Views into the bytes decoded, not copies.
                EXPECT_EQ(got.origin_node.data(), bytes.data() + inbox_header_size(0));
                EXPECT_EQ(decoded->body.data(), bytes.data() + inbox_header_size(node.size()));
            }
        }
    }
}

TEST(InboxCodec, RefusalsCarryTheirOutcome) {
    for (const Outcome outcome : {Outcome::queue_full, Outcome::budget_full, Outcome::closed}) {
        SCOPED_TRACE(static_cast<int>(outcome));
        const std::string bytes = encode(header_of(InboxKind::refused), refused_body(outcome));
        const auto decoded = decode_inbox(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->body.size(), 1u);
        EXPECT_EQ(refused_outcome(decoded->body), outcome);
    }
}

TEST(InboxCodec, MalformedMessagesAreRefused) {
    struct Case {
        const char* name;
        InboxKind kind;
        std::function<void(std::string&)> mutate;
    };
    const std::size_t name_at = inbox_header_size(0);
    const std::size_t body_at = inbox_header_size(header_of(InboxKind::text).origin_node.size());
    auto set = [](std::size_t at, char value) { return [=](std::string& b) { b[at] = value; }; };
    auto with_body = [=](std::string body) {
        return [=](std::string& b) { b.replace(body_at, std::string::npos, body); };
    };
    const Case cases[] = {
        {"version 0", InboxKind::text, set(0, 0)},
        {"version 2", InboxKind::text, set(0, 2)},
        {"kind 0", InboxKind::text, set(1, 0)},
        {"kind 7", InboxKind::bye, set(1, 7)},
        {"kind 255", InboxKind::text, set(1, '\xff')},
        {"unknown flag", InboxKind::text, set(2, 0x02)},
        {"unknown flag beside more", InboxKind::binary, set(2, '\x81')},
        {"more on a notice", InboxKind::notice, set(2, 1)},
        {"more on an update", InboxKind::update, set(2, 1)},
        {"more on a refusal", InboxKind::refused, set(2, 1)},
        {"more on a bye", InboxKind::bye, set(2, 1)},
        // The name's bytes would pass for a text's body.
        {"empty node name", InboxKind::text, set(3, 0)},
        {"node name of 33", InboxKind::text,
         [](std::string& b) {
             b[3] = 33;
             b.insert(inbox_header_size(0), 25, 'n');
         }},
        {"node name length past the end", InboxKind::bye, set(3, 9)},
        {"dot in node name", InboxKind::text, set(name_at, '.')},
        {"space in node name", InboxKind::text, set(name_at + 7, ' ')},
        {"NUL in node name", InboxKind::text, set(name_at + 3, '\0')},
        {"non-ASCII in node name", InboxKind::text, set(name_at, '\xc3')},
        {"update of a digest alone", InboxKind::update, with_body(DIGEST)},
        {"update shorter than a digest", InboxKind::update, with_body(DIGEST.substr(1))},
        {"update without a body", InboxKind::update, with_body("")},
        {"refusal without a body", InboxKind::refused, with_body("")},
        {"refusal of two bytes", InboxKind::refused, with_body(refused_body(Outcome::closed) + '\0')},
        {"refusal of a push taken", InboxKind::refused, with_body(refused_body(Outcome::taken))},
        {"refusal of an unknown outcome", InboxKind::refused, with_body("\x04")},
        {"bye with a body", InboxKind::bye, with_body("x")},
        {"empty notice", InboxKind::notice, with_body("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = encode(header_of(c.kind), body_of(c.kind));
        ASSERT_TRUE(decode_inbox(bytes));
        c.mutate(bytes);
        EXPECT_FALSE(decode_inbox(bytes));
    }
}

TEST(InboxCodec, EveryTruncationIsRefusedUpToTheKindsShortestBody) {
    // The shortest body each kind's valid message may be cut to.
    struct Case {
        InboxKind kind;
        std::size_t shortest_body;
    };
    const Case cases[] = {
        {InboxKind::text, 0},
        {InboxKind::binary, 0},
        {InboxKind::notice, 1},
        {InboxKind::update, 33},
        {InboxKind::refused, 1},
        {InboxKind::bye, 0},
    };
    for (const Case& c : cases) {
        const std::string whole = encode(header_of(c.kind), body_of(c.kind));
        const std::size_t body_at = inbox_header_size(header_of(c.kind).origin_node.size());
        const std::size_t shortest = body_at + c.shortest_body;
        for (std::size_t size = 0; size < whole.size(); ++size) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << " size " << size);
            // A buffer of exactly the prefix, so that a read past it is one a sanitizer sees.
            const auto prefix = std::make_unique<char[]>(size);
            std::copy_n(whole.data(), size, prefix.get());
            const auto decoded = decode_inbox({prefix.get(), size});
            EXPECT_EQ(decoded.has_value(), size >= shortest);
            if (decoded) {
                EXPECT_EQ(decoded->body, std::string_view(whole).substr(body_at, size - body_at));
            }
        }
    }
}

InboxHeader fragment(InboxKind kind, bool more, std::uint64_t target = 9, std::uint64_t source = 4) {
    InboxHeader header = header_of(kind, more);
    header.target = target;
    header.source = source;
    return header;
}

TEST(InboxReassembly, JoinsFragmentsByteForByteHoldingThemInTheBudget) {
    Gauge queued;
    const QueueBudget budget{.per_queue_bytes = 100, .total_bytes = 100, .queued = &queued};
    Reassembly joining(budget);
    const std::string parts[] = {"a\0b"s, "\xff\xfe"s, "end"s};

    auto step = joining.feed(fragment(InboxKind::binary, true), parts[0]);
    EXPECT_EQ(step.kind, StepKind::partial);
    EXPECT_EQ(queued.get(), 3u);
    step = joining.feed(fragment(InboxKind::binary, true), parts[1]);
    EXPECT_EQ(step.kind, StepKind::partial);
    EXPECT_EQ(queued.get(), 5u);
    EXPECT_EQ(joining.held(), 5u);
    step = joining.feed(fragment(InboxKind::binary, false), parts[2]);
    ASSERT_EQ(step.kind, StepKind::complete);
    EXPECT_EQ(step.message.kind, PeerMessage::Kind::Binary);
    EXPECT_EQ(step.message.payload, parts[0] + parts[1] + parts[2]);
    EXPECT_EQ(queued.get(), 0u);
    EXPECT_EQ(joining.held(), 0u);

    // The next message starts afresh, and keeps its kind.
    EXPECT_EQ(joining.feed(fragment(InboxKind::text, true), "{").kind, StepKind::partial);
    step = joining.feed(fragment(InboxKind::text, false), "}");
    ASSERT_EQ(step.kind, StepKind::complete);
    EXPECT_EQ(step.message.kind, PeerMessage::Kind::Text);
    EXPECT_EQ(step.message.payload, "{}");
    EXPECT_EQ(queued.get(), 0u);
}

TEST(InboxReassembly, AMessageInOnePieceTakesNothingFromTheBudget) {
    Gauge queued;
    const QueueBudget budget{.per_queue_bytes = 10, .total_bytes = 10, .queued = &queued};
    ASSERT_TRUE(budget.take(10, 10));
    Reassembly joining(budget);
    // Past both limits: only the queue it is pushed into decides.
    const std::string payload(64, 't');
    const auto step = joining.feed(fragment(InboxKind::text, false), payload);
    ASSERT_EQ(step.kind, StepKind::complete);
    EXPECT_EQ(step.message.kind, PeerMessage::Kind::Text);
    EXPECT_EQ(step.message.payload, payload);
    EXPECT_EQ(queued.get(), 10u);
}

TEST(InboxReassembly, ABudgetRefusalDropsTheMessageAndSkipsItsRest) {
    Gauge queued;
    Counter refusals;
    const QueueBudget budget{.per_queue_bytes = 100, .total_bytes = 10, .queued = &queued, .refusals = &refusals};
    Reassembly joining(budget);
    ASSERT_EQ(joining.feed(fragment(InboxKind::text, true), "123456").kind, StepKind::partial);
    const auto refused = joining.feed(fragment(InboxKind::text, true), "78901");
    EXPECT_EQ(refused.kind, StepKind::refused);
    EXPECT_EQ(refused.why, Outcome::budget_full);
    EXPECT_EQ(refusals.get(), 1u);
    EXPECT_EQ(queued.get(), 0u);
    EXPECT_EQ(joining.held(), 0u);

    EXPECT_EQ(joining.feed(fragment(InboxKind::text, true), "2").kind, StepKind::skipped);
    EXPECT_EQ(joining.feed(fragment(InboxKind::text, false), "3").kind, StepKind::skipped);
    EXPECT_EQ(queued.get(), 0u);

    // The same connection's next message is its own again.
    ASSERT_EQ(joining.feed(fragment(InboxKind::text, true), "abcd").kind, StepKind::partial);
    const auto next = joining.feed(fragment(InboxKind::text, false), "efghij");
    ASSERT_EQ(next.kind, StepKind::complete);
    EXPECT_EQ(next.message.payload, "abcdefghij");
    EXPECT_EQ(queued.get(), 0u);
    EXPECT_EQ(refusals.get(), 1u);
}

TEST(InboxReassembly, AMessagePastAQueuesLimitIsRefusedWhateverTheBudget) {
    struct Case {
        const char* name;
        std::vector<std::string> parts;  // all but the last with more
        std::optional<std::size_t> refused_at;
    };
    const Case cases[] = {
        {"exactly the limit", {"12345", "678"}, std::nullopt},
        {"one byte past in the last fragment", {"12345", "678", "9"}, 2},
        {"past in a middle fragment", {"1234", "56789", "0"}, 1},
        {"past in the first fragment", {"123456789", "0"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gauge queued;
        Counter refusals;
        const QueueBudget budget{.per_queue_bytes = 8, .queued = &queued, .refusals = &refusals};
        Reassembly joining(budget);
        std::string whole;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const bool last = i + 1 == c.parts.size();
            const auto step = joining.feed(fragment(InboxKind::binary, !last), c.parts[i]);
            whole += c.parts[i];
            if (c.refused_at && i == *c.refused_at) {
                EXPECT_EQ(step.kind, StepKind::refused);
                EXPECT_EQ(step.why, Outcome::queue_full);
                EXPECT_EQ(queued.get(), 0u);
            } else if (c.refused_at && i > *c.refused_at) {
                EXPECT_EQ(step.kind, StepKind::skipped);
            } else if (!last) {
                EXPECT_EQ(step.kind, StepKind::partial);
                EXPECT_EQ(queued.get(), whole.size());
            } else {
                ASSERT_EQ(step.kind, StepKind::complete);
                EXPECT_EQ(step.message.payload, whole);
            }
        }
        EXPECT_EQ(queued.get(), 0u);
        // No one queue could take it: not the shared budget's refusal.
        EXPECT_EQ(refusals.get(), 0u);
    }
}

TEST(InboxReassembly, AFragmentOfAnotherMessageDropsBoth) {
    struct Case {
        const char* name;
        InboxHeader other;
    };
    const Case cases[] = {
        {"another kind", fragment(InboxKind::binary, true)},
        {"another target", fragment(InboxKind::text, true, 10)},
        {"another source", fragment(InboxKind::text, true, 9, 5)},
    };
    for (const Case& c : cases) {
        for (const bool other_more : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (other_more ? ", itself split" : ", whole"));
            Gauge queued;
            Reassembly joining(QueueBudget{.queued = &queued});
            ASSERT_EQ(joining.feed(fragment(InboxKind::text, true), "first").kind, StepKind::partial);
            ASSERT_EQ(queued.get(), 5u);

            InboxHeader other = c.other;
            other.more = other_more;
            EXPECT_EQ(joining.feed(other, "second").kind, StepKind::malformed);
            EXPECT_EQ(queued.get(), 0u);
            EXPECT_EQ(joining.held(), 0u);
            // The rest of the interloper must not pass for a message of its own.
            if (other_more) {
                other.more = false;
                EXPECT_EQ(joining.feed(other, "tail").kind, StepKind::skipped);
            }

            ASSERT_EQ(joining.feed(fragment(InboxKind::text, true), "new ").kind, StepKind::partial);
            const auto step = joining.feed(fragment(InboxKind::text, false), "start");
            ASSERT_EQ(step.kind, StepKind::complete);
            EXPECT_EQ(step.message.payload, "new start");
            EXPECT_EQ(queued.get(), 0u);
        }
    }
}

TEST(InboxReassembly, AFragmentOfAnotherMessageWhileSkippingIsMalformed) {
    Gauge queued;
    Reassembly joining(QueueBudget{.per_queue_bytes = 4, .queued = &queued});
    ASSERT_EQ(joining.feed(fragment(InboxKind::text, true), "12345").kind, StepKind::refused);
    EXPECT_EQ(joining.feed(fragment(InboxKind::text, false, 9, 7), "x").kind, StepKind::malformed);
    EXPECT_EQ(joining.held(), 0u);
    EXPECT_EQ(queued.get(), 0u);
}

TEST(InboxReassembly, GivesBackWhatItHoldsWhenItGoes) {
    Gauge queued;
    const QueueBudget budget{.queued = &queued};
    {
        Reassembly joining(budget);
        ASSERT_EQ(joining.feed(fragment(InboxKind::binary, true), "unfinished").kind, StepKind::partial);
        ASSERT_EQ(joining.feed(fragment(InboxKind::binary, true), "!").kind, StepKind::partial);
        EXPECT_EQ(queued.get(), 11u);
    }
    EXPECT_EQ(queued.get(), 0u);
}

}  // namespace
}  // namespace oskrel::cluster
