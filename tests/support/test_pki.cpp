/*
 * Builds short-lived P-256 certificates with OpenSSL and hands them out as PEM text. A TestCa
 * signs itself first, writes its PEM to a temporary file, then signs server certificates with the
 * key it kept, all through one shared certificate builder. ScopedCertFile changes a process-wide
 * environment variable and puts the former state back in its destructor, so nested scopes must end
 * in reverse order.
 */
#include "tests/support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr long validSeconds = 7L * 24 * 3600;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test PKI: ") + what); }

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) fail("EVP_EC_gen");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) fail("X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy (-1 appends it at the end), so this function still owns ext and
    // has to free it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: its own name becomes the issuer name and `key`
// signs it. With an issuer, issuerKey must be the private key of that issuer, or the chain will
// not verify.
X509* newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                     bool isCa, const std::string& san) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial below 2^127, so its DER integer fits in 16 bytes
    // without a leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), validSeconds);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert;
    if (isCa) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The hash is taken from the public key, so X509_set_pubkey has to come first. The
        // authority key identifier of an issued certificate is copied from this extension of its
        // issuer.
        addExtension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
        addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert, signer, NID_subject_alt_name, san);
        addExtension(cert, signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    if (X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) fail("X509_sign");
    return cert;
}

std::string certificatePem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The bytes belong to the BIO, so they are copied into the string before BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string keyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string writeTempFile(const std::string& content) {
    const char* tmp = std::getenv("TMPDIR");
    // mkstemp replaces the X characters in place, so afterwards pattern holds the real path. An
    // empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvane-test-ca-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) fail("mkstemp");
    ::close(fd);
    std::ofstream(pattern, std::ios::binary) << content;
    return pattern;
}

}  // namespace

TestCa::TestCa(const std::string& commonName) {
    EVP_PKEY* key = newKey();
    X509* cert = newCertificate(key, commonName, nullptr, nullptr, true, "");
    caKey_ = key;
    caCert_ = cert;
    caPem_ = certificatePem(cert);
    caFile_ = writeTempFile(caPem_);
    // Issue reads caKey_ and caCert_, so it can run only once both are set.
    localhost_ = Issue("DNS:localhost,IP:127.0.0.1,IP:::1");
}

TestCa::~TestCa() {
    X509_free(static_cast<X509*>(caCert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(caKey_));
    ::unlink(caFile_.c_str());
}

const TestCa& TestCa::Trusted() {
    static const TestCa ca("quorvane test CA");
    return ca;
}

const TestCa& TestCa::Untrusted() {
    static const TestCa ca("quorvane untrusted CA");
    return ca;
}

ServerCertificate TestCa::Issue(const std::string& san) const {
    EVP_PKEY* key = newKey();
    X509* cert = newCertificate(key, "scripted server", static_cast<X509*>(caCert_), static_cast<EVP_PKEY*>(caKey_),
                                false, san);
    ServerCertificate out{certificatePem(cert), keyPem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

ScopedCertFile::ScopedCertFile(const std::string& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) {
        hadOld_ = true;
        // The value is copied because a later setenv may invalidate the pointer that getenv
        // returned.
        old_ = old;
    }
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
}

ScopedCertFile::~ScopedCertFile() {
    if (hadOld_) {
        ::setenv("SSL_CERT_FILE", old_.c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
}

}  // namespace testsupport
