#pragma once
// TLS material: the relay's own PEM reader and the shared TLS server
// configuration built from a certificate file and a key file.
//
// Only the libssl/libcrypto calls that AWS-LC also provides are used, so the
// relay builds against either it or the system OpenSSL.

#include "base/error.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oskrel {

/** Size of the buffer that PEM files are read through. */
inline constexpr std::size_t PEM_READ_BUFFER_SIZE = 8 * 1024;

/** One PEM block: its label and the bytes its base64 text decodes to. */
struct PemBlock {
    std::string label;
    std::vector<unsigned char> der;
    bool operator==(const PemBlock&) const = default;
};

/**
 * Reads one file as a sequence of RFC 7468 blocks ("-----BEGIN LABEL-----",
 * base64 lines, "-----END LABEL-----"), one block per call to `next`, through
 * a buffer of PEM_READ_BUFFER_SIZE bytes. Text outside blocks is ignored;
 * lines may end in CRLF, and blanks inside base64 lines are skipped. Owns the
 * open file until destroyed. Not thread-safe.
 */
class PemReader {
public:
    /** Opens `path`; the error is the system's "{} (os error {})" text. */
    static Result<PemReader> open(std::string_view path);

    PemReader(PemReader&& other) noexcept;
    PemReader& operator=(PemReader&&) = delete;
    ~PemReader();

    /**
     * The next block; std::nullopt at the end of the file. A malformed block
     * is an error, and so is a read error ("{} (os error {})"):
     * - a block left open at the end of the file, or interrupted by another
     *   begin or end line: `section end "-----END LABEL-----" missing`;
     * - a line starting "-----BEGIN" that is not "-----BEGIN " + an RFC 7468
     *   label + "-----": `illegal section start: "<line>"`;
     * - bad base64: `invalid base64 in "LABEL" block at line N: <problem>`.
     * Quoted text escapes '"', '\' and bytes outside printable ASCII as \xNN.
     */
    Result<std::optional<PemBlock>> next();

private:
    explicit PemReader(int fd);
    /** False at the end of the file; the line comes without its '\n'. */
    Result<bool> read_line(std::string& line);

    int fd_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t filled_ = 0;
    bool eof_ = false;
    std::size_t line_number_ = 0;
};

/**
 * Builds the TLS server configuration from two PEM files, once at start-up.
 *
 * The certificate file is read completely first: every "CERTIFICATE" block,
 * in file order, forms the chain (the first is the end-entity certificate).
 * Then the key file is read up to its first "RSA PRIVATE KEY" (PKCS#1),
 * "PRIVATE KEY" (PKCS#8) or "EC PRIVATE KEY" (SEC1) block; later blocks are
 * never read. Both paths may name the same file.
 *
 * The configuration offers TLS 1.2 and 1.3 with the library's default
 * suites and groups, requests no client certificate, takes no part in ALPN
 * and presents the one chain whatever server name a client asks for.
 *
 * Errors (texts exact; OpenSSL's own reasons, when there are any, in
 * `causes`, most recent first):
 * - a file that cannot be opened or read: "{} (os error {})", no path;
 * - a malformed block in either file: as `PemReader::next`;
 * - no key block: "No private key found in {}" with `key_path` as given;
 * - a key that is not a usable RSA, ECDSA or Ed25519 key in its form:
 *   "failed to parse private key as RSA, ECDSA, or EdDSA";
 * - no certificate: "peer sent no certificates";
 * - "failed to parse the end-entity certificate",
 *   "failed to parse certificate {} of the chain" (1-based position);
 * - "private key does not match the certificate";
 * - a certificate or key the TLS library will not use (for example under
 *   its security level): "the TLS library refused the end-entity
 *   certificate", "... refused certificate {} of the chain", "... refused
 *   the private key".
 *
 * Whatever the outcome, the calling thread's OpenSSL error queue is left
 * empty. The returned context is immutable from then on and may be shared
 * by all threads; each connection's transport makes its own TLS session from it.
 */
Result<std::shared_ptr<boost::asio::ssl::context>> load_tls_acceptor(std::string_view cert_path,
                                                                     std::string_view key_path);

}  // namespace oskrel
