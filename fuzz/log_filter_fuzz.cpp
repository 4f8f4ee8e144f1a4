// Fuzzes the reading of a RELAY_LOG filter text. Invariants: reading is
// deterministic; the directives are ordered by name length with no name twice;
// the directives a text yields, written back as "name=level" items, read back
// the same without a warning; a text repeated after a comma yields the same
// directives; the message pattern has no say in the directives; a pattern of
// plain word characters matches itself; matching never throws but for the
// regex library's complexity limit.

#include "base/logging.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace oskrel;
using log::Directive;
using log::Level;
using log::ParsedFilter;

namespace {

constexpr std::array<std::string_view, 6> LEVEL_WORDS{"off", "error", "warn", "info", "debug", "trace"};

std::string to_text(const std::vector<Directive>& directives) {
    std::string text;
    for (const Directive& d : directives) {
        if (!text.empty()) text += ',';
        if (d.name) text += *d.name + '=';
        text += LEVEL_WORDS[static_cast<std::size_t>(d.limit)];
    }
    return text;
}

bool same(const ParsedFilter& a, const ParsedFilter& b) {
    return a.filter.directives() == b.filter.directives() && a.filter.has_pattern() == b.filter.has_pattern() &&
           a.warnings == b.warnings;
}

bool is_plain(std::string_view pattern) {
    for (const char c : pattern)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_'))
            return false;
    return true;
}

bool matches(const log::Filter& filter, std::string_view message) {
    try {
        return filter.message_matches(message);
    } catch (const std::runtime_error&) {
        // Boost.Regex gives up on a search past its complexity limit; the log drops that record.
        return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ParsedFilter parsed = log::parse_filter(text);
    if (!same(parsed, log::parse_filter(text))) std::abort();

    const auto& directives = parsed.filter.directives();
    if (directives.empty()) std::abort();
    const auto length = [](const Directive& d) { return d.name ? d.name->size() : 0; };
    for (std::size_t i = 0; i < directives.size(); ++i) {
        if (i > 0 && length(directives[i - 1]) > length(directives[i])) std::abort();
        for (std::size_t j = 0; j < i; ++j)
            if (directives[i].name == directives[j].name) std::abort();
    }

    const ParsedFilter rewritten = log::parse_filter(to_text(directives));
    if (rewritten.filter.directives() != directives || !rewritten.warnings.empty()) std::abort();

    const std::size_t slash = text.find('/');
    const std::string_view list = text.substr(0, slash);
    if (slash == std::string_view::npos || text.find('/', slash + 1) == std::string_view::npos) {
        if (log::parse_filter(list).filter.directives() != directives) std::abort();
        const std::string twice = std::string(list) + "," + std::string(list);
        if (log::parse_filter(twice).filter.directives() != directives) std::abort();
    }

    if (parsed.filter.has_pattern()) {
        const std::string_view pattern = text.substr(slash + 1);
        (void)matches(parsed.filter, "Agent registered");
        if (is_plain(pattern) && !matches(parsed.filter, "[" + std::string(pattern) + "]")) std::abort();
    }
    return 0;
}
