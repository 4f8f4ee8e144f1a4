/*
 * Reads a running relay from outside: HTTP GETs on its health port for the metrics page and the
 * connection listing, and the kernel's /proc files for socket queues, descriptors and memory.
 * number_after is the one parser behind the page samples, the listing counts and the status lines.
 * read_gauges combines two health_get answers into RelayGauges, and wait_settled polls it together
 * with open_descriptors until the relay reads idle; steady_descriptors gives a count to wait for,
 * and describe renders the result for messages.
 */
#include "support/relay_probe.hpp"

#include "support/relay_process.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace oskrel::test {
namespace {

// Takes the first occurrence of label, skips spaces and tabs after it and parses the leading
// decimal digits: "VmRSS:\t  1234 kB" with label "VmRSS:" gives 1234. A missing label, or a minus
// sign or letter where the digits should start, gives nullopt.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view label) {
    const auto at = text.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + label.size());
    while (rest.starts_with(' ') || rest.starts_with('\t')) rest.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc{} || end == rest.data()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> health_get(std::uint16_t health_port, std::string_view path) {
    TcpClient client(health_port);
    // One request without a Connection header, read until the relay ends the socket; a failed
    // connect or send gives nullopt.
    if (!client.connected() || !client.try_send(fmt::format("GET {} HTTP/1.1\r\nHost: relay\r\n\r\n", path)))
        return std::nullopt;
    const std::string response = client.read_to_end();
    const auto head_end = response.find("\r\n\r\n");
    const auto length = number_after(response, "Content-Length:");
    // The body must be exactly Content-Length bytes, so a cut-off or padded answer gives nullopt
    // rather than a partial page.
    if (head_end == std::string::npos || !length || response.size() - head_end - 4 != *length) return std::nullopt;
    return response.substr(head_end + 4);
}

std::optional<std::uint64_t> metric_sample(std::string_view page, std::string_view name) {
    // The newline before and the space after match only an unlabelled sample line:
    // "\nrelay_queued_bytes 0" matches, while a labelled sample or a longer name with the same
    // start does not. A sample on the page's very first line has no newline before it and is not
    // found.
    return number_after(page, fmt::format("\n{} ", name));
}

std::optional<RelayGauges> read_gauges(std::uint16_t health_port) {
    // Two separate requests, so the page and the listing can come from different moments;
    // wait_settled repeats until both read idle together.
    const auto page = health_get(health_port, "/metrics");
    const auto listing = health_get(health_port, "/debug/connections");
    if (!page || !listing) return std::nullopt;
    const auto open = metric_sample(*page, "relay_open_connections");
    const auto agents = metric_sample(*page, "relay_active_agents");
    const auto apps = metric_sample(*page, "relay_active_apps");
    const auto queued = metric_sample(*page, "relay_queued_bytes");
    const auto listed_agents = number_after(*listing, "Active agents:");
    const auto listed_apps = number_after(*listing, "Active apps:");
    if (!open || !agents || !apps || !queued || !listed_agents || !listed_apps) return std::nullopt;
    return RelayGauges{*open, *agents, *apps, *queued, *listed_agents, *listed_apps};
}

std::optional<std::uint64_t> unread_bytes(std::uint16_t port) {
    const auto hex = [](std::string_view text, std::uint64_t& value) {
        return std::from_chars(text.data(), text.data() + text.size(), value, 16).ec == std::errc{};
    };
    // "ADDRESS:PORT" in hex, and "TX:RX" queue sizes in hex.
    const auto port_of = [&](std::string_view endpoint) {
        std::uint64_t value = 0;
        // The port is after the last colon, so the longer addresses of tcp6 parse as well; an
        // entry that does not parse gives port 0.
        const auto colon = endpoint.rfind(':');
        return colon != std::string_view::npos && hex(endpoint.substr(colon + 1), value) ? value : 0;
    };
    std::uint64_t unread = 0;
    bool read_any = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // A table that cannot be opened is skipped; only when neither opens is the total unknown.
        if (!std::getline(in, line)) continue;  // the header
        read_any = true;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (state != "01") continue;  // established
            const auto colon = queues.find(':');
            std::uint64_t tx = 0, rx = 0;
            // A malformed queues field makes the whole total unknown rather than low.
            if (colon == std::string::npos || !hex(std::string_view(queues).substr(0, colon), tx) ||
                !hex(std::string_view(queues).substr(colon + 1), rx))
                return std::nullopt;
            // Both ends of a loopback connection appear in the table: the server's socket (local
            // port matches) adds its receive queue, the client's socket (remote port matches) adds
            // what it has sent and not yet delivered. A client that sent 10 bytes of which the
            // server read 4 adds 6.
            if (port_of(local) == port) unread += rx;
            if (port_of(remote) == port) unread += tx;
        }
    }
    if (!read_any) return std::nullopt;
    return unread;
}

std::optional<std::size_t> open_descriptors(pid_t pid) {
    DIR* dir = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
    if (dir == nullptr) return std::nullopt;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

// Two passes: first the inode column of every TCP socket in LISTEN state in this namespace's
// tables, then the process's descriptor links of the form "socket:[inode]" matched against that
// set.
std::optional<std::size_t> listening_sockets(pid_t pid) {
    // Inodes of the sockets in LISTEN state (0A), from the namespace's tables.
    std::set<std::string> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A") listening.insert(inode);
        }
    }
    const std::string dir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) return std::nullopt;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const ssize_t n = ::readlink(fmt::format("{}/{}", dir, entry->d_name).c_str(), target, sizeof target);
        // readlink adds no terminator, so the view takes exactly n bytes; a failed read gives an
        // empty view that matches nothing.
        const std::string_view link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        // substr(8, size - 9) strips "socket:[" and "]": "socket:[4242]" gives "4242".
        if (link.starts_with("socket:[") && link.ends_with("]") &&
            listening.contains(std::string(link.substr(8, link.size() - 9))))
            ++count;
    }
    ::closedir(fds);
    return count;
}

std::optional<std::uint64_t> status_kib(pid_t pid, std::string_view field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    const std::string label = fmt::format("{}:", field);
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(label)) return number_after(line, label);
    return std::nullopt;
}

Settled wait_settled(std::uint16_t health_port, pid_t pid, std::optional<std::size_t> descriptors,
                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Settled settled;
    for (;;) {
        // Counted before the scrape: the relay closes a health request's
        // socket a moment after the client has read the whole answer.
        settled.descriptors = open_descriptors(pid);
        settled.gauges = read_gauges(health_port);
        // A given descriptor count must be matched exactly; a gone process reads nullopt and never
        // matches it.
        settled.reached = settled.gauges && settled.gauges->idle() && (!descriptors || settled.descriptors == descriptors);
        // The last reading is returned even on time-out, so a failure message can show what was
        // seen.
        if (settled.reached || std::chrono::steady_clock::now() > deadline) return settled;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<std::size_t> steady_descriptors(pid_t pid) {
    std::optional<std::size_t> last = open_descriptors(pid);
    int same = 0;
    // Up to 200 reads 20 ms apart (about 4 s), stopping once two reads in a row equal the one
    // before; a gone process reads nullopt each time and the result is nullopt as well.
    for (int i = 0; i < 200 && same < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = open_descriptors(pid);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return same < 2 ? std::nullopt : last;
}

std::string describe(const Settled& settled) {
    std::string out;
    if (const auto& g = settled.gauges)
        out = fmt::format("open={} agents={} apps={} queued={} listed={}/{}", g->open_connections, g->active_agents,
                          g->active_apps, g->queued_bytes, g->listed_agents, g->listed_apps);
    else
        out = "gauges unreadable";
    // An unreadable descriptor count shows as "fds=?".
    return out + (settled.descriptors ? fmt::format(" fds={}", *settled.descriptors) : " fds=?");
}

}  // namespace oskrel::test
