#pragma once

// Certificates made at test time: a trusted test CA (its PEM written to a file for
// SSL_CERT_FILE) with server certificates for chosen names, and a second CA that no
// test trusts.

#include <string>

namespace testsupport {

struct ServerCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
};

class TestCa {
public:
    // The CA that tests put in SSL_CERT_FILE.
    static const TestCa& Trusted();
    // A CA of its own that is in no trust store.
    static const TestCa& Untrusted();

    // The file holding this CA's certificate.
    const std::string& CaFile() const noexcept { return caFile_; }
    const std::string& CaPem() const noexcept { return caPem_; }

    // A server certificate for localhost, 127.0.0.1 and ::1.
    const ServerCertificate& Localhost() const noexcept { return localhost_; }
    // A server certificate whose subjectAltName is `san` (e.g. "DNS:other.invalid").
    ServerCertificate Issue(const std::string& san) const;

    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
    ~TestCa();

private:
    explicit TestCa(const std::string& commonName);

    void* caKey_ = nullptr;   // EVP_PKEY*
    void* caCert_ = nullptr;  // X509*
    std::string caPem_;
    std::string caFile_;
    ServerCertificate localhost_;
};

// Points SSL_CERT_FILE at `file` for the life of the object (the old value restored
// after), so a client opened meanwhile trusts exactly that CA plus the system
// directory.
class ScopedCertFile {
public:
    explicit ScopedCertFile(const std::string& file);
    ~ScopedCertFile();
    ScopedCertFile(const ScopedCertFile&) = delete;
    ScopedCertFile& operator=(const ScopedCertFile&) = delete;

private:
    bool hadOld_ = false;
    std::string old_;
};

}  // namespace testsupport
