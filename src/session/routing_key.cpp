/*
 * Reduces a routing key to its SHA-256 digest plus a copy of its prefix, and hashes ids by the
 * digest's first bytes.
 */
#include "session/routing_key.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace oskrel::session {

// The digest array must match OpenSSL's SHA-256 output length, since `SHA256` writes exactly that
// many bytes into it.
static_assert(ROUTING_KEY_DIGEST_BYTES == SHA256_DIGEST_LENGTH);

RoutingKeyId::RoutingKeyId(std::string_view key) noexcept {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest_.data());
    const std::string_view prefix = key_prefix(key);
    std::copy(prefix.begin(), prefix.end(), prefix_.begin());
    prefix_size_ = static_cast<std::uint8_t>(prefix.size());
}

// The hash is the digest's leading `sizeof(std::size_t)` bytes, copied as they are.
std::size_t RoutingKeyId::hash() const noexcept { return DigestHash{}(digest_); }

}  // namespace oskrel::session
