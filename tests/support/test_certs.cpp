/*
 * Makes throwaway keys and certificates with OpenSSL and turns them into DER bytes or PEM text.
 * Keys come from generate_key and certificates from make_certificate, and self_signed combines the
 * two. The encoders share to_der for DER and a memory BIO for text. Each OpenSSL failure becomes a
 * std::runtime_error through require, naming the step that failed.
 */
#include "support/test_certs.hpp"

#include <fmt/format.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace oskrel::test {

namespace {

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// Uses the two-call i2d convention: the first call, with a null output, only measures; the second
// writes through p and advances it. A size that differs between the two calls throws.
template <class I2d, class T>
Bytes to_der(I2d i2d, const T* object) {
    const int size = i2d(object, nullptr);
    require(size > 0, "DER size");
    Bytes der(static_cast<std::size_t>(size));
    unsigned char* p = der.data();
    require(i2d(object, &p) == size, "DER encoding");
    return der;
}

// Copies the BIO's bytes out, since BIO_get_mem_data points into the BIO's own buffer, which is
// freed with it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(fmt::format("test set-up failed: {}", what));
}

PkeyPtr generate_key(int type) {
    const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    require(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
    if (type == EVP_PKEY_RSA) require(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1, "rsa bits");
    if (type == EVP_PKEY_EC)
        require(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) == 1, "curve");
    EVP_PKEY* key = nullptr;
    require(EVP_PKEY_keygen(ctx.get(), &key) == 1, "keygen");
    return PkeyPtr(key);
}

X509Ptr make_certificate(EVP_PKEY* subject, const char* common_name, EVP_PKEY* issuer_key, X509* issuer) {
    // Shared by every call in the process, so each certificate made gets a distinct serial: 1, 2,
    // 3 and so on.
    static long serial = 1;
    X509Ptr cert(X509_new());
    require(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60);
    require(X509_set_pubkey(cert.get(), subject) == 1, "set pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    // With no issuer, the certificate names itself as issuer and is signed below by its own key,
    // which is what makes it self-signed.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    EVP_PKEY* signer = issuer_key != nullptr ? issuer_key : subject;
    // Ed25519 signs the whole message itself and must be given a null digest; every other signer
    // uses SHA-256.
    const EVP_MD* digest = EVP_PKEY_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    require(X509_sign(cert.get(), signer, digest) > 0, "X509_sign");
    return cert;
}

std::string pem(const char* label, const Bytes& der) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio(bio.get(), label, "", der.data(), static_cast<long>(der.size())) > 0, "PEM_write_bio");
    return bio_text(bio.get());
}

Bytes cert_der(const X509* cert) { return to_der(i2d_X509, cert); }
std::string cert_pem(const X509* cert) { return pem("CERTIFICATE", cert_der(cert)); }

Bytes pkcs8_der(const EVP_PKEY* key) {
    const Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
    require(info != nullptr, "EVP_PKEY2PKCS8");
    return to_der(i2d_PKCS8_PRIV_KEY_INFO, info.get());
}
std::string pkcs8_pem(const EVP_PKEY* key) { return pem("PRIVATE KEY", pkcs8_der(key)); }

Bytes traditional_der(const EVP_PKEY* key) { return to_der(i2d_PrivateKey, key); }
// Both share traditional_der and differ only in the label, so the caller must pass a key of the
// matching type.
std::string pkcs1_pem(const EVP_PKEY* key) { return pem("RSA PRIVATE KEY", traditional_der(key)); }
std::string sec1_pem(const EVP_PKEY* key) { return pem("EC PRIVATE KEY", traditional_der(key)); }

std::string encrypted_pem(EVP_PKEY* key) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    static char passphrase[] = "secret";
    // With no callback, OpenSSL takes the last argument as a null-terminated passphrase. The array
    // is static and non-const because that argument is a plain void pointer.
    require(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_128_cbc(), nullptr, 0, nullptr, passphrase) == 1,
            "encrypted key");
    return bio_text(bio.get());
}

std::string public_key_pem(const EVP_PKEY* key) { return pem("PUBLIC KEY", to_der(i2d_PUBKEY, key)); }

Identity self_signed(int type, const char* common_name) {
    Identity id{generate_key(type), nullptr};
    id.cert = make_certificate(id.key.get(), common_name);
    return id;
}

}  // namespace oskrel::test
