#include "app/tls.hpp"
#include "support/test_certs.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace oskrel {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace test;

/** Keys and certificates shared by every test; RSA generation is the slow part. */
struct Material {
    Identity rsa = self_signed(EVP_PKEY_RSA, "rsa.test");
    Identity ec = self_signed(EVP_PKEY_EC, "ec.test");
    Identity other_ec = self_signed(EVP_PKEY_EC, "other-ec.test");
    Identity ed25519 = self_signed(EVP_PKEY_ED25519, "ed25519.test");
    PkeyPtr x25519 = generate_key(EVP_PKEY_X25519);
    // Issued by the RSA certificate, so that [leaf, rsa.cert] is a real chain.
    X509Ptr leaf = make_certificate(ec.key.get(), "leaf.test", rsa.key.get(), rsa.cert.get());
};

const Material& material() {
    static const Material m;
    return m;
}

// ---- files ----

class TlsFiles : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tls_test.XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, std::string_view text) {
        const auto path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        require(out.good(), "writing a fixture file");
        return path.string();
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string dir() const { return dir_.string(); }

    Result<std::vector<PemBlock>> read_all(const std::string& file) {
        auto reader = PemReader::open(file);
        if (!reader) return reader.error();
        std::vector<PemBlock> blocks;
        for (std::size_t i = 0; i < 1000; ++i) {
            auto block = reader->next();
            if (!block) return block.error();
            if (!*block) return blocks;
            blocks.push_back(std::move(**block));
        }
        throw std::runtime_error("reader never reached the end");
    }

private:
    std::filesystem::path dir_;
};

Bytes leaf_of(net::ssl::context& context) {
    const X509* cert = SSL_CTX_get0_certificate(context.native_handle());
    return cert != nullptr ? cert_der(cert) : Bytes{};
}

// ---- PEM reading ----

TEST_F(TlsFiles, PemReaderYieldsEveryBlockInFileOrder) {
    Bytes large(20000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i * 7 + i / 256);
    const std::string text = "Subject: text outside blocks is ignored\n"
                             "-----BEGIN A-----\r\n"
                             "AAEC\r\n"
                             "-----END A-----\r\n"
                             "not a boundary: -----BEGIN X-----\n"
                             "\n"
                             "-----BEGIN EC PRIVATE KEY-----\n"
                             "  AA E=  \n"
                             "\t\n"
                             "-----END EC PRIVATE KEY-----   \n"
                             "-----BEGIN -----\n"
                             "-----END -----\n" +
                             pem("DATA", large) +
                             "-----BEGIN X.509 CRL-----\n"
                             "AAAA\n"
                             "-----END X.509 CRL-----";  // no final line feed
    const auto blocks = read_all(write("blocks.pem", text));
    ASSERT_TRUE(blocks) << blocks.error().message;
    const std::vector<PemBlock> expected{
        {"A", {0x00, 0x01, 0x02}},
        {"EC PRIVATE KEY", {0x00, 0x01}},
        {"", {}},
        {"DATA", large},
        {"X.509 CRL", {0x00, 0x00, 0x00}},
    };
    EXPECT_EQ(*blocks, expected);
}

TEST_F(TlsFiles, PemReaderFollowsLinesAcrossBufferRefills) {
    const std::string block = cert_pem(material().ec.cert.get());
    const Bytes expected = cert_der(material().ec.cert.get());
    // Every line of the block, and the padding line itself, meets a refill once.
    for (std::size_t pad = PEM_READ_BUFFER_SIZE - block.size(); pad <= PEM_READ_BUFFER_SIZE + 2; ++pad) {
        SCOPED_TRACE(pad);
        const auto blocks = read_all(write("shifted.pem", std::string(pad - 1, '#') + "\n" + block));
        ASSERT_TRUE(blocks) << blocks.error().message;
        ASSERT_EQ(blocks->size(), 1u);
        ASSERT_EQ(blocks->front().der, expected);
    }
}

TEST_F(TlsFiles, PemReaderRejectsMalformedBlocks) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"-----BEGIN CERTIFICATE-----\nAAAA\n", R"(section end "-----END CERTIFICATE-----" missing)"},
        {"-----BEGIN CERTIFICATE-----\n", R"(section end "-----END CERTIFICATE-----" missing)"},
        {"-----BEGIN A-----\nAAAA\n-----END B-----\n", R"(section end "-----END A-----" missing)"},
        {"-----BEGIN A-----\nAAAA\n-----BEGIN B-----\nAAAA\n-----END B-----\n",
         R"(section end "-----END A-----" missing)"},
        {"-----BEGIN A-----\nAAAA\n-----END A----\n", R"(section end "-----END A-----" missing)"},
        {"-----BEGIN CERTIFICATE\nAAAA\n", R"(illegal section start: "-----BEGIN CERTIFICATE")"},
        {"-----BEGIN CERTIFICATE----- trailer\n", R"(illegal section start: "-----BEGIN CERTIFICATE----- trailer")"},
        {"-----BEGINCERTIFICATE-----\n", R"(illegal section start: "-----BEGINCERTIFICATE-----")"},
        {"-----BEGIN CERTIFICATE------\n", R"(illegal section start: "-----BEGIN CERTIFICATE------")"},
        {"-----BEGIN EC  KEY-----\n", R"(illegal section start: "-----BEGIN EC  KEY-----")"},
        {"-----BEGIN \x01\"-----\r\n", R"(illegal section start: "-----BEGIN \x01\"-----")"},
        {"-----BEGIN A-----\nAA!A\n-----END A-----\n", R"(invalid base64 in "A" block at line 2: invalid character "!")"},
        {"-----BEGIN A-----\nAAAA\nAA\xff\n-----END A-----\n",
         R"(invalid base64 in "A" block at line 3: invalid character "\xff")"},
        {"-----BEGIN A-----\nAAAA\nAAA\n-----END A-----\n",
         R"(invalid base64 in "A" block at line 4: length 7 is not a multiple of 4)"},
        {"-----BEGIN A-----\nAA==\nAAAA\n-----END A-----\n",
         R"(invalid base64 in "A" block at line 4: misplaced padding)"},
        {"-----BEGIN A-----\nA===\n-----END A-----\n", R"(invalid base64 in "A" block at line 3: misplaced padding)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto blocks = read_all(write("bad.pem", c.text));
        ASSERT_FALSE(blocks);
        EXPECT_EQ(blocks.error().message, c.message);
    }
}

// ---- load_tls_acceptor ----

TEST_F(TlsFiles, LoadsEveryKeyFormWithItsCertificate) {
    const auto& m = material();
    struct Case {
        const char* name;
        std::string cert_file;
        std::string key_file;
        const X509* leaf;
    };
    const Case cases[] = {
        {"RSA PKCS#1", cert_pem(m.rsa.cert.get()), pkcs1_pem(m.rsa.key.get()), m.rsa.cert.get()},
        {"RSA PKCS#8", cert_pem(m.rsa.cert.get()), pkcs8_pem(m.rsa.key.get()), m.rsa.cert.get()},
        {"EC SEC1", cert_pem(m.ec.cert.get()), sec1_pem(m.ec.key.get()), m.ec.cert.get()},
        {"EC PKCS#8", cert_pem(m.ec.cert.get()), pkcs8_pem(m.ec.key.get()), m.ec.cert.get()},
        {"Ed25519 PKCS#8", cert_pem(m.ed25519.cert.get()), pkcs8_pem(m.ed25519.key.get()), m.ed25519.cert.get()},
        {"other blocks around the certificate", "notes\n" + pkcs8_pem(m.ec.key.get()) + cert_pem(m.ec.cert.get()),
         sec1_pem(m.ec.key.get()), m.ec.cert.get()},
        {"other blocks before the key", cert_pem(m.rsa.cert.get()),
         cert_pem(m.rsa.cert.get()) + public_key_pem(m.rsa.key.get()) + encrypted_pem(m.rsa.key.get()) +
             pkcs8_pem(m.rsa.key.get()),
         m.rsa.cert.get()},
        {"the first key block wins", cert_pem(m.ec.cert.get()),
         sec1_pem(m.ec.key.get()) + pkcs8_pem(m.rsa.key.get()), m.ec.cert.get()},
        {"nothing after the key is read", cert_pem(m.rsa.cert.get()),
         pkcs1_pem(m.rsa.key.get()) + "-----BEGIN BROKEN\n-----BEGIN A-----\n!!\n", m.rsa.cert.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = load_tls_acceptor(write("cert.pem", c.cert_file), write("key.pem", c.key_file));
        ASSERT_TRUE(context) << error_report(context.error());
        EXPECT_EQ(leaf_of(**context), cert_der(c.leaf));
        SSL_CTX* native = (*context)->native_handle();
        EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(native), TLS1_3_VERSION);
    }
}

/** `id`'s certificate again with one more extension, `nid`, whose value is `der` as it stands; signed anew. */
X509Ptr with_extension(const Identity& id, int nid, const Bytes& der) {
    X509Ptr cert(X509_dup(id.cert.get()));
    require(cert != nullptr, "X509_dup");
    const std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>> value(ASN1_OCTET_STRING_new());
    require(value && ASN1_OCTET_STRING_set(value.get(), der.data(), static_cast<int>(der.size())) == 1, "value");
    const std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>> extension(
        X509_EXTENSION_create_by_NID(nullptr, nid, 0, value.get()));
    require(extension && X509_add_ext(cert.get(), extension.get(), -1) == 1, "X509_add_ext");
    const EVP_MD* digest = EVP_PKEY_id(id.key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    require(X509_sign(cert.get(), id.key.get(), digest) > 0, "X509_sign");
    return cert;
}

TEST_F(TlsFiles, LoadedCertificateWithAnUnreadableExtensionLeavesNoErrorBehind) {
    // The TLS library uses such a certificate, but reading its extensions
    // files a reason that the next TLS call on this thread would find.
    const auto& m = material();
    const Bytes not_a_sequence{0x04, 0x02, 0xff, 0xff};
    struct Case {
        const char* name;
        const Identity& id;
        int nid;
    };
    const Case cases[] = {
        {"authority key identifier", m.ed25519, NID_authority_key_identifier},
        {"basic constraints", m.ec, NID_basic_constraints},
        {"key usage", m.rsa, NID_key_usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const X509Ptr cert = with_extension(c.id, c.nid, not_a_sequence);
        ERR_clear_error();
        const auto context = load_tls_acceptor(write("cert.pem", cert_pem(cert.get())),
                                               write("key.pem", pkcs8_pem(c.id.key.get())));
        ASSERT_TRUE(context) << error_report(context.error());
        EXPECT_EQ(leaf_of(**context), cert_der(cert.get()));
        EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left behind";
    }
}

TEST_F(TlsFiles, RefusesKeysAndCertificatesItCannotUse) {
    const auto& m = material();
    Bytes trailing = pkcs8_der(m.ec.key.get());
    trailing.push_back(0);
    const Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x01};
    struct Case {
        const char* name;
        std::string cert_file;
        std::string key_file;
        std::string message;
        bool openssl_reason;
    };
    const std::string no_key_parse = "failed to parse private key as RSA, ECDSA, or EdDSA";
    const std::string mismatch = "private key does not match the certificate";
    const Case cases[] = {
        {"RSA key, EC certificate", cert_pem(m.ec.cert.get()), pkcs1_pem(m.rsa.key.get()), mismatch, true},
        {"EC key, another EC certificate", cert_pem(m.other_ec.cert.get()), sec1_pem(m.ec.key.get()), mismatch,
         true},
        {"the first key block wins", cert_pem(m.rsa.cert.get()),
         sec1_pem(m.ec.key.get()) + pkcs8_pem(m.rsa.key.get()), mismatch, true},
        {"chain in the wrong order", cert_pem(m.rsa.cert.get()) + cert_pem(m.leaf.get()), sec1_pem(m.ec.key.get()),
         mismatch, true},
        {"X25519 key", cert_pem(m.ec.cert.get()), pkcs8_pem(m.x25519.get()), no_key_parse, false},
        {"garbage key", cert_pem(m.ec.cert.get()), pem("PRIVATE KEY", garbage), no_key_parse, true},
        {"SEC1 key labelled PKCS#1", cert_pem(m.ec.cert.get()), pem("RSA PRIVATE KEY", traditional_der(m.ec.key.get())),
         no_key_parse, false},
        {"key with trailing data", cert_pem(m.ec.cert.get()), pem("PRIVATE KEY", trailing), no_key_parse, false},
        {"no certificate", pkcs8_pem(m.ec.key.get()), sec1_pem(m.ec.key.get()), "peer sent no certificates", false},
        {"empty certificate file", "", sec1_pem(m.ec.key.get()), "peer sent no certificates", false},
        {"key refused before an empty chain", "", pem("PRIVATE KEY", garbage), no_key_parse, true},
        {"garbage end-entity certificate", pem("CERTIFICATE", garbage), sec1_pem(m.ec.key.get()),
         "failed to parse the end-entity certificate", true},
        {"garbage chain certificate", cert_pem(m.ec.cert.get()) + pem("CERTIFICATE", garbage),
         sec1_pem(m.ec.key.get()), "failed to parse certificate 2 of the chain", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = load_tls_acceptor(write("cert.pem", c.cert_file), write("key.pem", c.key_file));
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error().message, c.message);
        if (c.openssl_reason) {
            EXPECT_FALSE(context.error().causes.empty());
        }
        EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left behind";
    }
}

TEST_F(TlsFiles, ReportsAMissingKeyWithTheKeyPathAsGiven) {
    const auto& m = material();
    const std::string cert = write("cert.pem", cert_pem(m.ec.cert.get()));
    const std::string keys[] = {
        encrypted_pem(m.ec.key.get()),
        "",
        cert_pem(m.ec.cert.get()) + public_key_pem(m.ec.key.get()),
        "-----BEGIN ENCRYPTED PRIVATE KEY-----\n-----END ENCRYPTED PRIVATE KEY-----\n",
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        write("key.pem", key);
        const std::string as_given = dir() + "//./key.pem";
        const auto context = load_tls_acceptor(cert, as_given);
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error().message, fmt::format("No private key found in {}", as_given));
    }
}

TEST_F(TlsFiles, ReportsTheFirstFailureInLoadingOrder) {
    const auto& m = material();
    const std::string cert = write("cert.pem", cert_pem(m.ec.cert.get()));
    const std::string key = write("key.pem", sec1_pem(m.ec.key.get()));
    const std::string no_cert = write("no-cert.pem", sec1_pem(m.ec.key.get()));
    const std::string truncated_cert = write("truncated.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
    const std::string bad_after_cert =
        write("bad-after.pem", cert_pem(m.ec.cert.get()) + "-----BEGIN TRAILER-----\nAAAA\n");
    const std::string missing = path("missing.pem");
    // The system's text names no file: the report adds the one it could not read.
    const auto enoent = [](const std::string& file) { return "No such file or directory (os error 2), reading " + file; };
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string message;
    };
    const Case cases[] = {
        {"missing certificate file", missing, key, enoent(missing)},
        {"both files missing", missing, missing, enoent(missing)},
        {"missing key file", cert, missing, enoent(missing)},
        {"empty certificate path", "", key, enoent("")},
        {"certificate path is a directory", dir(), key, "Is a directory (os error 21)"},
        {"key file opened before the empty chain is refused", no_cert, missing, enoent(missing)},
        {"certificate file read before the key file", truncated_cert, missing,
         R"(section end "-----END CERTIFICATE-----" missing)"},
        {"certificate file read to its end", bad_after_cert, key,
         R"(section end "-----END TRAILER-----" missing)"},
        {"malformed block before the key", cert, write("bad-key.pem", "-----BEGIN KEY\n" + sec1_pem(m.ec.key.get())),
         R"(illegal section start: "-----BEGIN KEY")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = load_tls_acceptor(c.cert, c.key);
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error().message, c.message);
        EXPECT_TRUE(context.error().causes.empty());
    }
}

// ---- handshakes over loopback ----

struct ClientOffer {
    int max_version = TLS1_3_VERSION;
    const char* server_name = nullptr;
    std::string alpn;  // wire format: length-prefixed names
};

struct HandshakeOutcome {
    std::optional<boost::system::error_code> server;
    std::optional<boost::system::error_code> client;
    int version = 0;
    std::string alpn;
    std::vector<Bytes> presented_chain;
    int certificate_requests = 0;
};

HandshakeOutcome handshake(net::ssl::context& server_context, const ClientOffer& offer) {
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    net::ssl::context client_context(net::ssl::context::tls_client);
    client_context.set_verify_mode(net::ssl::verify_none);
    require(SSL_CTX_set_max_proto_version(client_context.native_handle(), offer.max_version) == 1, "client max");

    HandshakeOutcome out;
    // A client only runs its certificate callback when the server asks for a certificate.
    SSL_CTX_set_cert_cb(
        client_context.native_handle(),
        [](SSL*, void* count) {
            ++*static_cast<int*>(count);
            return 1;
        },
        &out.certificate_requests);

    net::ssl::stream<tcp::socket> server(io, server_context);
    net::ssl::stream<tcp::socket> client(io, client_context);
    if (offer.server_name != nullptr)
        require(SSL_set_tlsext_host_name(client.native_handle(), offer.server_name) == 1, "SNI");
    if (!offer.alpn.empty()) {
        require(SSL_set_alpn_protos(client.native_handle(), reinterpret_cast<const unsigned char*>(offer.alpn.data()),
                                    static_cast<unsigned>(offer.alpn.size())) == 0,
                "ALPN");
    }

    acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
        if (ec) {
            out.server = ec;
            return;
        }
        server.async_handshake(net::ssl::stream_base::server, [&](boost::system::error_code e) { out.server = e; });
    });
    client.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
        if (ec) {
            out.client = ec;
            return;
        }
        client.async_handshake(net::ssl::stream_base::client, [&](boost::system::error_code e) { out.client = e; });
    });
    // A bound on a broken test, not a time limit on the handshake.
    io.run_for(std::chrono::seconds(30));

    SSL* ssl = client.native_handle();
    out.version = SSL_version(ssl);
    const unsigned char* alpn = nullptr;
    unsigned alpn_size = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_size);
    out.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_size);
    if (const auto* chain = SSL_get_peer_cert_chain(ssl)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) out.presented_chain.push_back(cert_der(sk_X509_value(chain, i)));
    }
    return out;
}

void expect_completed(const HandshakeOutcome& out) {
    ASSERT_TRUE(out.server && out.client) << "handshake did not finish";
    EXPECT_FALSE(*out.server) << out.server->message();
    EXPECT_FALSE(*out.client) << out.client->message();
}

TEST_F(TlsFiles, ServesTls13AndTls12WithoutAlpnOrClientCertificates) {
    const auto& m = material();
    struct Case {
        const char* name;
        const Identity& identity;
        ClientOffer offer;
        int expected_version;
    };
    const std::string h2_and_http11("\x02h2\x08http/1.1", 12);
    const Case cases[] = {
        {"RSA, TLS 1.3", m.rsa, {}, TLS1_3_VERSION},
        {"RSA, TLS 1.2", m.rsa, {TLS1_2_VERSION, nullptr, ""}, TLS1_2_VERSION},
        {"EC, TLS 1.3, unrelated server name", m.ec, {TLS1_3_VERSION, "unrelated.example", ""}, TLS1_3_VERSION},
        {"EC, TLS 1.2, ALPN offered", m.ec, {TLS1_2_VERSION, nullptr, h2_and_http11}, TLS1_2_VERSION},
        {"Ed25519, TLS 1.3, ALPN and server name", m.ed25519, {TLS1_3_VERSION, "ed25519.test", h2_and_http11},
         TLS1_3_VERSION},
        {"Ed25519, TLS 1.2", m.ed25519, {TLS1_2_VERSION, nullptr, ""}, TLS1_2_VERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = load_tls_acceptor(write("cert.pem", cert_pem(c.identity.cert.get())),
                                         write("key.pem", pkcs8_pem(c.identity.key.get())));
        ASSERT_TRUE(context) << error_report(context.error());
        const auto out = handshake(**context, c.offer);
        expect_completed(out);
        EXPECT_EQ(out.version, c.expected_version);
        EXPECT_EQ(out.alpn, "");
        EXPECT_EQ(out.certificate_requests, 0);
        EXPECT_EQ(out.presented_chain, std::vector<Bytes>{cert_der(c.identity.cert.get())});
    }
}

TEST_F(TlsFiles, PresentsTheChainInFileOrderFromOneCombinedFile) {
    const auto& m = material();
    const std::string combined =
        write("combined.pem", sec1_pem(m.ec.key.get()) + cert_pem(m.leaf.get()) + cert_pem(m.rsa.cert.get()));
    auto context = load_tls_acceptor(combined, combined);
    ASSERT_TRUE(context) << error_report(context.error());
    const auto out = handshake(**context, {});
    expect_completed(out);
    EXPECT_EQ(out.presented_chain, (std::vector<Bytes>{cert_der(m.leaf.get()), cert_der(m.rsa.cert.get())}));
}

}  // namespace
}  // namespace oskrel
