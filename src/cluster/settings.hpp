#pragma once
// What turns cluster mode on and names this node in it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oskrel::cluster {

/** The NATS name of the registry bucket every node of a cluster shares. */
inline constexpr std::string_view BUCKET = "oskrel-relay-pairs";

struct ClusterSettings {
    std::string nats_url;  // may carry credentials: never logged as it is, see `redacted_url`
    std::string node;
    int replicas = 1;
};

/** Node names are at most this long. */
inline constexpr std::size_t MAX_NODE_NAME = 32;

/** Whether `node` may name a node: 1 to MAX_NODE_NAME of `[A-Za-z0-9_-]`; the one rule for every name read. */
bool valid_node_name(std::string_view node) noexcept;

/** A node name from the host name and the process id, cut to what a name may hold. */
std::string default_node_name();

/**
 * `url` without its credentials: "nats://user:secret@host:4222" shows as
 * "nats://host:4222", a token the same. Each comma-separated server alike.
 */
std::string redacted_url(std::string_view url);

/** A random epoch, never 0: each start of a node (and each rejoin) is a node instance of its own. */
std::uint64_t random_epoch();

}  // namespace oskrel::cluster
