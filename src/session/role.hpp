#pragma once
// Which side of a pair a connection is.

#include <cstdint>
#include <string_view>

namespace oskrel::session {

/** Which side of a pair a connection is; fixed by its first message ("register" or "connect"). */
enum class Role : std::uint8_t { Agent, App };

/** The other side. */
constexpr Role other(Role role) noexcept { return role == Role::Agent ? Role::App : Role::Agent; }

/** "Agent" or "App", the words the log lines use. */
constexpr std::string_view role_name(Role role) noexcept { return role == Role::Agent ? "Agent" : "App"; }

}  // namespace oskrel::session
