#include "websocket/handshake.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/escape.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace oskrel::ws {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

using Request = http::request<http::empty_body>;

std::string protocol_error(std::string_view detail) { return fmt::format("WebSocket protocol error: {}", detail); }

// The checks a WebSocket server makes, so that a bad request is refused
// without an HTTP error response.
websocket::error check_upgrade(const Request& req) {
    if (req.version() < 11) return websocket::error::bad_http_version;
    if (req.method() != http::verb::get) return websocket::error::bad_method;
    const auto connection = req.find(http::field::connection);
    if (connection == req.end()) return websocket::error::no_connection;
    if (!http::token_list{connection->value()}.exists("upgrade")) return websocket::error::no_connection_upgrade;
    const auto upgrade = req.find(http::field::upgrade);
    if (upgrade == req.end()) return websocket::error::no_upgrade;
    if (!beast::iequals(upgrade->value(), "websocket")) return websocket::error::no_upgrade_websocket;
    const auto key = req.find(http::field::sec_websocket_key);
    if (key == req.end()) return websocket::error::no_sec_key;
    if (key->value().size() > 24) return websocket::error::bad_sec_key;
    const auto version = req.find(http::field::sec_websocket_version);
    if (version == req.end()) return websocket::error::no_sec_version;
    if (version->value() != "13") return websocket::error::bad_sec_version;
    return {};
}

// An upgrade request has no body, so one whose head announces a body is
// refused before any of it is read: a chunked body's trailer would add
// fields such as X-Forwarded-For that the head never showed, and any other
// body would come in ahead of the first frame.
bool announces_body(const http::request_parser<http::empty_body>& parser) {
    const Request& req = parser.get();
    if (req.find(http::field::transfer_encoding) != req.end()) return true;
    const auto length = parser.content_length();
    return length && *length != 0;
}

/** An origin as compared: lower case, without a trailing "/" or the scheme's default port. */
std::string normalise_origin(std::string_view origin) {
    std::string out(origin);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (out.ends_with('/')) out.pop_back();
    if (out.starts_with("https://") && out.ends_with(":443")) out.resize(out.size() - 4);
    else if (out.starts_with("http://") && out.ends_with(":80")) out.resize(out.size() - 3);
    return out;
}

/** "scheme://host[:port]": a scheme, then a host part without path, query, user or white space. */
bool is_origin(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (const char c : text.substr(0, sep))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    std::string_view host = text.substr(sep + 3);
    if (host.ends_with('/')) host.remove_suffix(1);
    if (host.empty()) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != '/' && c != '?' && c != '#' && c != '@' && c != ',';
    });
}

std::optional<std::string_view> first_field(const Request& req, std::string_view name) {
    // equal_range keeps arrival order, so its first element is the first occurrence.
    const auto range = req.equal_range(name);
    if (range.first == range.second) return std::nullopt;
    return range.first->value();
}

std::optional<std::string_view> last_field(const Request& req, std::string_view name) {
    std::optional<std::string_view> last;
    for (auto [it, end] = req.equal_range(name); it != end; ++it) last = it->value();
    return last;
}

}  // namespace

std::string accept_key(std::string_view client_key) {
    static constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input;
    input.reserve(client_key.size() + GUID.size());
    input.append(client_key).append(GUID);
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> text{};
    const int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

Result<AllowedOrigins> AllowedOrigins::parse(std::string_view list) {
    AllowedOrigins allowed;
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        if (entry.empty()) continue;
        if (!is_origin(entry))
            return Error{fmt::format("\"{}\" is not an origin (scheme://host[:port])", ClientText{entry}), {}};
        allowed.origins_.push_back(normalise_origin(entry));
    }
    if (allowed.origins_.empty()) return Error{"no origin in the list", {}};
    return allowed;
}

bool AllowedOrigins::allows(std::string_view origin) const {
    const std::string wanted = normalise_origin(origin);
    return std::find(origins_.begin(), origins_.end(), wanted) != origins_.end();
}

ServerHandshake::Status ServerHandshake::fail(Refusal refusal, std::string text) {
    refusal_ = refusal;
    failure_ = std::move(text);
    return Status::failed;
}

ServerHandshake::Status ServerHandshake::feed(std::span<const std::uint8_t> bytes) {
    if (!failure_.empty() || parser_.is_done()) return Status::failed;
    taken_ += bytes.size();
    pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!parser_.is_done()) {
        beast::error_code ec;
        const std::size_t used = parser_.put(net::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) return fail(Refusal::malformed, protocol_error(ec.message()));
        // The parser stops once the head is complete: a head without a body is
        // also the whole request, so this passes at most once.
        if (parser_.is_header_done() && announces_body(parser_))
            return fail(Refusal::malformed, protocol_error("upgrade request with a body"));
        if (ec == http::error::need_more) return Status::need_more;
    }
    // Frames must wait for our 101; bytes that came along with the head would
    // otherwise be taken as WebSocket data before the handshake finished.
    if (!pending_.empty()) return fail(Refusal::malformed, protocol_error("Junk after client request"));
    return accept();
}

ServerHandshake::Status ServerHandshake::end_of_stream() {
    if (!failure_.empty()) return Status::failed;
    if (!parser_.got_some()) return fail(Refusal::incomplete, protocol_error("Handshake not finished"));
    beast::error_code ec;
    parser_.put_eof(ec);
    // An upgrade request has no body, so an end of stream never completes one.
    return fail(Refusal::incomplete,
                protocol_error((ec ? ec : make_error_code(http::error::partial_message)).message()));
}

ServerHandshake::Status ServerHandshake::accept() {
    const Request& req = parser_.get();
    if (const auto bad = check_upgrade(req); bad != websocket::error{})
        return fail(Refusal::not_websocket, protocol_error(make_error_code(bad).message()));
    if (origins_ != nullptr) {
        // Only browsers send an Origin, and they always do: a request without
        // one is no other site's page, so the list does not apply to it.
        if (const auto origin = first_field(req, "origin"); origin && !origins_->allows(*origin)) {
            response_ =
                "HTTP/1.1 403 Forbidden\r\n"
                "Content-Length: 0\r\n"
                "Connection: close\r\n"
                "Server: oskrel-relay\r\n\r\n";
            return fail(Refusal::origin, fmt::format("origin not allowed: {}", ClientText{*origin}));
        }
    }
    x_real_ip_ = first_field(req, "x-real-ip");
    x_forwarded_for_ = last_field(req, "x-forwarded-for");
    const std::string key(req.find(http::field::sec_websocket_key)->value());
    response_ = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n"
        "Server: oskrel-relay\r\n\r\n",
        accept_key(key));
    pending_ = {};
    return Status::accepted;
}

}  // namespace oskrel::ws
