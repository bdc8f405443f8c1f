// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QTemporaryDir>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};

// A private key with its certificate, made in memory.
struct Credential {
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::unique_ptr<X509, X509Free> cert;
};

// Issues a certificate for `alt_names` (entries like "IP:127.0.0.1" or "DNS:localhost"),
// signed by `issuer`, or self-signed when there is none. Throws std::runtime_error on failure.
Credential make_credential(const std::string& common_name,
                           const std::vector<std::string>& alt_names, const Credential* issuer,
                           bool is_ca = false);

// One test CA and the server certificates the TLS tests need, plus the CA as a PEM file.
class TestPki {
public:
    TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const Credential& ca() const { return ca_; }
    // For 127.0.0.1 and localhost, signed by the CA.
    const Credential& loopback() const { return loopback_; }
    // For another host name, signed by the CA.
    const Credential& other_name() const { return other_name_; }
    // For 127.0.0.1 and localhost, signed by itself.
    const Credential& self_signed() const { return self_signed_; }
    const std::string& ca_file() const { return ca_file_; }

private:
    QTemporaryDir dir_;
    Credential ca_;
    Credential loopback_;
    Credential other_name_;
    Credential self_signed_;
    std::string ca_file_;
};

// An HTTPS server on loopback that answers every GET with {"secure": true}.
class TlsServer {
public:
    explicit TlsServer(const Credential& credential);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // Handshakes completed, and of those the ones that resumed an earlier session.
    long handshakes() const;
    long resumed_handshakes() const;

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace vantrel::test
