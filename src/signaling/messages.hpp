#pragma once
// The signaling protocol's texts: classification of what clients send and
// the control messages the relay sends. Pure functions, no I/O; every function
// here may be called from any thread at the same time.

#include "session/key_prefix.hpp"
#include "session/role.hpp"
#include "signaling/client_ip.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace oskrel::signaling {

using session::Role;
using session::role_name;

/** Which member a routing key was taken from; only the log wording depends on it. */
enum class KeySource { MatchmakingId, Token };

/** A routing key as found in a message, possibly empty, and its source. */
struct RoutingKey {
    std::string key;
    KeySource source;
    bool operator==(const RoutingKey&) const = default;
};

/** A valid first message: the connection's role and its non-empty routing key. */
struct Handshake {
    Role role;
    std::string key;
    bool operator==(const Handshake&) const = default;
};

/** What the relay does with a text frame from a paired client. */
enum class RelayKind { Dropped, P2pSignal };

/** Nesting deeper than this makes a text invalid JSON for the relay. */
inline constexpr std::size_t JSON_MAX_DEPTH = 128;

inline constexpr std::string_view REGISTER_TYPE = "register";
inline constexpr std::string_view CONNECT_TYPE = "connect";
inline constexpr std::string_view PING_TYPE = "ping";
inline constexpr std::string_view P2P_TYPE_PREFIX = "p2p_";
/** A waiting Agent treats any queued text containing this as its match signal. */
inline constexpr std::string_view MATCH_SIGNAL = "matched";

/** The reason of the reply to a client refused by the rate limiter. */
inline constexpr std::string_view RATE_LIMITED_REASON = "rate limited, try again later";

/**
 * The string value of the top-level member "type" when `text` is, as a
 * whole, valid JSON whose value is an object; nothing otherwise (invalid
 * JSON, trailing bytes other than JSON white space, nesting deeper than
 * `JSON_MAX_DEPTH`, no "type", or a "type" that is not a string). When a
 * member occurs more than once the last occurrence counts. Escapes are
 * decoded.
 */
std::optional<std::string> parse_message_type(std::string_view text);

/**
 * The routing key of a message under the same JSON rules as
 * `parse_message_type`: "matchmaking_id" when it is a string, else "token"
 * when it is a string, else nothing. An empty string is returned as it is.
 */
std::optional<RoutingKey> parse_routing_key(std::string_view text);

/**
 * Classifies a connection's first text frame. Fails silently when the text
 * has no string "type" or no routing key; logs a warning (target signaling)
 * naming `peer` and fails when the key is empty or the type is neither
 * "register" nor "connect"; on success logs the handshake line at info.
 * `peer` names the connection as the log does. The warnings
 * are written only when `may_warn` (if given) agrees: a client triggers
 * them at will.
 */
std::optional<Handshake> classify_handshake(std::string_view text, PeerName peer,
                                            const std::function<bool()>& may_warn = nullptr);

/**
 * Classifies a text frame of a paired client: `P2pSignal` when its "type"
 * (read as `parse_message_type` does) begins with "p2p_", else `Dropped`.
 * Allocates nothing, so it is cheap on the relay path.
 */
RelayKind classify_relay_text(std::string_view text) noexcept;

/**
 * {"type":"error","reason":"..."} with `reason` escaped: backslash, double
 * quote and control characters below U+0020; every other byte is copied, so
 * the result is valid JSON whenever `reason` is valid UTF-8.
 */
std::string error_reply(std::string_view reason);

/** Whether a text queued for a waiting Agent is its match signal (contains "matched"). */
bool is_match_signal(std::string_view text) noexcept;

/** Routing keys are shown in logs and replies only through their prefix. */
using session::key_prefix;

}  // namespace oskrel::signaling
