#include "session/key_prefix.hpp"

namespace oskrel::session {

std::string_view key_prefix(std::string_view key) noexcept {
    if (key.size() <= KEY_PREFIX_BYTES)
        return key;
    // A UTF-8 character spans at most four bytes, so its lead byte is at most
    // three back; stopping there also bounds the walk on malformed input.
    constexpr std::size_t max_back = 3;
    const auto is_continuation = [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    };
    std::size_t cut = KEY_PREFIX_BYTES;
    while (cut > KEY_PREFIX_BYTES - max_back && is_continuation(key[cut]))
        --cut;
    return key.substr(0, cut);
}

}  // namespace oskrel::session
