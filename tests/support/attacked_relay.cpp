/*
 * Starts a relay process for an attack test and gives the test what it needs to judge the relay
 * afterwards. A TLS relay gets certificate files that are made once per test run and shared by
 * every TLS relay. Each client gets an X-Real-IP of its own from a counter, so per-IP limits never
 * group clients together. Health-endpoint readers pull limit counters, queued bytes and memory out
 * of the relay. The gtest helpers match a fresh pair by waiting on the relay's log, check that it
 * relays both ways, and compare incoming frames with what was expected.
 */
#include "support/attacked_relay.hpp"

#include "support/relay_probe.hpp"
#include "support/test_certs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

namespace oskrel::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string MATCHED = R"({"type":"matched"})";
const std::string PEER_GONE = R"({"type":"peer_gone"})";

// The first message of an Agent ("register") or an App ("connect"). The key goes in unescaped, so
// it must hold no quote or backslash.
std::string handshake(std::string_view type, std::string_view key) {
    return fmt::format(R"({{"type":"{}","token":"{}"}})", type, key);
}

/** A certificate and key as files, for every TLS relay of the test run. */
struct CertificateFiles {
    std::filesystem::path dir;
    std::string cert, key;

    CertificateFiles() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern is passed as a writable
        // buffer and then taken as the directory's name.
        std::string pattern = (std::filesystem::temp_directory_path() / "attacked_relay.XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        dir = pattern;
        // EC rather than RSA: handshakes are many here, and ASan slows RSA down most.
        const Identity identity = self_signed(EVP_PKEY_EC, "localhost");
        cert = write("cert.pem", cert_pem(identity.cert.get()));
        key = write("key.pem", pkcs8_pem(identity.key.get()));
    }
    ~CertificateFiles() { std::filesystem::remove_all(dir); }
    CertificateFiles(const CertificateFiles&) = delete;
    CertificateFiles& operator=(const CertificateFiles&) = delete;

    // Returns the full path, which the relay receives as an argument. A failed write is reported
    // through require rather than leaving a partial file behind unnoticed.
    std::string write(const char* name, const std::string& text) const {
        std::ofstream out(dir / name, std::ios::binary);
        out << text;
        require(out.good(), "writing a certificate file");
        return (dir / name).string();
    }
};

// Built on the first call from a TLS relay and shared by every later one. Its directory is removed
// at program exit, when the static is destroyed.
const CertificateFiles& certificate_files() {
    static const CertificateFiles files;
    return files;
}

// The relay gets its listen address first. Only for TLS does it then get the certificate path and,
// after it, the key path.
RelayProcess::Options relay_options(const RelaySetup& setup) {
    RelayProcess::Options options{.args = {setup.listen}, .env = setup.env, .descriptor_limit = setup.descriptor_limit};
    if (setup.tls) {
        options.args.push_back(certificate_files().cert);
        options.args.push_back(certificate_files().key);
    }
    return options;
}

}  // namespace

AttackedRelay::AttackedRelay(const RelaySetup& setup) : process_(relay_options(setup)), tls_(setup.tls) {
    // A port of 0 means the process reported none, and started() then answers false without asking
    // the health endpoint.
    address.port = process_.signaling_port();
    if (tls_) address.tls = insecure_tls_client();
}

bool AttackedRelay::started() { return address.port != 0 && process_.wait_health_ready(); }

std::unique_ptr<SyncWs> AttackedRelay::client() { return std::make_unique<SyncWs>(io_, address, next_ip_header()); }

std::unique_ptr<SyncWs> AttackedRelay::open_client() {
    auto c = client();
    if (c->open()) return c;
    ADD_FAILURE() << name() << ": a client was not upgraded";
    return nullptr;
}

std::string AttackedRelay::next_ip_header() {
    ++ip_;
    return fmt::format("X-Real-IP: 198.51.{}.{}\r\n", ip_ / 250, 1 + ip_ % 250);
}

std::string AttackedRelay::metrics() { return health_get(process_.health_port(), "/metrics").value_or(""); }

std::optional<std::uint64_t> AttackedRelay::limit_hits(std::string_view limit) {
    const std::string page = metrics();
    // The leading newline anchors the label at the start of a sample line. The closing quote and
    // brace keep one limit from matching another whose name starts with it. from_chars then reads
    // the digits after the space; a page without the sample, or with no digits there, yields
    // nothing.
    const std::string label = fmt::format("\nrelay_limit_hits_total{{limit=\"{}\"}} ", limit);
    const auto at = page.find(label);
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    const char* first = page.data() + at + label.size();
    if (std::from_chars(first, page.data() + page.size(), value).ec != std::errc{}) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> AttackedRelay::queued_bytes() { return metric_sample(metrics(), "relay_queued_bytes"); }

std::uint64_t AttackedRelay::rss_kib() { return status_kib(process_.pid(), "VmRSS").value_or(0); }

Pair matched_pair(AttackedRelay& relay, const std::string& key) {
    Pair pair;
    pair.agent = relay.open_client();
    if (!pair.agent) return {};
    EXPECT_TRUE(pair.agent->send_text(handshake("register", key)));
    // The relay answers nothing to a registration. Its log line, which names only the key's first
    // 8 bytes, is what shows that the Agent waits before the App connects.
    if (!relay.process().wait_for_line(fmt::format("waiting for peer (token {}...)", key.substr(0, 8)))) {
        ADD_FAILURE() << relay.name() << ": the Agent of " << key << " was not registered";
        return {};
    }
    pair.app = relay.open_client();
    if (!pair.app) return {};
    EXPECT_TRUE(pair.app->send_text(handshake("connect", key)));
    // The App's matched is read first. A pair that does not read matched on both sides comes back
    // with empty pointers, so callers test a single pointer.
    if (!is_text(pair.app->next(), MATCHED) || !is_text(pair.agent->next(), MATCHED)) {
        ADD_FAILURE() << relay.name() << ": the pair of " << key << " was not matched";
        return {};
    }
    return pair;
}

void expect_pair_relays(AttackedRelay& relay, Pair& pair) {
    const std::string offer = R"({"type":"p2p_offer","sdp":"v=0"})";
    const std::string answer = R"({"type":"p2p_answer","sdp":"v=0"})";
    EXPECT_TRUE(pair.app->send_text(offer));
    EXPECT_TRUE(is_text(pair.agent->next(), offer)) << relay.name();
    EXPECT_TRUE(pair.agent->send_text(answer));
    EXPECT_TRUE(is_text(pair.app->next(), answer)) << relay.name();
    // The length is given explicitly because the payload starts with a NUL byte, where a plain C
    // string would end.
    const std::string to_agent("\x00\xffto the Agent", 14);
    // 3010 bytes, more than 125, so this binary needs the 16-bit length form of a WebSocket frame.
    const std::string to_app = std::string(3000, '\x5a') + "to the App";
    EXPECT_TRUE(pair.app->send_binary(to_agent));
    EXPECT_TRUE(is_binary(pair.agent->next(), to_agent)) << relay.name();
    EXPECT_TRUE(pair.agent->send_binary(to_app));
    EXPECT_TRUE(is_binary(pair.app->next(), to_app)) << relay.name();
    // After the App's Close, the Agent must be told with peer_gone; the App's own Close reply is
    // not read here.
    EXPECT_TRUE(pair.app->send_close(1000));
    EXPECT_TRUE(is_text(pair.agent->next(), PEER_GONE)) << relay.name();
}

void expect_serves_fresh_pair(AttackedRelay& relay) {
    // The counter runs across every call in the process, so each fresh pair's key ("fresh001-key"
    // onward) differs in its first 8 bytes, as matched_pair needs, for up to 999 pairs.
    static int pairs = 0;
    Pair pair = matched_pair(relay, fmt::format("fresh{:03}-key", ++pairs));
    ASSERT_TRUE(pair.app) << relay.name();
    expect_pair_relays(relay, pair);
    // Finding the gauge name at the start of a line only proves that the metrics page answers; its
    // value is not checked.
    EXPECT_NE(relay.metrics().find("\nrelay_queued_bytes "), std::string::npos) << relay.name() << ": no /metrics";
    // A sanitizer in a sanitizer build reports on the same stream.
    pump_log(relay.process());
    for (const std::string_view never : {"runtime error:", "AddressSanitizer"})
        EXPECT_EQ(count_lines(relay.process().lines(), never), 0u) << relay.name() << ": " << never;
}

bool store_empty(AttackedRelay& relay) {
    // A health endpoint that cannot be read counts as not empty.
    const auto g = read_gauges(relay.process().health_port());
    return g && g->active_agents == 0 && g->active_apps == 0 && g->listed_agents == 0 && g->listed_apps == 0 &&
           g->queued_bytes == 0;
}

testing::AssertionResult is_text(const Incoming& got, std::string_view expected) {
    if (got.kind == Got::Text && got.payload == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << got_name(got.kind) << " '" << got.payload.substr(0, 200)
                                       << "', expected the text " << expected;
}

testing::AssertionResult is_binary(const Incoming& got, std::string_view expected) {
    if (got.kind == Got::Binary && got.payload == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << got_name(got.kind) << " of " << got.payload.size()
                                       << " bytes, expected a binary of " << expected.size();
}

testing::AssertionResult is_close(const Incoming& got, std::uint16_t code, std::string_view reason) {
    // A Close payload is a 2-byte status code followed by the reason. With 2 bytes or fewer there
    // is no reason, and a payload shorter than 2 fails the check.
    const std::string_view got_reason = got.payload.size() > 2 ? std::string_view(got.payload).substr(2) : "";
    if (got.kind == Got::Close && got.payload.size() >= 2 && got.close_code() == code && got_reason == reason)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << got_name(got.kind) << " code " << got.close_code() << " '"
                                       << got_reason.substr(0, 200) << "', expected Close " << code << " '" << reason
                                       << "'";
}

Incoming next_after_texts(SyncWs& client, AsyncRawWs::Duration timeout) {
    // One deadline covers all the reads. Each read gets at least 1 ms, so a late call still makes
    // one short read instead of passing a zero or negative time-out.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::max<AsyncRawWs::Duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
        Incoming got = client.next(left);
        // Only texts are skipped; Binary, Close, End, Failed, Malformed and Timeout all come back
        // to the caller.
        if (got.kind != Got::Text) return got;
    }
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    // done is tried before the first sleep, so a condition that already holds costs no wait. The
    // last try can come up to 20 ms past the bound.
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace oskrel::test
