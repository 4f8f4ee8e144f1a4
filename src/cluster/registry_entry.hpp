#pragma once
// The cluster's registry of pairs: one entry per routing key (named by the
// key's digest, never the key), holding where the Agent and the App are
// connected, and the transitions every node applies to it. Pure: the KV
// round trips, retries and notices are the caller's.

#include "session/role.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace oskrel::cluster {

/** One connection somewhere in the cluster: its node, the node's epoch (one per start) and its id there. */
struct Side {
    std::string node;
    std::uint64_t epoch = 0;
    std::uint64_t connection = 0;

    bool operator==(const Side&) const = default;
    /** Whether the side is on node instance (`node`, `epoch`). */
    bool on(std::string_view other_node, std::uint64_t other_epoch) const noexcept {
        return epoch == other_epoch && node == other_node;
    }
};

/** A key's entry: an App only ever under an Agent. */
struct Entry {
    std::optional<Side> agent;
    std::optional<Side> app;

    bool operator==(const Entry&) const = default;
    bool empty() const noexcept { return !agent && !app; }
    const std::optional<Side>& side(session::Role role) const noexcept {
        return role == session::Role::Agent ? agent : app;
    }
};

/** The stored form: "1;<node>,<epoch hex>,<id>;<node>,<epoch hex>,<id>", an absent side empty. */
std::string encode_entry(const Entry& entry);
/** The entry in `text`, or nullopt when it is not one this version wrote. */
std::optional<Entry> decode_entry(std::string_view text);

/** Whether a node instance is alive: heard within the liveness limit, or this node itself. */
using Alive = std::function<bool(const Side&)>;

enum class Change : std::uint8_t {
    register_agent,  // `me` becomes the Agent; an earlier one is replaced and told nothing
    connect_app,     // `me` becomes the App, when the key has a live Agent; an earlier App is replaced
    leave_agent,     // `me` leaves as the Agent: the entry goes, App included, if it is still `me`'s
    leave_app,       // `me` leaves as the App: its side goes, if it is still `me`'s
    drop_dead,       // sides on dead nodes go (an Agent's with its App): `me` is unused
};

/** What a change makes of an entry: whether to write, and what the parties learn. */
struct Transition {
    /** Write `next` (nullopt: delete the entry); false: leave the stored entry as it is. */
    bool write = false;
    std::optional<Entry> next;
    /** The entry as the change saw it, dead sides counted absent. */
    Entry live;
    /** connect_app: refused, the key has no live Agent. */
    bool no_agent = false;
    /** leave_*: the leaving side was the entry's. */
    bool was_current = false;
};

/**
 * Applies `change` for `me` to the stored entry `current` (nullopt: none
 * stored). Sides for which `alive` is false count as absent and are
 * removed by any write.
 */
Transition transition(const std::optional<Entry>& current, Change change, const Side& me, const Alive& alive);

}  // namespace oskrel::cluster
