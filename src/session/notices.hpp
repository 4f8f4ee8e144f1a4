#pragma once
// The relay's own texts to a paired client, which every pairing layer
// sends the same way: into the client's queue, behind what it holds.

#include "session/role.hpp"

#include <string_view>

namespace oskrel::session {

inline constexpr std::string_view MATCHED_TEXT = R"({"type":"matched"})";
inline constexpr std::string_view SESSION_REPLACED_TEXT =
    R"({"type":"session_replaced","reason":"another device connected"})";
inline constexpr std::string_view PEER_GONE_TEXT = R"({"type":"peer_gone"})";
inline constexpr std::string_view AGENT_GONE_TEXT = R"({"type":"agent_gone"})";

/** What the other side is told when a side of role `leaving` goes. */
constexpr std::string_view departure_notice(Role leaving) noexcept {
    return leaving == Role::Agent ? AGENT_GONE_TEXT : PEER_GONE_TEXT;
}

}  // namespace oskrel::session
