#pragma once
// What one relay node sends another's inbox: frames for a connection there,
// the relay's own notices, registry changes, refusals of frames, and the
// word that a node leaves. A fixed binary header, then the body; decoding
// trusts nothing, since any client of the NATS server can publish.

#include "cluster/settings.hpp"
#include "session/peer_queue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oskrel::cluster {

/** The header's layout version; a message of another is dropped and counted. */
inline constexpr std::uint8_t INBOX_VERSION = 1;

enum class InboxKind : std::uint8_t {
    text = 1,     // a relayed text (or a fragment of one) for connection `target`
    binary = 2,   // a relayed binary (or a fragment of one)
    notice = 3,   // one of the relay's own texts (`matched`, `peer_gone`, ...) for `target`
    update = 4,   // the registry entry of a key changed: body is the key digest and the entry
    refused = 5,  // the target node's queue refused a frame from connection `target`: body is the outcome
    bye = 6,      // the origin node leaves the cluster; its pairs end
};

struct InboxHeader {
    InboxKind kind = InboxKind::text;
    /** A text or binary fragment that more fragments of the same message follow. */
    bool more = false;
    std::string_view origin_node;
    std::uint64_t origin_epoch = 0;
    std::uint64_t target_epoch = 0;
    /** The link's message number, from 1 per (origin epoch, target epoch); a gap ends the link's pairs. */
    std::uint64_t sequence = 0;
    /** The connection the message is for (refused: the pushing connection); 0 for the node. */
    std::uint64_t target = 0;
    /** The connection a frame comes from, which a refusal names back. */
    std::uint64_t source = 0;
    /** The registry revision the origin's view of the key was at. */
    std::uint64_t revision = 0;
};

/** A decoded message; `body` points into the bytes decoded. */
struct InboxMessage {
    InboxHeader header;
    std::string_view body;
};

/** The header's size for an origin node name of `node_size` bytes. */
std::size_t inbox_header_size(std::size_t node_size) noexcept;
/**
 * Appends the encoded header to `out`; the body follows it directly. The
 * origin node's name is this node's own, checked when it started.
 */
void encode_inbox_header(const InboxHeader& header, std::string& out);
/**
 * The message in `bytes`, or nullopt when it is malformed: another version,
 * an unknown kind, a node name that is empty, too long or not of
 * `[A-Za-z0-9_-]`, a fragment flag on a kind that has none, a body that
 * does not fit its kind (update: 32 digest bytes and an entry; refused: one
 * known outcome byte; bye: empty), or fewer bytes than the header.
 */
std::optional<InboxMessage> decode_inbox(std::string_view bytes) noexcept;

/** A refusal's body: the push's outcome (never `taken`). */
std::string refused_body(session::Pushed::Outcome outcome);
/** The outcome a valid refusal carries; `closed` for any other body. */
session::Pushed::Outcome refused_outcome(std::string_view body) noexcept;

/**
 * One NATS message carries one or more inbox messages, each after its
 * length (u32, little-endian): when messages for a node wait together, one
 * publish takes them all, which costs the relay and the server far less
 * than one each. `BATCH_PREFIX` bytes per message.
 */
inline constexpr std::size_t BATCH_PREFIX = 4;
/** Starts a message in `batch`; returns where, for `end_batched`. */
std::size_t begin_batched(std::string& batch);
/** Writes the length of the message that `begin_batched` started at `at`. */
void end_batched(std::string& batch, std::size_t at);

/** Reads the messages of one NATS message in order. */
class BatchReader {
public:
    explicit BatchReader(std::string_view payload) noexcept : rest_(payload) {}
    /** The next message; nullopt at the end, or at a length that runs past the end (then `malformed()`). */
    std::optional<std::string_view> next() noexcept;
    bool malformed() const noexcept { return malformed_; }

private:
    std::string_view rest_;
    bool malformed_ = false;
};

/**
 * Joins the fragments of large relayed messages from one origin link. A
 * message's fragments arrive one after another on their link (the sender
 * enqueues them together), so one message at most is in progress. What it
 * holds counts in the queue budget as it arrives, so that joining cannot
 * take more memory than queueing could.
 */
class Reassembly {
public:
    explicit Reassembly(session::QueueBudget budget) noexcept : budget_(budget) {}
    ~Reassembly();
    Reassembly(const Reassembly&) = delete;
    Reassembly& operator=(const Reassembly&) = delete;

    struct Step {
        enum class Kind : std::uint8_t {
            partial,    // held; more to come
            complete,   // `message` is whole (its bytes no longer held here)
            refused,    // the message passed the budget or a queue's limit: dropped, `why` says which
            skipped,    // a further fragment of a message refused or malformed: dropped
            malformed,  // a fragment that does not continue the message in progress: both dropped, whole
        };
        Kind kind;
        session::PeerMessage message{};
        session::Pushed::Outcome why = session::Pushed::Outcome::taken;
    };

    /** Takes one text or binary message or fragment of it (`header.kind` is text or binary). */
    Step feed(const InboxHeader& header, std::string_view body);

    /** Bytes of an unfinished message held now. */
    std::uint64_t held() const noexcept { return partial_.size(); }

private:
    void drop() noexcept;

    session::QueueBudget budget_;
    std::string partial_;
    bool in_progress_ = false;
    bool skipping_ = false;
    InboxKind kind_ = InboxKind::text;
    std::uint64_t target_ = 0;
    std::uint64_t source_ = 0;
};

}  // namespace oskrel::cluster
