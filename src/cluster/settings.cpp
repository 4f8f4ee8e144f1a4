#include "cluster/settings.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <climits>

namespace oskrel::cluster {

bool valid_node_name(std::string_view node) noexcept {
    if (node.empty() || node.size() > MAX_NODE_NAME) return false;
    for (const char c : node)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

std::string default_node_name() {
    std::array<char, HOST_NAME_MAX + 1> host{};
    std::string name;
    if (gethostname(host.data(), host.size() - 1) == 0)
        for (const char* c = host.data(); *c && *c != '.'; ++c)
            name += valid_node_name(std::string_view(c, 1)) ? *c : '_';
    const std::string pid = fmt::format("-{}", getpid());
    if (name.empty()) name = "relay";
    if (name.size() + pid.size() > 32) name.resize(32 - pid.size());
    return name + pid;
}

std::string redacted_url(std::string_view url) {
    std::string out;
    while (true) {
        const std::size_t comma = url.find(',');
        std::string_view one = url.substr(0, comma);
        const std::size_t scheme = one.find("://");
        const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
        const std::size_t at = one.rfind('@');
        if (at != std::string_view::npos && at >= start) {
            out += one.substr(0, start);
            out += one.substr(at + 1);
        } else {
            out += one;
        }
        if (comma == std::string_view::npos) return out;
        out += ',';
        url.remove_prefix(comma + 1);
    }
}

std::uint64_t random_epoch() {
    std::uint64_t epoch = 0;
    while (epoch == 0)
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&epoch), sizeof epoch) != 1) epoch = 0;
    return epoch;
}

}  // namespace oskrel::cluster
