// The real binary with TLS material: start-up refusals, failed TLS
// handshakes, and pairings of TLS 1.2 and TLS 1.3 clients.

#include "support/relay_process.hpp"
#include "support/test_certs.hpp"
#include "support/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>

namespace oskrel::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The message each side of a pair receives once the relay has matched an app with an agent; the
// pairing and reload tests expect it on both clients.
const std::string MATCHED = R"({"type":"matched"})";
const std::string H2_AND_HTTP11("\x02h2\x08http/1.1", 12);  // ALPN wire format

/** The relay's certificate and key, and a key that belongs to neither, as PEM files. */
struct Material {
    // Built once per process through material(). The relay serves this certificate, and tests
    // compare the chain that clients see against its DER form.
    Identity served = self_signed(EVP_PKEY_RSA, "localhost");
    // A key that matches no certificate here, written to a file to provoke the mismatch refusals
    // at start-up and on reload.
    PkeyPtr stranger = generate_key(EVP_PKEY_RSA);
    std::filesystem::path dir;
    std::string cert, key, stranger_key;

    // mkdtemp replaces the XXXXXX in place, which is why the pattern is held in a mutable string
    // and copied into dir only afterwards. All three PEM files are written before any relay
    // starts.
    Material() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tls_e2e.XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        dir = pattern;
        cert = write("cert.pem", cert_pem(served.cert.get()));
        key = write("key.pem", pkcs8_pem(served.key.get()));
        stranger_key = write("stranger-key.pem", pkcs8_pem(stranger.get()));
    }
    // Removes the whole directory, including the reload files that the reload test adds to it.
    ~Material() { std::filesystem::remove_all(dir); }
    // Copying is deleted because each copy's destructor would remove the same directory, leaving
    // the other copy naming files that no longer exist.
    Material(const Material&) = delete;
    Material& operator=(const Material&) = delete;

    // Returns the full path of the written file. Binary mode keeps the PEM text byte for byte, and
    // a failed write stops the test through require.
    std::string write(const char* name, const std::string& text) const {
        const auto path = dir / name;
        std::ofstream out(path, std::ios::binary);
        out << text;
        require(out.good(), "writing a fixture file");
        return path.string();
    }
};

// RSA generation is the slow part; every test shares one set.
const Material& material() {
    // A function-local static is built on first use and only once, so the RSA keys are generated a
    // single time per test process and the directory is removed at exit.
    static const Material m;
    return m;
}

/** True when `line` is a log record with this level (padded to 5) and target, and exactly this message. */
bool is_record(const std::string& line, std::string_view level, std::string_view target, std::string_view message) {
    // Only the end of the line is matched, so the timestamp before it can be anything. The level
    // is left-aligned in five columns: "INFO" becomes "INFO " and a match reads "INFO
    // oskrel_relay] message", while "ERROR" fills the width exactly.
    return line.ends_with(fmt::format("{:<5} {}] {}", level, target, message));
}

// ---- start-up ----


/** What may follow the "Error: " line: nothing, or a blank line, "Caused by:" and indented causes. */
bool is_cause_block(std::span<const std::string> rest) {
    // An empty rest passes. Otherwise at least three lines are needed: an empty line, "Caused
    // by:", then one or more causes, each longer than four characters and starting with four
    // spaces. {"", "Caused by:"} alone fails.
    if (rest.empty()) return true;
    return rest.size() >= 3 && rest[0].empty() && rest[1] == "Caused by:" &&
           std::all_of(rest.begin() + 2, rest.end(),
                       [](const std::string& line) { return line.size() > 4 && line.starts_with("    "); });
}

// Each case starts the real binary with a certificate and key it cannot use. It expects exit
// status 1, the loading record as the first line, one exact error report with an optional cause
// block, and no sign that the server began serving.
TEST(TlsStartup, UnusableMaterialEndsTheProcessBeforeBinding) {
    const auto& m = material();
    const HeldPort held;
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string report;
    };
    const Case cases[] = {
        {"missing certificate file", (m.dir / "missing.pem").string(), m.key,
         "Error: No such file or directory (os error 2), reading " + (m.dir / "missing.pem").string()},
        {"key file holding only a certificate", m.cert, m.cert, "Error: No private key found in " + m.cert},
        {"key of another certificate", m.cert, m.stranger_key, "Error: private key does not match the certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Arguments are the listen address, the certificate path and the key path, in that order.
        RelayProcess relay({.args = {held.address(), c.cert, c.key}});
        EXPECT_EQ(relay.wait_exit(), 1);
        const auto& lines = relay.lines();
        // The loading record names both paths exactly as they were passed, so each case builds its
        // own expected text.
        const auto loading = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return is_record(line, "INFO", "oskrel_relay",
                             fmt::format("Loading TLS cert from {} and key from {}", c.cert, c.key));
        });
        const auto report = std::find_if(lines.begin(), lines.end(),
                                         [](const std::string& line) { return line.starts_with("Error: "); });
        ASSERT_NE(loading, lines.end()) << testing::PrintToString(lines);
        ASSERT_NE(report, lines.end()) << testing::PrintToString(lines);
        // Comparing iterators requires the loading record to be the very first output line, with
        // nothing logged before it.
        EXPECT_EQ(loading, lines.begin()) << testing::PrintToString(lines);
        EXPECT_EQ(*report, c.report);
        EXPECT_TRUE(is_cause_block({report + 1, lines.end()})) << testing::PrintToString(lines);
        // Neither start-up message may appear on any line, which shows the process stopped before
        // serving.
        for (const auto& line : lines) {
            EXPECT_EQ(line.find("Oskrel Relay server starting"), std::string::npos) << line;
            EXPECT_EQ(line.find("Signaling server listening"), std::string::npos) << line;
        }
    }
}

// ---- clients ----

// A bound on a broken relay, not a time limit under test.
constexpr auto IO_BOUND = std::chrono::seconds(10);

/** Runs one asynchronous operation to completion; past IO_BOUND closes `socket` and reports timed_out. */
template <class Start>
boost::system::error_code run_bounded(net::io_context& ctx, tcp::socket& socket, Start start) {
    // The completion handler stores its error code into result. restart is needed because a
    // context that ran out of work stays stopped until it is restarted.
    std::optional<boost::system::error_code> result;
    // Extra arguments such as a byte count are accepted and dropped, so one helper fits connects,
    // writes and handshakes alike.
    start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
    ctx.restart();
    // Returns when the operation finishes or after IO_BOUND, whichever comes first.
    ctx.run_for(IO_BOUND);
    if (result) return *result;
    boost::system::error_code ignored;
    // Closing the socket cancels the pending operation. Running the context to completion then
    // lets its handler run now, while result still exists, instead of later against a destroyed
    // local.
    socket.close(ignored);
    ctx.restart();
    ctx.run();
    return net::error::timed_out;
}

tcp::endpoint relay_endpoint(std::uint16_t port) { return {net::ip::address_v4::loopback(), port}; }

/** What a TLS client offers: one protocol version, and optionally a server name and ALPN protocols. */
struct TlsOffer {
    // Used as both the minimum and the maximum, so the client offers exactly this one version.
    int version = TLS1_3_VERSION;
    const char* server_name = nullptr;  // no SNI when null
    std::string alpn{};                 // wire format; none offered when empty
};

// Verification is off so the self-signed certificate is accepted; the tests check the presented
// chain themselves instead. The OpenSSL setters return 1 on success.
net::ssl::context client_context(const TlsOffer& offer) {
    net::ssl::context context(net::ssl::context::tls_client);
    context.set_verify_mode(net::ssl::verify_none);
    require(SSL_CTX_set_min_proto_version(context.native_handle(), offer.version) == 1 &&
                SSL_CTX_set_max_proto_version(context.native_handle(), offer.version) == 1,
            "client protocol version");
    return context;
}

/**
 * A WebSocket client over TLS, connected on construction: TCP, then the TLS
 * handshake with `offer`, then the upgrade with `client_ip` as "x-real-ip".
 * `error()` is the first step that failed.
 */
class TlsWsClient {
public:
    // Member order matters: ctx_ and tls_ are declared before ws_, so both already exist when ws_
    // is built from them.
    TlsWsClient(std::uint16_t port, const TlsOffer& offer, const std::string& client_ip)
        : tls_(client_context(offer)), ws_(ctx_, tls_) {
        SSL* ssl = ws_.next_layer().native_handle();
        // SNI and ALPN must be set on the SSL object before the TLS handshake starts.
        // SSL_set_alpn_protos reports success as 0, unlike the other calls here, which return 1.
        if (offer.server_name != nullptr) require(SSL_set_tlsext_host_name(ssl, offer.server_name) == 1, "SNI");
        if (!offer.alpn.empty()) {
            require(SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(offer.alpn.data()),
                                        static_cast<unsigned>(offer.alpn.size())) == 0,
                    "ALPN");
        }
        auto& socket = socket_();
        // Each step stores its error and stops at the first failure; a failed connect leaves
        // local_port_ at 0 and version_, alpn_ and chain_ unset.
        error_ = bounded([&](auto done) { socket.async_connect(relay_endpoint(port), done); });
        if (error_) return;
        local_port_ = socket.local_endpoint().port();
        error_ = bounded([&](auto done) { ws_.next_layer().async_handshake(net::ssl::stream_base::client, done); });
        if (error_) return;
        // Version, ALPN and chain are read right after the TLS handshake, so they are available
        // even when the WebSocket upgrade that follows fails.
        version_ = SSL_version(ssl);
        const unsigned char* alpn = nullptr;
        unsigned alpn_size = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpn_size);
        // With no ALPN protocol selected the size is 0 and alpn_ stays empty, which is what the
        // pairing tests expect from the relay.
        alpn_.assign(reinterpret_cast<const char*>(alpn), alpn_size);
        if (const auto* chain = SSL_get_peer_cert_chain(ssl)) {
            // On the client side, OpenSSL's peer chain includes the server's own certificate, so a
            // self-signed server yields exactly one entry.
            for (int i = 0; i < sk_X509_num(chain); ++i) chain_.push_back(cert_der(sk_X509_value(chain, i)));
        }
        // Every upgrade request carries the given address in x-real-ip; the tests give each client
        // its own value.
        ws_.set_option(websocket::stream_base::decorator(
            [client_ip](websocket::request_type& req) { req.set("x-real-ip", client_ip); }));
        error_ = bounded([&](auto done) { ws_.async_handshake("localhost", "/", done); });
    }

    const boost::system::error_code& error() const { return error_; }
    std::uint16_t local_port() const { return local_port_; }
    /** The negotiated protocol version, the ALPN result and the server's certificates, as the handshake left them. */
    int version() const { return version_; }
    const std::string& alpn() const { return alpn_; }
    const std::vector<Bytes>& presented_chain() const { return chain_; }

    // The text flag chooses the frame type for this write, so text and binary messages can
    // alternate on one stream.
    boost::system::error_code send(const WsMessage& message) {
        ws_.text(message.text);
        return bounded([&](auto done) { ws_.async_write(net::buffer(message.data), done); });
    }

    /** The whole closing handshake: Close frames both ways, then close_notify both ways. */
    boost::system::error_code close() {
        // Bounded like every other step, so a relay that never answers the Close yields timed_out
        // instead of a hang.
        return bounded([&](auto done) { ws_.async_close(websocket::close_code::normal, done); });
    }

    std::optional<WsMessage> receive() {
        beast::flat_buffer buffer;
        // Any failure, a time-out included, gives nullopt; the error code itself is not kept.
        if (bounded([&](auto done) { ws_.async_read(buffer, done); })) return std::nullopt;
        return WsMessage{ws_.got_text(), beast::buffers_to_string(buffer.data())};
    }

private:
    // The TCP socket at the bottom of the stack; run_bounded closes it to cancel an operation that
    // ran past the bound.
    tcp::socket& socket_() { return beast::get_lowest_layer(ws_); }

    template <class Start>
    boost::system::error_code bounded(Start start) {
        return run_bounded(ctx_, socket_(), std::move(start));
    }

    net::io_context ctx_;
    net::ssl::context tls_;
    websocket::stream<net::ssl::stream<tcp::socket>> ws_;
    // Stays empty unless a step in the constructor failed.
    boost::system::error_code error_;
    std::uint16_t local_port_ = 0;
    int version_ = 0;
    std::string alpn_;
    std::vector<Bytes> chain_;
};

// ---- handshakes that fail ----

class TlsRelay : public testing::Test {
protected:
    // A signaling port of 0 means the relay never reported one; the assertion prints its output.
    void SetUp() override {
        port = relay.signaling_port();
        ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());
    }

    /** The relay's error line for the connection from this local port. */
    std::optional<std::string> connection_error(std::uint16_t client_port) {
        // Waits for the first line that contains this prefix; the port tells apart connections
        // from different clients.
        return relay.wait_for_line(fmt::format("Connection 127.0.0.1:{} error: ", client_port));
    }

    RelayProcess relay{{.args = {"127.0.0.1:0", material().cert, material().key}}};
    std::uint16_t port = 0;
};

// A client that speaks plain HTTP to the TLS listener must fail quickly rather than time out. The
// relay must log a handshake error other than the one used for a client that closes early.
TEST_F(TlsRelay, PlainWebSocketClientIsRefusedByTheTlsLayer) {
    net::io_context ctx;
    websocket::stream<tcp::socket> ws(ctx);
    auto& socket = ws.next_layer();
    // Connects as a separate step so the local port is known before the upgrade is tried.
    ASSERT_FALSE(run_bounded(ctx, socket, [&](auto done) { socket.async_connect(relay_endpoint(port), done); }));
    const std::uint16_t client_port = socket.local_endpoint().port();
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("x-real-ip", "192.0.2.100"); }));

    // The upgrade request goes out as plain HTTP, which the relay's TLS layer cannot read as a
    // handshake.
    const auto ec = run_bounded(ctx, socket, [&](auto done) { ws.async_handshake("localhost", "/", done); });
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, net::error::timed_out);

    const auto line = connection_error(client_port);
    ASSERT_TRUE(line) << testing::PrintToString(relay.lines());
    const std::string head = fmt::format("ERROR oskrel_relay::signaling] Connection 127.0.0.1:{} error: ", client_port);
    const auto at = line->find(head);
    ASSERT_NE(at, std::string::npos) << *line;
    const std::string reason = line->substr(at + head.size());
    EXPECT_NE(reason, "");
    // "tls handshake eof" belongs to a client that closes during the handshake, as the next test
    // checks.
    EXPECT_NE(reason, "tls handshake eof");
    // The request never reached the WebSocket layer.
    for (const auto& l : relay.lines()) EXPECT_EQ(l.find("WebSocket protocol error"), std::string::npos) << l;
}

// Whether the client sends nothing or a truncated ClientHello before closing, the relay must
// report exactly "tls handshake eof" for that connection.
TEST_F(TlsRelay, ClientClosingDuringTheHandshakeIsTlsHandshakeEof) {
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"nothing sent", ""},
        // A handshake record header and the first bytes of a ClientHello.
        {"part of a ClientHello", std::string("\x16\x03\x01\x00\xc8\x01\x00\x00", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::io_context ctx;
        tcp::socket socket(ctx);
        ASSERT_FALSE(run_bounded(ctx, socket, [&](auto done) { socket.async_connect(relay_endpoint(port), done); }));
        const std::uint16_t client_port = socket.local_endpoint().port();
        // The empty case writes nothing, so the relay sees end of stream straight after accepting.
        if (!c.sent.empty()) {
            ASSERT_FALSE(
                run_bounded(ctx, socket, [&](auto done) { net::async_write(socket, net::buffer(c.sent), done); }));
        }
        // Closing right after the write leaves the relay waiting on a handshake that can never
        // complete.
        socket.close();

        const auto line = connection_error(client_port);
        ASSERT_TRUE(line) << testing::PrintToString(relay.lines());
        // is_record checks the whole message, so any detail appended after "eof" fails the test.
        EXPECT_TRUE(is_record(*line, "ERROR", "oskrel_relay::signaling",
                              fmt::format("Connection 127.0.0.1:{} error: tls handshake eof", client_port)))
            << *line;
    }
}

// ---- pairing over TLS ----

TEST(TlsPairing, Tls12AndTls13ClientsPairAndRelayBothWays) {
    // Each case pairs an agent and an app using one TLS offer against a fresh relay. It relays
    // text and binary both ways and ends with a clean close that must reach the agent as
    // peer_gone.
    const auto& m = material();
    // A self-signed server sends only its own certificate, so the expected chain has one entry.
    const std::vector<Bytes> served_chain{cert_der(m.served.cert.get())};
    struct Case {
        const char* name;
        TlsOffer offer;
    };
    // Covers both protocol versions, with and without SNI and ALPN; an unrelated server name must
    // still be served the same certificate.
    const Case cases[] = {
        {"TLS 1.3, no server name", {TLS1_3_VERSION, nullptr, ""}},
        {"TLS 1.2, no server name", {TLS1_2_VERSION, nullptr, ""}},
        {"TLS 1.3, unrelated server name, ALPN offered", {TLS1_3_VERSION, "unrelated.example", H2_AND_HTTP11}},
        {"TLS 1.2, ALPN offered", {TLS1_2_VERSION, "localhost", H2_AND_HTTP11}},
    };
    // Escapes, non-ASCII text, surrounding spaces and a nested "type" must arrive unchanged; the
    // equality checks show the relay forwards messages as they are.
    const WsMessage offer = text(R"({"type":"p2p_offer","sdp":"v=0\r\n","ü":"✓"})");
    const WsMessage answer = text(R"(  {"type":"p2p_answer","nested":{"type":"ping"}}  )");
    // Larger than one TLS record, and every byte value.
    std::string blob(100'000, '\0');
    // Byte i is (7i + i/256) mod 256: i = 1 gives 7, and i = 256 gives 1793 mod 256 = 1.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + i / 256);
    const WsMessage to_agent = binary(blob);
    const WsMessage to_app = binary(std::string("\x00\xff\x01", 3));

    int next_ip = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayProcess relay({.args = {"127.0.0.1:0", m.cert, m.key}});
        const std::uint16_t port = relay.signaling_port();
        ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());

        // An ASSERT inside a lambda leaves only the lambda, so each call is wrapped in
        // ASSERT_NO_FATAL_FAILURE to stop the case. ALPN is expected to be empty even when
        // offered.
        const auto expect_served = [&](const TlsWsClient& client) {
            ASSERT_FALSE(client.error()) << client.error().message();
            EXPECT_EQ(client.version(), c.offer.version);
            EXPECT_EQ(client.alpn(), "");
            EXPECT_EQ(client.presented_chain(), served_chain);
        };

        TlsWsClient agent(port, c.offer, fmt::format("192.0.2.{}", next_ip++));
        ASSERT_NO_FATAL_FAILURE(expect_served(agent));
        ASSERT_FALSE(agent.send(text(R"({"type":"register","token":"k"})")));
        // Waiting for the registration record fixes the order, so the app's connect finds the
        // agent already waiting.
        ASSERT_TRUE(relay.wait_for_line(fmt::format("via 127.0.0.1:{} waiting for peer", agent.local_port())))
            << testing::PrintToString(relay.lines());

        TlsWsClient app(port, c.offer, fmt::format("192.0.2.{}", next_ip++));
        ASSERT_NO_FATAL_FAILURE(expect_served(app));
        ASSERT_FALSE(app.send(text(R"({"type":"connect","token":"k"})")));
        // The app reads first; both sides must hold MATCHED before any payload flows.
        EXPECT_EQ(app.receive(), text(MATCHED));
        EXPECT_EQ(agent.receive(), text(MATCHED));

        EXPECT_FALSE(app.send(offer));
        EXPECT_EQ(agent.receive(), offer);
        EXPECT_FALSE(agent.send(answer));
        EXPECT_EQ(app.receive(), answer);
        EXPECT_FALSE(app.send(to_agent));
        EXPECT_EQ(agent.receive(), to_agent);
        EXPECT_FALSE(agent.send(to_app));
        EXPECT_EQ(app.receive(), to_app);

        // A clean TLS close: the relay answers the Close and the close_notify, and tells the peer.
        EXPECT_FALSE(app.close());
        // The relay tells the remaining side that its peer left.
        EXPECT_EQ(agent.receive(), text(R"({"type":"peer_gone"})"));
    }
}

// ---- certificate reload ----

/** Writes a certificate and key file pair in place, as a renewal tool would. */
void put(const Material& m, const std::string& name, const std::string& text) {
    const auto path = m.dir / name;
    const auto temporary = m.dir / (name + ".new");
    std::ofstream(temporary, std::ios::binary) << text;
    std::filesystem::rename(temporary, path);
}

// The relay must serve renewed material to handshakes made after SIGHUP while connections opened
// earlier keep working. Every failed reload must keep the last good material and log one error.
TEST(TlsReload, SighupServesNewMaterialToNewHandshakesAndKeepsOldOnFailure) {
    const auto& m = material();
    // An EC identity, so the renewed key differs in type from the RSA key served at start.
    const Identity renewed = self_signed(EVP_PKEY_EC, "localhost");
    const std::string cert_name = "reload-cert.pem";
    const std::string key_name = "reload-key.pem";
    const std::string cert = (m.dir / cert_name).string();
    const std::string key = (m.dir / key_name).string();
    // The reload files start as copies of the shared material, so this test can replace them
    // without touching the files other tests use.
    put(m, cert_name, cert_pem(m.served.cert.get()));
    put(m, key_name, pkcs8_pem(m.served.key.get()));

    RelayProcess relay({.args = {"127.0.0.1:0", cert, key}});
    const std::uint16_t port = relay.signaling_port();
    ASSERT_NE(port, 0) << testing::PrintToString(relay.lines());
    const std::vector<Bytes> old_chain{cert_der(m.served.cert.get())};
    const std::vector<Bytes> new_chain{cert_der(renewed.cert.get())};

    // Open before the reload; it must be left alone by it.
    TlsWsClient agent(port, {}, "192.0.2.101");
    ASSERT_FALSE(agent.error()) << agent.error().message();
    EXPECT_EQ(agent.presented_chain(), old_chain);
    ASSERT_FALSE(agent.send(text(R"({"type":"register","token":"reload-key"})")));
    // The log shows only the first eight characters of the token followed by "...", so
    // "reload-key" appears as "reload-k...".
    ASSERT_TRUE(relay.wait_for_line("waiting for peer (token reload-k...)")) << testing::PrintToString(relay.lines());

    put(m, cert_name, cert_pem(renewed.cert.get()));
    // The key is now SEC1 PEM instead of PKCS#8, so a successful reload shows that form is read
    // too.
    put(m, key_name, sec1_pem(renewed.key.get()));
    relay.signal(SIGHUP);
    // Waiting for this line makes sure the reload has finished before the next handshake.
    const auto reloaded = relay.wait_for_line("Reloaded TLS cert from ");
    ASSERT_TRUE(reloaded) << testing::PrintToString(relay.lines());
    EXPECT_TRUE(is_record(*reloaded, "INFO", "oskrel_relay",
                          fmt::format("Reloaded TLS cert from {} and key from {}", cert, key)))
        << *reloaded;

    // Uses TLS 1.2 this time, so the new certificate is shown to be served on both versions.
    TlsWsClient app(port, {.version = TLS1_2_VERSION}, "192.0.2.102");
    ASSERT_FALSE(app.error()) << app.error().message();
    EXPECT_EQ(app.presented_chain(), new_chain);
    // The connection opened under the old certificate pairs and relays as before.
    ASSERT_FALSE(app.send(text(R"({"type":"connect","token":"reload-key"})")));
    EXPECT_EQ(app.receive(), text(MATCHED));
    EXPECT_EQ(agent.receive(), text(MATCHED));
    const WsMessage offer = text(R"({"type":"p2p_offer","sdp":"v=0"})");
    EXPECT_FALSE(app.send(offer));
    EXPECT_EQ(agent.receive(), offer);

    // Each refusal is the start-up report, at error level, and the renewed material stays in service.
    struct Case {
        const char* name;
        std::string cert_text;
        std::optional<std::string> key_text;  // nullopt: the key file is removed
        std::string report;
    };
    // Each report is the start-up error text without "Error: ", placed after the reload prefix;
    // the last case cuts the certificate PEM to 100 characters.
    const Case cases[] = {
        {"key of another certificate", cert_pem(renewed.cert.get()), pkcs8_pem(m.stranger.get()),
         "private key does not match the certificate"},
        {"key file holding only a certificate", cert_pem(renewed.cert.get()), cert_pem(renewed.cert.get()),
         "No private key found in " + key},
        {"key file missing", cert_pem(renewed.cert.get()), std::nullopt,
         "No such file or directory (os error 2), reading " + key},
        {"certificate cut short", cert_pem(renewed.cert.get()).substr(0, 100), sec1_pem(renewed.key.get()),
         R"(section end "-----END CERTIFICATE-----" missing)"},
    };
    int next_ip = 110;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are rewritten in every case; a key file removed in one case is recreated by
        // the next case's put.
        put(m, cert_name, c.cert_text);
        if (c.key_text) {
            put(m, key_name, *c.key_text);
        } else {
            std::filesystem::remove(m.dir / key_name);
        }
        relay.signal(SIGHUP);
        const std::string message = "TLS reload failed, keeping the previous certificate: " + c.report;
        const auto failed = relay.wait_for_line(message);
        ASSERT_TRUE(failed) << testing::PrintToString(relay.lines());
        EXPECT_TRUE(is_record(*failed, "ERROR", "oskrel_relay", message)) << *failed;

        // After every refusal, a new handshake still gets the renewed chain, not the original one.
        TlsWsClient later(port, {}, fmt::format("192.0.2.{}", next_ip++));
        ASSERT_FALSE(later.error()) << later.error().message();
        EXPECT_EQ(later.presented_chain(), new_chain);
    }
    // Only the first SIGHUP succeeded, so exactly one success record is expected across all five
    // signals.
    EXPECT_EQ(std::count_if(relay.lines().begin(), relay.lines().end(),
                            [](const std::string& line) { return line.find("Reloaded TLS cert") != std::string::npos; }),
              1);
}

}  // namespace
}  // namespace oskrel::test
