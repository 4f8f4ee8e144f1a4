#pragma once
// What a connection and the store remember of a routing key once the first
// message has been read.

#include "session/key_prefix.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace oskrel::session {

/** Size of the digest that stands for a key. */
inline constexpr std::size_t ROUTING_KEY_DIGEST_BYTES = 32;
using RoutingKeyDigest = std::array<unsigned char, ROUTING_KEY_DIGEST_BYTES>;

/** A digest's hash: the digest is already uniform, so a slice of it serves as it is. */
struct DigestHash {
    std::size_t operator()(const RoutingKeyDigest& digest) const noexcept {
        std::size_t h;
        std::memcpy(&h, digest.data(), sizeof h);
        return h;
    }
};

/**
 * A routing key reduced to its SHA-256 digest and its key prefix. A key of
 * any length costs the same to keep, to look up and to compare, so a client
 * that registers a huge key neither makes the relay hold it nor makes every
 * relayed frame pay for its length. Two ids are equal exactly when their
 * keys are byte-equal (finding two keys with one SHA-256 digest is out of
 * anyone's reach). A plain value: copy it freely, from any thread.
 */
class RoutingKeyId {
public:
    /** Digests `key` once; the key itself is not kept. */
    explicit RoutingKeyId(std::string_view key) noexcept;

    /** `key_prefix` of the key, as logs, the listing and error reasons show it. */
    std::string_view prefix() const noexcept { return {prefix_.data(), prefix_size_}; }

    /** A slice of the digest; already uniform, so hash maps can use it as it is. */
    std::size_t hash() const noexcept;

    /** The key's SHA-256 digest: what may name the key outside the process. */
    const RoutingKeyDigest& digest() const noexcept { return digest_; }

    bool operator==(const RoutingKeyId& other) const noexcept { return digest_ == other.digest_; }

private:
    RoutingKeyDigest digest_;
    std::array<char, KEY_PREFIX_BYTES> prefix_{};
    std::uint8_t prefix_size_ = 0;
};

/** Hash-map hasher for `RoutingKeyId`. */
struct RoutingKeyIdHash {
    std::size_t operator()(const RoutingKeyId& id) const noexcept { return id.hash(); }
};

}  // namespace oskrel::session
