// Fuzzes what the health endpoint answers to the bytes of a request's single
// read. The pieces of the input after its first NUL byte stand for the keys
// of registered Agents, so hostile keys reach the listing and the metrics
// page in the same run as the request that asks for them.
// Invariants: the path is "/" or one white-space-free, well-formed UTF-8
// word of the request; every answer is one complete HTTP/1.1 "200 OK"
// response with the page's content type, its body's length and
// "Connection: close"; the listing shows one line per Agent and no control
// character; every line of the metrics page is a comment or a well-formed
// sample, and the token samples are one per label set, counting every
// Agent once: a key prefix shows as it is when it holds no control
// character but line feeds (which the format escapes), and otherwise in a
// form that holds none.

#include "app/health_page.hpp"
#include "base/metrics.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "session/key_prefix.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace oskrel;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

const MetricsRegistry& registry() {
    static const MetricsRegistry* const metrics = [] {
        auto* m = new MetricsRegistry();
        m->relay_connections_total.add(12);
        m->relay_handshakes_total.add(7);
        m->relay_bytes_forwarded_total.add(4096);
        m->relay_open_connections.inc();
        return m;
    }();
    return *metrics;
}

/** The families after the relay's own; no input changes them, so they are made once. */
const std::string& process_families() {
    // Fixed figures: reading /proc on every run would only slow the fuzzer down.
    static const std::string* const text = new std::string(render_process_metrics(
        registry(), ProcessStats{1.5, 1 << 20, 1 << 24, 9, 1024, 1.7e9}, relay_version()));
    return *text;
}

std::vector<std::string> agent_key_prefixes(std::string_view input) {
    std::vector<std::string> prefixes;
    for (std::size_t nul = input.find('\0'); nul != std::string_view::npos; nul = input.find('\0')) {
        input.remove_prefix(nul + 1);
        const std::string_view key = input.substr(0, input.find('\0'));
        // Keys come out of parsed JSON strings: always UTF-8, any character allowed.
        if (is_valid_utf8(key)) prefixes.emplace_back(session::key_prefix(key));
    }
    return prefixes;
}

void check_path(std::string_view request, std::string_view path) {
    if (path.empty() || !is_valid_utf8(path)) std::abort();
    const bool inside = path.data() >= request.data() && path.data() + path.size() <= request.data() + request.size();
    if (!inside && path != "/") std::abort();
    for (std::size_t i = 0; i < path.size(); ++i)
        if (leading_white_space(path.substr(i)) != 0) std::abort();
}

/** Parses `response` as a client would and returns its body. */
std::string parse_response(std::string_view response, HealthPage page) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(response.size());
    std::size_t used = 0;
    while (!parser.is_done()) {
        beast::error_code ec;
        const std::size_t n = parser.put(net::buffer(response.substr(used)), ec);
        if (ec || n == 0) std::abort();
        used += n;
    }
    const auto& message = parser.get();
    const std::string_view content_type =
        page == HealthPage::metrics ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain";
    if (used != response.size() || message.version() != 11 || message.result_int() != 200 ||
        message.reason() != "OK" || message.keep_alive() || message[http::field::content_type] != content_type ||
        message.payload_size() != message.body().size())
        std::abort();
    return message.body();
}

void check_listing(std::string_view body, std::size_t agents) {
    if (!is_valid_utf8(body) || !body.ends_with('\n')) std::abort();
    std::size_t lines = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto b = static_cast<unsigned char>(body[i]);
        if (b == '\n') ++lines;
        else if (b < 0x20 || b == 0x7F) std::abort();
        else if (b == 0xC2 && static_cast<unsigned char>(body[i + 1]) <= 0x9F) std::abort();  // a C1 control
    }
    // Three lines of counts and heading, then one line per Agent (an empty one without any).
    if (lines != 3 + std::max<std::size_t>(agents, 1)) std::abort();
}

/** Whether `text` holds a C0 control other than a line feed, DEL or a C1 control: what a scraper must not get raw. */
bool has_control_but_line_feed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b < 0x20 && b != '\n') || b == 0x7F) return true;
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

bool is_name(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (const char c : name)
        if (!(c == '_' || c == ':' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

/** Reads a quoted label value after its opening quote, undoing the exposition escapes; nullopt if malformed. */
std::optional<std::string> read_label_value(std::string_view& line) {
    std::string value;
    while (!line.empty()) {
        const char c = line.front();
        line.remove_prefix(1);
        if (c == '"') return value;
        if (c == '\n') return std::nullopt;
        if (c != '\\') {
            value += c;
            continue;
        }
        if (line.empty()) return std::nullopt;
        const char escaped = line.front();
        line.remove_prefix(1);
        if (escaped == 'n') value += '\n';
        else if (escaped == '\\' || escaped == '"') value += escaped;
        else return std::nullopt;
    }
    return std::nullopt;
}

/** Checks every line of an exposition page and returns the token label and value of each relay_agent_token sample. */
std::vector<std::pair<std::string, std::uint64_t>> token_samples(std::string_view page) {
    std::vector<std::pair<std::string, std::uint64_t>> tokens;
    if (!page.ends_with('\n')) std::abort();
    while (!page.empty()) {
        const std::size_t end = page.find('\n');
        std::string_view line = page.substr(0, end);
        page.remove_prefix(end + 1);
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;

        const std::size_t name_end = line.find_first_of("{ ");
        if (name_end == std::string_view::npos || !is_name(line.substr(0, name_end))) std::abort();
        const std::string_view name = line.substr(0, name_end);
        line.remove_prefix(name_end);
        if (line.starts_with('{')) {
            line.remove_prefix(1);
            while (!line.starts_with('}')) {
                const std::size_t eq = line.find("=\"");
                if (eq == std::string_view::npos || !is_name(line.substr(0, eq))) std::abort();
                const bool is_token = line.substr(0, eq) == "token";
                line.remove_prefix(eq + 2);
                auto value = read_label_value(line);
                if (!value) std::abort();
                if (is_token && name == "relay_agent_token") tokens.emplace_back(std::move(*value), 0);
                if (line.starts_with(',')) line.remove_prefix(1);
                else if (!line.starts_with('}')) std::abort();
            }
            line.remove_prefix(1);
        }
        if (!line.starts_with(' ') || line.size() < 2 || line.find(' ', 1) != std::string_view::npos) std::abort();
        if (name == "relay_agent_token") {
            const std::string_view number = line.substr(1);
            const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), tokens.back().second);
            if (ec != std::errc{} || end != number.data() + number.size() || tokens.back().second == 0) std::abort();
        }
    }
    return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The endpoint judges one read of at most this many bytes.
    const std::string_view request = input.substr(0, HEALTH_REQUEST_BYTES);
    const std::vector<std::string> prefixes = agent_key_prefixes(input);
    const std::size_t apps = size % 5;

    const HealthRoute route = route_health_request(request);
    check_path(request, route.path);

    // Both pages for every input, whichever one the request asked for.
    const std::string listing = render_connections(prefixes.size(), apps, prefixes);
    check_listing(listing, prefixes.size());
    const std::string metrics = render_metrics(registry(), prefixes.size(), apps, prefixes) + process_families();
    const auto tokens = token_samples(metrics);
    std::map<std::string, std::uint64_t> series;
    std::uint64_t agents = 0;
    for (const auto& [token, count] : tokens) {
        if (has_control_but_line_feed(token) || !series.emplace(token, count).second) std::abort();
        agents += count;
    }
    if (agents != prefixes.size()) std::abort();
    // A prefix shown as it is has its own series, counting at least its Agents
    // (another prefix's visible form may spell the same text).
    std::map<std::string, std::uint64_t> shown_as_is;
    for (const auto& prefix : prefixes)
        if (!has_control_but_line_feed(prefix)) ++shown_as_is[prefix];
    for (const auto& [prefix, count] : shown_as_is) {
        const auto found = series.find(prefix);
        if (found == series.end() || found->second < count) std::abort();
    }

    const std::string body = route.page == HealthPage::metrics       ? metrics
                             : route.page == HealthPage::connections ? listing
                                                                     : "OK";
    if (parse_response(health_response(route.page, body), route.page) != body) std::abort();
    return 0;
}
