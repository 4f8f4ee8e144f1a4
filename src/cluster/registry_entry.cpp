#include "cluster/registry_entry.hpp"

#include "cluster/settings.hpp"

#include <fmt/format.h>

#include <charconv>

namespace oskrel::cluster {
namespace {

void append_side(std::string& out, const std::optional<Side>& side) {
    out += ';';
    if (side) fmt::format_to(std::back_inserter(out), "{},{:x},{}", side->node, side->epoch, side->connection);
}

template <class T>
bool parse_number(std::string_view text, T& value, int base) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

/** One side's field: empty for none; false when it is not a side. */
bool parse_side(std::string_view field, std::optional<Side>& side) {
    if (field.empty()) return true;
    const auto first = field.find(',');
    const auto second = first == std::string_view::npos ? first : field.find(',', first + 1);
    if (second == std::string_view::npos) return false;
    Side parsed;
    const std::string_view node = field.substr(0, first);
    if (!valid_node_name(node)) return false;
    parsed.node = node;
    if (!parse_number(field.substr(first + 1, second - first - 1), parsed.epoch, 16)) return false;
    if (!parse_number(field.substr(second + 1), parsed.connection, 10) || parsed.connection == 0) return false;
    side = std::move(parsed);
    return true;
}

/** Without sides on dead nodes; an App goes with a dead Agent, as it goes with a departed one. */
Entry live_part(const std::optional<Entry>& current, const Alive& alive) {
    Entry live;
    if (!current) return live;
    if (current->agent && alive(*current->agent)) {
        live.agent = current->agent;
        if (current->app && alive(*current->app)) live.app = current->app;
    }
    return live;
}

}  // namespace

std::string encode_entry(const Entry& entry) {
    std::string out = "1";
    append_side(out, entry.agent);
    append_side(out, entry.app);
    return out;
}

std::optional<Entry> decode_entry(std::string_view text) {
    if (!text.starts_with("1;")) return std::nullopt;
    text.remove_prefix(2);
    const auto split = text.find(';');
    if (split == std::string_view::npos) return std::nullopt;
    Entry entry;
    if (!parse_side(text.substr(0, split), entry.agent) || !parse_side(text.substr(split + 1), entry.app))
        return std::nullopt;
    if (entry.app && !entry.agent) return std::nullopt;
    return entry;
}

Transition transition(const std::optional<Entry>& current, Change change, const Side& me, const Alive& alive) {
    Transition t;
    t.live = live_part(current, alive);
    const bool stored_empty = !current || current->empty();
    // Writes only when the entry changes; dead sides are cleared by any write.
    auto write = [&](Entry next) {
        if (current && next == *current) return;
        t.write = true;
        if (next.empty()) {
            if (!stored_empty) t.next.reset();
            else t.write = false;
        } else {
            t.next = std::move(next);
        }
    };
    switch (change) {
        case Change::register_agent:
            write(Entry{me, t.live.app});
            break;
        case Change::connect_app:
            if (!t.live.agent) {
                t.no_agent = true;
                break;
            }
            write(Entry{t.live.agent, me});
            break;
        case Change::leave_agent:
            t.was_current = t.live.agent == me;
            if (t.was_current) write(Entry{});
            break;
        case Change::leave_app:
            t.was_current = t.live.app == me;
            if (t.was_current) write(Entry{t.live.agent, std::nullopt});
            break;
        case Change::drop_dead:
            write(t.live);
            break;
    }
    return t;
}

}  // namespace oskrel::cluster
