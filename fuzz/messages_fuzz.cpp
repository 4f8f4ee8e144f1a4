// Fuzzes the classification of client texts and the relay's own replies.
// Invariants: the relay-phase verdict agrees with the full parse; an error
// reply is always valid JSON carrying the reason back unchanged; a key
// prefix of valid UTF-8 is valid UTF-8 and a prefix of the key.

#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "signaling/messages.hpp"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace oskrel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::install(log::parse_filter("off").filter, false, [](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto type = signaling::parse_message_type(text);
    const bool p2p = type && type->starts_with("p2p_");
    if ((signaling::classify_relay_text(text) == signaling::RelayKind::P2pSignal) != p2p) std::abort();
    (void)signaling::parse_routing_key(text);
    (void)signaling::classify_handshake(text, "192.0.2.1:1");

    if (is_valid_utf8(text)) {
        boost::system::error_code ec;
        const auto reply = boost::json::parse(signaling::error_reply(text), ec);
        if (ec || !reply.is_object()) std::abort();
        const auto& object = reply.as_object();
        const auto* kind = object.if_contains("type");
        const auto* reason = object.if_contains("reason");
        if (object.size() != 2 || !kind || !reason || !kind->is_string() || !reason->is_string() ||
            kind->get_string() != "error" || std::string_view(reason->get_string()) != text)
            std::abort();

        const std::string_view prefix = session::key_prefix(text);
        if (!text.starts_with(prefix) || prefix.size() > session::KEY_PREFIX_BYTES || !is_valid_utf8(prefix))
            std::abort();
    }
    return 0;
}
