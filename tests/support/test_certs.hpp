#pragma once
// Keys and certificates made at test time with OpenSSL, and their PEM and DER
// encodings, so that no key material lives in the repository.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace oskrel::test {

using Bytes = std::vector<unsigned char>;

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const noexcept { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

/** Throws std::runtime_error("test set-up failed: what") unless `ok`. */
void require(bool ok, const char* what);

/** A new key: EVP_PKEY_RSA (2048 bits), EVP_PKEY_EC (P-256), EVP_PKEY_ED25519, EVP_PKEY_X25519. */
PkeyPtr generate_key(int type);

/** A certificate for `subject` valid for one day, self-signed unless an issuer is given. */
X509Ptr make_certificate(EVP_PKEY* subject, const char* common_name, EVP_PKEY* issuer_key = nullptr,
                         X509* issuer = nullptr);

/** `der` as one PEM block with `label`. */
std::string pem(const char* label, const Bytes& der);

Bytes cert_der(const X509* cert);
std::string cert_pem(const X509* cert);

Bytes pkcs8_der(const EVP_PKEY* key);
std::string pkcs8_pem(const EVP_PKEY* key);

/** The key type's own structure: PKCS#1 for RSA, SEC1 for EC. */
Bytes traditional_der(const EVP_PKEY* key);
std::string pkcs1_pem(const EVP_PKEY* key);
std::string sec1_pem(const EVP_PKEY* key);

/** An "ENCRYPTED PRIVATE KEY" block (PKCS#8, AES-128-CBC, passphrase "secret"). */
std::string encrypted_pem(EVP_PKEY* key);
std::string public_key_pem(const EVP_PKEY* key);

/** A key with a certificate for it. */
struct Identity {
    PkeyPtr key;
    X509Ptr cert;
};

Identity self_signed(int type, const char* common_name);

}  // namespace oskrel::test
