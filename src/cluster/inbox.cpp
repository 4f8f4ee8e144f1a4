/*
 * Encodes and decodes the messages relay nodes put in one another's inboxes, and frames several of
 * them into one NATS message. A header is written field by field, each u64 little-endian.
 * decode_inbox reads the fields back at the same offsets and rejects anything out of rule before a
 * body is handed on. Reassembly joins a text or binary message that arrives as fragments, charging
 * what it holds to the queue budget and giving those bytes back when the message is whole or
 * dropped. begin_batched and end_batched put a length before each message, and BatchReader walks
 * those lengths.
 */
#include "cluster/inbox.hpp"

#include "session/routing_key.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace oskrel::cluster {
namespace {

using Outcome = session::Pushed::Outcome;

/** Version, kind, flags and the node name's length, then six u64 fields. */
constexpr std::size_t FIXED_BYTES = 4 + 6 * 8;
// The only flag bit defined; decode_inbox rejects a header with any other bit set.
constexpr std::uint8_t FLAG_MORE = 0x01;

std::uint64_t little_endian(std::uint64_t value) noexcept {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(value);
    return value;
}

void put_u64(std::string& out, std::uint64_t value) {
    value = little_endian(value);
    char bytes[8];
    std::memcpy(bytes, &value, sizeof bytes);
    out.append(bytes, sizeof bytes);
}

/** The caller has checked that eight bytes are there; they need not be aligned. */
std::uint64_t get_u64(const char* at) noexcept {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return little_endian(value);
}

// Only relayed frames may be split; decode_inbox rejects the more flag on a notice, update,
// refusal or bye, so those must arrive whole.
bool fragmentable(InboxKind kind) noexcept { return kind == InboxKind::text || kind == InboxKind::binary; }

session::PeerMessage::Kind message_kind(InboxKind kind) noexcept {
    return kind == InboxKind::binary ? session::PeerMessage::Kind::Binary : session::PeerMessage::Kind::Text;
}

constexpr std::uint8_t byte(Outcome outcome) noexcept { return static_cast<std::uint8_t>(outcome); }
constexpr std::uint8_t byte(InboxKind kind) noexcept { return static_cast<std::uint8_t>(kind); }

// Only the three outcomes that refuse a push may travel in a refused message; taken, or any other
// byte, makes the body malformed.
bool refusal(std::uint8_t value) noexcept {
    return value == byte(Outcome::queue_full) || value == byte(Outcome::budget_full) ||
           value == byte(Outcome::closed);
}

bool body_fits(InboxKind kind, std::string_view body) noexcept {
    switch (kind) {
        case InboxKind::text:
        case InboxKind::binary:
            return true;
        case InboxKind::notice:
            return !body.empty();
        case InboxKind::update:
            // A digest alone would name a key without saying what became of it.
            return body.size() > session::ROUTING_KEY_DIGEST_BYTES;
        case InboxKind::refused:
            return body.size() == 1 && refusal(static_cast<std::uint8_t>(body[0]));
        case InboxKind::bye:
            return body.empty();
    }
    return false;
}

}  // namespace

// With a 5-byte node name the header is 52 + 5 = 57 bytes, and the body starts at byte 57.
std::size_t inbox_header_size(std::size_t node_size) noexcept { return FIXED_BYTES + node_size; }

void encode_inbox_header(const InboxHeader& header, std::string& out) {
    out.reserve(out.size() + inbox_header_size(header.origin_node.size()));
    out += static_cast<char>(INBOX_VERSION);
    out += static_cast<char>(byte(header.kind));
    out += static_cast<char>(header.more ? FLAG_MORE : 0);
    out += static_cast<char>(header.origin_node.size());
    put_u64(out, header.origin_epoch);
    put_u64(out, header.target_epoch);
    put_u64(out, header.sequence);
    put_u64(out, header.target);
    put_u64(out, header.source);
    put_u64(out, header.revision);
    out += header.origin_node;
}

std::optional<InboxMessage> decode_inbox(std::string_view bytes) noexcept {
    if (bytes.size() < FIXED_BYTES) return std::nullopt;
    const char* const at = bytes.data();
    if (static_cast<std::uint8_t>(at[0]) != INBOX_VERSION) return std::nullopt;
    const auto kind = static_cast<std::uint8_t>(at[1]);
    // Kinds are numbered 1 to 6 without a gap, so this one range check rejects every unknown kind,
    // 0 included.
    if (kind < byte(InboxKind::text) || kind > byte(InboxKind::bye)) return std::nullopt;
    InboxMessage message;
    message.header.kind = static_cast<InboxKind>(kind);
    const auto flags = static_cast<std::uint8_t>(at[2]);
    // Unknown flags are refused rather than ignored, so that a later version can give them a meaning.
    if ((flags & ~FLAG_MORE) != 0) return std::nullopt;
    message.header.more = (flags & FLAG_MORE) != 0;
    if (message.header.more && !fragmentable(message.header.kind)) return std::nullopt;

    const std::size_t node_size = static_cast<std::uint8_t>(at[3]);
    if (node_size == 0 || node_size > MAX_NODE_NAME || bytes.size() < inbox_header_size(node_size))
        return std::nullopt;
    const std::string_view node = bytes.substr(FIXED_BYTES, node_size);
    if (!valid_node_name(node)) return std::nullopt;
    message.header.origin_node = node;

    message.header.origin_epoch = get_u64(at + 4);
    message.header.target_epoch = get_u64(at + 12);
    message.header.sequence = get_u64(at + 20);
    message.header.target = get_u64(at + 28);
    message.header.source = get_u64(at + 36);
    message.header.revision = get_u64(at + 44);

    // The body is whatever follows the name and may be empty; it stays a view into bytes, so bytes
    // must outlive the message.
    message.body = bytes.substr(inbox_header_size(node_size));
    if (!body_fits(message.header.kind, message.body)) return std::nullopt;
    return message;
}

std::string refused_body(Outcome outcome) { return std::string(1, static_cast<char>(byte(outcome))); }

Outcome refused_outcome(std::string_view body) noexcept {
    // Only a decoded refusal comes here; anything else reads as the receiver
    // gone, the one refusal that blames no limit.
    if (body.size() != 1 || !refusal(static_cast<std::uint8_t>(body[0]))) return Outcome::closed;
    return static_cast<Outcome>(body[0]);
}

Reassembly::~Reassembly() { drop(); }

Reassembly::Step Reassembly::feed(const InboxHeader& header, std::string_view body) {
    // A fragment continues the message in progress only when its kind, target and source all match
    // those of that message's first fragment.
    const bool continues = header.kind == kind_ && header.target == target_ && header.source == source_;
    if ((in_progress_ || skipping_) && !continues) {
        drop();
        in_progress_ = false;
        // The newcomer is dropped whole: a later fragment of it must not
        // pass for the start of a message of its own.
        skipping_ = header.more;
        // Remembering the newcomer lets its later fragments match continues and be skipped.
        // Example: A's first fragment is held, then a fragment of B with more set arrives; both
        // are dropped, and each later fragment of B is skipped until one arrives without more.
        kind_ = header.kind;
        target_ = header.target;
        source_ = header.source;
        return {Step::Kind::malformed};
    }
    if (skipping_) {
        skipping_ = header.more;
        return {Step::Kind::skipped};
    }
    if (!in_progress_ && !header.more) {
        // The common case: whole in one message, and never held here.
        return {Step::Kind::complete, {message_kind(header.kind), std::string(body)}};
    }
    if (!in_progress_) {
        in_progress_ = true;
        kind_ = header.kind;
        target_ = header.target;
        source_ = header.source;
    }

    Outcome why = Outcome::taken;
    const std::uint64_t held_before = partial_.size();
    // Written as a subtraction so the sum cannot overflow; held_before never exceeds
    // per_queue_bytes, since every held byte passed this check. Example: with a limit of 1000 and
    // 900 held, a 200-byte fragment gives 200 > 100, so queue_full.
    if (body.size() > budget_.per_queue_bytes - held_before) {
        why = Outcome::queue_full;
    } else if (!budget_.take(body.size(), held_before + body.size())) {
        if (budget_.refusals) budget_.refusals->inc();
        why = Outcome::budget_full;
    }
    // A refused message is dropped whole; when more fragments follow, skipping drops them too.
    if (why != Outcome::taken) {
        drop();
        in_progress_ = false;
        skipping_ = header.more;
        return {Step::Kind::refused, {}, why};
    }

    partial_.append(body);
    if (header.more) return {Step::Kind::partial};
    in_progress_ = false;
    // The caller pushes the message into a queue, which takes its bytes again.
    budget_.give(partial_.size());
    return {Step::Kind::complete, {message_kind(kind_), std::exchange(partial_, {})}};
}

void Reassembly::drop() noexcept {
    budget_.give(partial_.size());
    // Swapped out rather than cleared: a large message's buffer is not kept for the next.
    std::string().swap(partial_);
}

std::size_t begin_batched(std::string& batch) {
    const std::size_t at = batch.size();
    // Reserves the four length bytes as zeros, to be overwritten once the message's size is known.
    batch.append(BATCH_PREFIX, '\0');
    return at;
}

void end_batched(std::string& batch, std::size_t at) {
    // The length counts the message only, not its prefix: at = 0 and a 60-byte message make the
    // batch 64 bytes, and 64 - 0 - 4 = 60.
    const auto size = static_cast<std::uint32_t>(batch.size() - at - BATCH_PREFIX);
    const std::uint32_t le = std::endian::native == std::endian::big ? __builtin_bswap32(size) : size;
    std::memcpy(batch.data() + at, &le, sizeof le);
}

std::optional<std::string_view> BatchReader::next() noexcept {
    if (rest_.empty() || malformed_) return std::nullopt;
    std::uint32_t size = 0;
    if (rest_.size() < BATCH_PREFIX) {
        malformed_ = true;
        return std::nullopt;
    }
    std::memcpy(&size, rest_.data(), sizeof size);
    if constexpr (std::endian::native == std::endian::big) size = __builtin_bswap32(size);
    rest_.remove_prefix(BATCH_PREFIX);
    // A length that runs past the payload stops the reader instead of yielding a cut message, and
    // every later call returns nullopt; a zero length yields an empty view.
    if (size > rest_.size()) {
        malformed_ = true;
        return std::nullopt;
    }
    const std::string_view message = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return message;
}

}  // namespace oskrel::cluster
