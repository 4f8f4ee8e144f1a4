// Fuzzes the decoding of messages between relay nodes and the joining of
// their fragments. The input is a run of messages, each after a two-byte
// little-endian length (the last one takes what is left), fed in order as
// one link's; the same bytes are also read as one NATS message of batched
// messages. Invariants: a message that decodes encodes back to the same
// bytes; a refusal's outcome writes back as its body; a reassembly holds
// in the budget exactly what it holds, never more than a queue's limit,
// completes a message of the kind it was sent as, and gives every byte
// back when it goes.

#include "base/metrics.hpp"
#include "cluster/inbox.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace oskrel;
using cluster::InboxKind;
using Step = cluster::Reassembly::Step;

namespace {

constexpr std::uint64_t PER_QUEUE_BYTES = 256;
// Below a queue's limit, so that both refusals can happen to one reassembly.
constexpr std::uint64_t TOTAL_BYTES = 192;

void check_round_trip(std::string_view bytes, const cluster::InboxMessage& message) {
    std::string encoded;
    cluster::encode_inbox_header(message.header, encoded);
    if (encoded.size() != cluster::inbox_header_size(message.header.origin_node.size())) std::abort();
    encoded += message.body;
    if (encoded != bytes) std::abort();
    if (message.header.kind == InboxKind::refused &&
        cluster::refused_body(cluster::refused_outcome(message.body)) != message.body)
        std::abort();
}

void feed(cluster::Reassembly& joining, const Gauge& queued, const cluster::InboxMessage& message) {
    const Step step = joining.feed(message.header, message.body);
    if (queued.get() != joining.held() || joining.held() > PER_QUEUE_BYTES) std::abort();
    if (step.kind == Step::Kind::complete) {
        const auto expected = message.header.kind == InboxKind::binary ? session::PeerMessage::Kind::Binary
                                                                        : session::PeerMessage::Kind::Text;
        if (step.message.kind != expected || !step.message.payload.ends_with(message.body)) std::abort();
    }
}

}  // namespace

/** The same bytes read as one NATS message of batched messages: framing them again gives back what was read. */
void check_batch(std::string_view payload) {
    cluster::BatchReader reader(payload);
    std::string again;
    while (const auto message = reader.next()) {
        const std::size_t at = cluster::begin_batched(again);
        again += *message;
        cluster::end_batched(again, at);
        (void)cluster::decode_inbox(*message);
    }
    if (payload.substr(0, again.size()) != again) std::abort();
    if (!reader.malformed() && again.size() != payload.size()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_batch(input);
    Gauge queued;
    {
        cluster::Reassembly joining(session::QueueBudget{
            .per_queue_bytes = PER_QUEUE_BYTES, .total_bytes = TOTAL_BYTES, .queued = &queued});
        while (input.size() >= 2) {
            const std::size_t length =
                static_cast<std::uint8_t>(input[0]) | static_cast<std::size_t>(static_cast<std::uint8_t>(input[1])) << 8;
            input.remove_prefix(2);
            const std::string_view bytes = input.substr(0, std::min(length, input.size()));
            input.remove_prefix(bytes.size());

            // A copy of exactly the message's size, so that a read past it is one ASan sees.
            const std::vector<char> exact(bytes.begin(), bytes.end());
            const auto message = cluster::decode_inbox({exact.data(), exact.size()});
            if (!message) continue;
            check_round_trip(bytes, *message);
            if (message->header.kind == InboxKind::text || message->header.kind == InboxKind::binary)
                feed(joining, queued, *message);
        }
    }
    if (queued.get() != 0) std::abort();
    return 0;
}
