#pragma once

#include <cstddef>
#include <string_view>

namespace oskrel::session {

/** Keys appear in logs, error reasons and metrics only through this many leading bytes. */
inline constexpr std::size_t KEY_PREFIX_BYTES = 8;

/**
 * The part of a routing key that logs and error reasons show: the first
 * `KEY_PREFIX_BYTES` bytes, or the whole key when it is not longer. When
 * that cut would split a UTF-8 character, the prefix ends before that
 * character instead, so a valid key always gives a valid prefix. Never fails.
 */
std::string_view key_prefix(std::string_view key) noexcept;

}  // namespace oskrel::session
