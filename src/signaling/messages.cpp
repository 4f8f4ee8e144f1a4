#include "signaling/messages.hpp"

#include "base/escape.hpp"
#include "base/logging.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace oskrel::signaling {

namespace {

namespace json = boost::json;

/** The top-level members the relay reads; `other` is every other name. */
enum class Member : std::uint8_t { type, matchmaking_id, token, other };

constexpr std::array<std::string_view, 3> MEMBER_NAMES{"type", "matchmaking_id", "token"};

constexpr std::size_t index_of(Member member) noexcept {
    return static_cast<std::size_t>(member);
}

std::string_view to_std(json::string_view s) noexcept {
    return {s.data(), s.size()};
}

/**
 * Recognises a key that may arrive in several pieces without copying it:
 * each piece narrows the set of member names the key can still be.
 */
class KeyMatcher {
public:
    void feed(std::string_view piece) noexcept {
        for (std::size_t i = 0; i < MEMBER_NAMES.size(); ++i) {
            const std::string_view name = MEMBER_NAMES[i];
            if ((candidates_ & (1u << i)) != 0 &&
                (seen_ + piece.size() > name.size() || name.substr(seen_, piece.size()) != piece))
                candidates_ &= ~(1u << i);
        }
        seen_ += piece.size();
    }

    /** The member the fed pieces spell; the matcher is then ready for the next key. */
    Member finish() noexcept {
        Member found = Member::other;
        for (std::size_t i = 0; i < MEMBER_NAMES.size(); ++i)
            if ((candidates_ & (1u << i)) != 0 && MEMBER_NAMES[i].size() == seen_)
                found = static_cast<Member>(i);
        candidates_ = ALL;
        seen_ = 0;
        return found;
    }

private:
    static constexpr unsigned ALL = (1u << MEMBER_NAMES.size()) - 1;
    unsigned candidates_ = ALL;
    std::size_t seen_ = 0;
};

/**
 * Keeps the string values of all three members, decoded and whole. Used for
 * first messages, where copying the key is needed anyway.
 */
struct WholeValues {
    std::array<std::optional<std::string>, MEMBER_NAMES.size()> values;

    // A repeated member replaces the earlier one, even with a non-string value.
    void begin_member(Member member) { values[index_of(member)].reset(); }

    void append(Member member, std::string_view piece) {
        auto& value = values[index_of(member)];
        if (!value)
            value.emplace();
        value->append(piece);
    }

    const std::optional<std::string>& operator[](Member member) const {
        return values[index_of(member)];
    }
};

/**
 * Keeps only what the relay decision needs of "type": whether it is a
 * string, its length, and its first bytes. Fixed size, so it never allocates.
 */
struct TypeHead {
    static constexpr std::size_t HEAD_BYTES = P2P_TYPE_PREFIX.size();

    std::array<char, HEAD_BYTES> head{};
    std::size_t size = 0;
    bool is_string = false;

    void begin_member(Member member) noexcept {
        if (member == Member::type) {
            is_string = false;
            size = 0;
        }
    }

    void append(Member member, std::string_view piece) noexcept {
        if (member != Member::type)
            return;
        is_string = true;
        if (size < HEAD_BYTES) {
            const std::size_t n = std::min(piece.size(), HEAD_BYTES - size);
            std::copy_n(piece.data(), n, head.data() + size);
        }
        size += piece.size();
    }

    std::string_view stored() const noexcept {
        return {head.data(), std::min(size, HEAD_BYTES)};
    }
};

/**
 * SAX handler that follows only the top-level object's members and hands
 * the string values of the three relevant members to `Capture`. Everything
 * else is validated by the parser and otherwise ignored.
 */
template <class Capture>
class MemberHandler {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    Capture capture;

    bool root_is_object() const noexcept { return root_is_object_; }

    bool on_document_begin(json::error_code&) noexcept { return true; }
    bool on_document_end(json::error_code&) noexcept { return true; }

    bool on_object_begin(json::error_code&) noexcept {
        if (depth_ == 0)
            root_is_object_ = true;
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) noexcept {
        --depth_;
        return true;
    }
    bool on_array_begin(json::error_code&) noexcept {
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) noexcept {
        --depth_;
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) noexcept {
        if (in_root_object())
            keys_.feed(to_std(s));
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (in_root_object()) {
            keys_.feed(to_std(s));
            member_ = keys_.finish();
            if (member_ != Member::other)
                capture.begin_member(member_);
        }
        return true;
    }

    // At depth 1 of an object root, a string can only be a member's value.
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (in_root_object() && member_ != Member::other)
            capture.append(member_, to_std(s));
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (in_root_object() && member_ != Member::other)
            capture.append(member_, to_std(s));
        return true;
    }

    bool on_number_part(json::string_view, json::error_code&) noexcept { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) noexcept { return true; }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) noexcept { return true; }
    bool on_double(double, json::string_view, json::error_code&) noexcept { return true; }
    bool on_bool(bool, json::error_code&) noexcept { return true; }
    bool on_null(json::error_code&) noexcept { return true; }
    bool on_comment_part(json::string_view, json::error_code&) noexcept { return true; }
    bool on_comment(json::string_view, json::error_code&) noexcept { return true; }

private:
    bool in_root_object() const noexcept { return root_is_object_ && depth_ == 1; }

    std::size_t depth_ = 0;
    bool root_is_object_ = false;
    Member member_ = Member::other;
    KeyMatcher keys_;
};

/**
 * Parses `text` as one complete JSON document and, when it is valid and an
 * object, fills `out` with what `Capture` keeps of its members.
 */
template <class Capture>
bool parse_members(std::string_view text, Capture& out) {
    json::parse_options options;
    options.max_depth = JSON_MAX_DEPTH;
    json::basic_parser<MemberHandler<Capture>> parser(options);
    json::error_code ec;
    // With more=false the parser consumes trailing white space itself and stops
    // short, without an error, at any other trailing byte; hence the size check.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done() || !parser.handler().root_is_object())
        return false;
    out = std::move(parser.handler().capture);
    return true;
}

std::optional<RoutingKey> routing_key_of(const WholeValues& values) {
    if (const auto& id = values[Member::matchmaking_id])
        return RoutingKey{*id, KeySource::MatchmakingId};
    if (const auto& token = values[Member::token])
        return RoutingKey{*token, KeySource::Token};
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_message_type(std::string_view text) {
    WholeValues values;
    if (!parse_members(text, values))
        return std::nullopt;
    return values[Member::type];
}

std::optional<RoutingKey> parse_routing_key(std::string_view text) {
    WholeValues values;
    if (!parse_members(text, values))
        return std::nullopt;
    return routing_key_of(values);
}

std::optional<Handshake> classify_handshake(std::string_view text, PeerName peer,
                                            const std::function<bool()>& may_warn) {
    using log::Target;

    // One parse serves both the type and the key; the checks keep their order.
    WholeValues values;
    if (!parse_members(text, values))
        return std::nullopt;
    const auto& type = values[Member::type];
    if (!type)
        return std::nullopt;
    auto key = routing_key_of(values);
    if (!key)
        return std::nullopt;
    const auto warn = [&] { return log::enabled(log::Level::warn, Target::signaling) && (!may_warn || may_warn()); };
    if (key->key.empty()) {
        if (warn()) LOG_WARN(Target::signaling, "Empty routing key in handshake from {}", peer);
        return std::nullopt;
    }

    Role role;
    if (*type == REGISTER_TYPE) {
        role = Role::Agent;
    } else if (*type == CONNECT_TYPE) {
        role = Role::App;
    } else {
        if (warn()) LOG_WARN(Target::signaling, "Expected register/connect from {}, got '{}'", peer, ClientText{*type});
        return std::nullopt;
    }

    if (key->source == KeySource::MatchmakingId)
        LOG_INFO(Target::signaling, "{} handshake from {} (matchmaking routing key)",
                 role_name(role), peer);
    else
        LOG_INFO(Target::signaling, "{} handshake from {}, token {}...", role_name(role), peer,
                 ClientText{key_prefix(key->key)});
    return Handshake{role, std::move(key->key)};
}

RelayKind classify_relay_text(std::string_view text) noexcept {
    TypeHead type;
    if (!parse_members(text, type) || !type.is_string)
        return RelayKind::Dropped;
    return type.stored().starts_with(P2P_TYPE_PREFIX) ? RelayKind::P2pSignal : RelayKind::Dropped;
}

std::string error_reply(std::string_view reason) {
    constexpr std::string_view head = R"({"type":"error","reason":")";
    constexpr std::string_view tail = R"("})";
    constexpr std::string_view hex = "0123456789abcdef";

    std::string out;
    out.reserve(head.size() + reason.size() + tail.size());
    out += head;
    for (const char c : reason) {
        switch (c) {
        case '\\': out += R"(\\)"; break;
        case '"': out += R"(\")"; break;
        case '\b': out += R"(\b)"; break;
        case '\f': out += R"(\f)"; break;
        case '\n': out += R"(\n)"; break;
        case '\r': out += R"(\r)"; break;
        case '\t': out += R"(\t)"; break;
        default: {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20) {
                out += R"(\u00)";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
        }
    }
    out += tail;
    return out;
}

bool is_match_signal(std::string_view text) noexcept {
    return text.find(MATCH_SIGNAL) != std::string_view::npos;
}

}  // namespace oskrel::signaling
