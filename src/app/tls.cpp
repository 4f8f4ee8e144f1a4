/*
 * Turns a certificate file and a key file into a shared TLS server context. PemReader reads a file
 * through a fixed buffer one line at a time. It collects the base64 text between a BEGIN line and
 * the END line that matches it, then decodes that text into one PemBlock per call.
 * load_tls_acceptor first reads every CERTIFICATE block from the certificate file, then the first
 * key block from the key file. It then parses both with OpenSSL's DER decoders, checks that they
 * belong together, and installs them in a context limited to TLS 1.2 and 1.3. ErrorQueueScope
 * empties the OpenSSL error queue on the way in and on the way out of that build.
 */
#include "app/tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace oskrel {
namespace net = boost::asio;

namespace {

// Lines are matched against these by prefix first. Only a line that starts with BEGIN_PREFIX is
// then checked in full by parse_begin_line.
constexpr std::string_view BEGIN_PREFIX = "-----BEGIN";
constexpr std::string_view END_PREFIX = "-----END";
constexpr std::string_view DASHES = "-----";

Error last_os_error() {
    return os_error(boost::system::error_code(errno, boost::system::system_category()));
}

// '\n' is absent because read_line has already removed it. '\r' is included so that a CRLF line
// ending is trimmed like trailing spaces.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Without this, "-----END CERTIFICATE-----\r" from a CRLF file would never equal the expected end
// line. Leading blanks are kept.
std::string_view trim_end(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// File contents end up on an operator's terminal: keep them to printable ASCII.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Read as unsigned so that bytes of 0x80 and above fail the printable test instead of
        // comparing as negative. A tab, for example, becomes \x09.
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += ch;
        } else {
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    out += '"';
    return out;
}

// Printable ASCII minus space (0x20 lies below the range) and '-'. Those two may appear only as
// single separators between label characters.
bool is_label_char(char c) { return c >= 0x21 && c <= 0x7e && c != '-'; }

// RFC 7468: label = [ labelchar *( ["-" / SP] labelchar ) ]
bool is_valid_label(std::string_view label) {
    // Trace: "RSA PRIVATE KEY" passes. "A--B" fails at the second '-', because after_separator is
    // already true. "A-" fails at the return, because it ends on a separator. An empty label is
    // accepted.
    bool after_separator = true;  // a label may not start with a separator
    for (const char c : label) {
        if (is_label_char(c)) {
            after_separator = false;
        } else if ((c == '-' || c == ' ') && !after_separator) {
            after_separator = true;
        } else {
            return false;
        }
    }
    return label.empty() || !after_separator;
}

std::optional<std::string_view> parse_begin_line(std::string_view line) {
    // "-----BEGIN" has 10 characters, so the label starts at index 11. The shortest accepted line
    // is "-----BEGIN -----" (16 characters, empty label). The caller has already checked the
    // BEGIN_PREFIX prefix.
    constexpr std::size_t prefix = BEGIN_PREFIX.size() + 1;  // with its space
    if (line.size() < prefix + DASHES.size() || line[BEGIN_PREFIX.size()] != ' ' || !line.ends_with(DASHES))
        return std::nullopt;
    // Example: "-----BEGIN CERTIFICATE-----" has 27 characters, so substr(11, 27 - 11 - 5) gives
    // "CERTIFICATE".
    const auto label = line.substr(prefix, line.size() - prefix - DASHES.size());
    if (!is_valid_label(label)) return std::nullopt;
    return label;
}

// Each alphabet character maps to its index 0..63 and every other byte to -1. next uses the -1 to
// reject characters, and decode_base64 uses the values.
constexpr std::array<signed char, 256> BASE64_VALUES = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return values;
}();

int base64_value(char c) { return BASE64_VALUES[static_cast<unsigned char>(c)]; }

Error base64_error(std::string_view label, std::size_t line, std::string_view problem) {
    return Error{fmt::format("invalid base64 in {} block at line {}: {}", quoted(label), line, problem), {}};
}

// `text` holds only alphabet characters and '='.
Result<std::vector<unsigned char>> decode_base64(std::string_view text, std::string_view label, std::size_t line) {
    // Empty text passes every check and decodes to no bytes.
    if (text.size() % 4 != 0)
        return base64_error(label, line, fmt::format("length {} is not a multiple of 4", text.size()));
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // Any '=' before the final one or two counts as misplaced. "====" fails here: padding is 2,
    // but the first '=' is at 0.
    if (text.find('=') < text.size() - padding) return base64_error(label, line, "misplaced padding");

    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Four 6-bit values fill the low 24 bits of group. A '=' contributes zero bits.
            group = (group << 6) | static_cast<std::uint32_t>(c == '=' ? 0 : base64_value(c));
        }
        // Only the last group is shortened. Example: "QQ==" builds group 0x410000 and emits one
        // byte, 0x41.
        const std::size_t bytes = i + 4 == text.size() ? 3 - padding : 3;
        for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<unsigned char>(group >> (16 - 8 * k)));
    }
    return out;
}

Error section_end_missing(std::string_view end_line) {
    return Error{fmt::format("section end {} missing", quoted(end_line)), {}};
}

// ---- OpenSSL ----

template <auto Free>
struct Deleter {
    // Free is the OpenSSL release function named in each alias below, so each unique_ptr frees its
    // object the library's way.
    template <class T>
    void operator()(T* p) const noexcept { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

/** Takes every queued OpenSSL error, most recent first, leaving the queue empty. */
std::vector<std::string> take_openssl_errors() {
    std::vector<std::string> texts;
    // ERR_get_error yields the oldest error first, so the list is reversed on return.
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        texts.emplace_back(buffer.data());
    }
    ERR_clear_error();
    return {texts.rbegin(), texts.rend()};
}

Error tls_error(std::string message) { return Error{std::move(message), take_openssl_errors()}; }

/** Empties the thread's OpenSSL error queue when it goes out of scope, whichever way out that is. */
struct ErrorQueueScope {
    // Clearing on entry as well keeps errors left by earlier calls out of the causes reported
    // here.
    ErrorQueueScope() { ERR_clear_error(); }
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
    ~ErrorQueueScope() { ERR_clear_error(); }
};

enum class KeyForm { pkcs1, pkcs8, sec1 };

// form comes from the PEM label and decides which DER decoder parse_private_key uses.
struct PrivateKeyDer {
    KeyForm form;
    std::vector<unsigned char> der;
};

std::optional<KeyForm> key_form(std::string_view label) {
    if (label == "RSA PRIVATE KEY") return KeyForm::pkcs1;
    if (label == "PRIVATE KEY") return KeyForm::pkcs8;
    if (label == "EC PRIVATE KEY") return KeyForm::sec1;
    return std::nullopt;
}

PkeyPtr parse_private_key(const PrivateKeyDer& key) {
    // The d2i calls advance p past what they consumed. The check below rejects any bytes left
    // after the structure.
    const unsigned char* p = key.der.data();
    const auto* const end = key.der.data() + key.der.size();
    const auto length = static_cast<long>(key.der.size());
    PkeyPtr pkey;
    switch (key.form) {
    case KeyForm::pkcs1: pkey.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length)); break;
    case KeyForm::sec1: pkey.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length)); break;
    case KeyForm::pkcs8: {
        // info is released when this case ends. The EVP_PKEY made from it is held separately by
        // pkey.
        const Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
        if (info) pkey.reset(EVP_PKCS82PKEY(info.get()));
        break;
    }
    }
    if (!pkey || p != end) return nullptr;
    // Only signing keys a TLS server can use; e.g. X25519 or DSA keys parse but cannot.
    switch (EVP_PKEY_id(pkey.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519: return pkey;
    default: return nullptr;
    }
}

X509Ptr parse_certificate(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // Trailing bytes after the certificate make it count as unparsable.
    if (cert && p != der.data() + der.size()) return nullptr;
    return cert;
}

/** A file that cannot be opened: the system's text names no path, so the report adds it. */
Error naming_file(Error error, std::string_view path) {
    error.message += fmt::format(", reading {}", path);
    return error;
}

// Blocks with other labels are skipped, but they must still be well formed, since next decodes
// them. A file without certificates yields an empty chain, which build_server_context reports.
Result<std::vector<std::vector<unsigned char>>> read_certificates(std::string_view path) {
    auto reader = PemReader::open(path);
    if (!reader) return naming_file(reader.error(), path);
    std::vector<std::vector<unsigned char>> chain;
    for (;;) {
        auto block = reader->next();
        if (!block) return block.error();
        if (!*block) return chain;
        if ((*block)->label == "CERTIFICATE") chain.push_back(std::move((*block)->der));
    }
}

// Returns at the first key block. The reader then closes the file, so later blocks are never read
// or checked.
Result<std::optional<PrivateKeyDer>> read_private_key(std::string_view path) {
    auto reader = PemReader::open(path);
    if (!reader) return naming_file(reader.error(), path);
    for (;;) {
        auto block = reader->next();
        if (!block) return block.error();
        if (!*block) return std::optional<PrivateKeyDer>{};
        if (const auto form = key_form((*block)->label))
            return std::optional<PrivateKeyDer>{PrivateKeyDer{*form, std::move((*block)->der)}};
    }
}

Result<std::shared_ptr<net::ssl::context>> build_server_context(
    const std::vector<std::vector<unsigned char>>& chain_der, const PrivateKeyDer& key_der) {
    // Calls that succeed may still file reasons (a certificate extension the
    // library cannot read, for one), and the thread that loads goes on to serve
    // connections: its next TLS call must not find them.
    const ErrorQueueScope errors;
    // The key is parsed before the chain is checked, so a bad key is reported even when no
    // certificate was found.
    const PkeyPtr key = parse_private_key(key_der);
    if (!key) return tls_error("failed to parse private key as RSA, ECDSA, or EdDSA");
    if (chain_der.empty()) return Error{"peer sent no certificates", {}};

    std::vector<X509Ptr> chain;
    for (const auto& der : chain_der) {
        chain.push_back(parse_certificate(der));
        if (!chain.back()) {
            // chain.size() here is the 1-based position of the certificate that failed.
            return tls_error(chain.size() == 1
                                 ? std::string("failed to parse the end-entity certificate")
                                 : fmt::format("failed to parse certificate {} of the chain", chain.size()));
        }
    }
    // Checked before the context exists: OpenSSL files a key of another type than the
    // certificate in a slot of its own instead of refusing it.
    if (X509_check_private_key(chain.front().get(), key.get()) != 1)
        return tls_error("private key does not match the certificate");

    std::shared_ptr<net::ssl::context> context;
    try {
        // The asio context constructor reports failure by throwing rather than by a return value.
        context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    } catch (const boost::system::system_error& e) {
        return tls_error(fmt::format("failed to create the TLS server configuration: {}", e.code().message()));
    }
    SSL_CTX* const native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
        return tls_error("failed to limit the TLS server to TLS 1.2 and 1.3");
    // SSL_VERIFY_NONE on a server means no client certificate is requested.
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);

    if (SSL_CTX_use_certificate(native, chain.front().get()) != 1)
        return tls_error("the TLS library refused the end-entity certificate");
    // The loop starts at 1 because the end-entity certificate was installed above. i + 1 makes the
    // reported position 1-based.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1)
            return tls_error(fmt::format("the TLS library refused certificate {} of the chain", i + 1));
    }
    if (SSL_CTX_use_PrivateKey(native, key.get()) != 1) return tls_error("the TLS library refused the private key");
    // The pairing the context ended up with, whatever the library did with the slots.
    if (SSL_CTX_check_private_key(native) != 1) return tls_error("private key does not match the certificate");
    return context;
}

}  // namespace

// ---- PemReader ----

Result<PemReader> PemReader::open(std::string_view path) {
    const std::string name(path);
    // c_str would silently cut the path at an embedded NUL, so such a path fails with EINVAL
    // before any open.
    if (name.find('\0') != std::string::npos)
        return os_error(boost::system::error_code(EINVAL, boost::system::system_category()));
    int fd = -1;
    // Retried only when a signal interrupts the call. Any other failure is returned with errno's
    // text.
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    return PemReader(fd);
}

// pos_ and filled_ both start at 0, so the first read_line call fills the buffer.
PemReader::PemReader(int fd) : fd_(fd), buffer_(PEM_READ_BUFFER_SIZE) {}

// The moved-from reader gets fd -1, so its destructor closes nothing.
PemReader::PemReader(PemReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      filled_(other.filled_),
      eof_(other.eof_),
      line_number_(other.line_number_) {}

PemReader::~PemReader() {
    if (fd_ >= 0) ::close(fd_);
}

// A line may span several buffer fills and is appended piece by piece. Once eof_ is set no further
// read is made, and every later call returns false.
Result<bool> PemReader::read_line(std::string& line) {
    line.clear();
    for (;;) {
        if (pos_ == filled_) {
            if (!eof_) {
                const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return last_os_error();
                }
                pos_ = 0;
                filled_ = static_cast<std::size_t>(n);
                eof_ = n == 0;
            }
            if (eof_) {
                // A last line without a line feed still counts.
                if (line.empty()) return false;
                ++line_number_;
                return true;
            }
        }
        const char* const start = buffer_.data() + pos_;
        const auto available = filled_ - pos_;
        // The search covers only the unread part of the buffer. The '\n' itself is consumed but
        // not appended.
        if (const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available))) {
            line.append(start, newline);
            pos_ += static_cast<std::size_t>(newline - start) + 1;
            ++line_number_;
            return true;
        }
        line.append(start, available);
        pos_ = filled_;
    }
}

// Works as a two-state machine. Outside a block, every line is skipped unless it starts with
// BEGIN_PREFIX. Inside one, base64 characters accumulate until the exact end line for that label
// appears.
Result<std::optional<PemBlock>> PemReader::next() {
    struct Open {
        std::string label;
        std::string end_line;
        std::string base64;
    };
    std::optional<Open> open;
    std::string raw;
    for (;;) {
        auto more = read_line(raw);
        if (!more) return more.error();
        if (!*more) {
            if (open) return section_end_missing(open->end_line);
            return std::optional<PemBlock>{};
        }
        const std::string_view line = trim_end(raw);

        if (!open) {
            if (!line.starts_with(BEGIN_PREFIX)) continue;
            const auto label = parse_begin_line(line);
            if (!label) return Error{fmt::format("illegal section start: {}", quoted(line)), {}};
            // For label CERTIFICATE, end_line becomes "-----END CERTIFICATE-----".
            open.emplace(Open{std::string(*label), fmt::format("{} {}{}", END_PREFIX, *label, DASHES), {}});
            continue;
        }
        if (line == open->end_line) {
            // Decode errors report the number of the END line, since decoding happens only once
            // the block is closed.
            auto der = decode_base64(open->base64, open->label, line_number_);
            if (!der) return der.error();
            return std::optional<PemBlock>{PemBlock{std::move(open->label), std::move(*der)}};
        }
        // Another boundary before ours: this block's end never came.
        if (line.starts_with(BEGIN_PREFIX) || line.starts_with(END_PREFIX)) return section_end_missing(open->end_line);
        for (const char c : line) {
            if (is_blank(c)) continue;
            // '=' is let through here. Where it sits is checked in decode_base64.
            if (c != '=' && base64_value(c) < 0)
                return base64_error(open->label, line_number_, fmt::format("invalid character {}", quoted({&c, 1})));
            open->base64 += c;
        }
    }
}

// ---- load_tls_acceptor ----

Result<std::shared_ptr<net::ssl::context>> load_tls_acceptor(std::string_view cert_path, std::string_view key_path) {
    // The certificate file is read in full first. If it fails, the key file is never opened.
    auto chain = read_certificates(cert_path);
    if (!chain) return chain.error();
    auto key = read_private_key(key_path);
    if (!key) return key.error();
    if (!*key) return Error{fmt::format("No private key found in {}", key_path), {}};
    return build_server_context(*chain, **key);
}

}  // namespace oskrel
