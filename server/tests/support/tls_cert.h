// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>

namespace vantrel::test_support {

// A self-signed certificate (EC P-256, for "localhost", 127.0.0.1 and ::1) and its key,
// made with OpenSSL in a fresh temporary directory that goes away with the object.
class TlsCertificate {
public:
    TlsCertificate();
    ~TlsCertificate();
    TlsCertificate(const TlsCertificate&) = delete;
    TlsCertificate& operator=(const TlsCertificate&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    std::string cert_file() const { return (directory_ / "cert.pem").string(); }  // PEM
    std::string key_file() const { return (directory_ / "key.pem").string(); }    // PEM, PKCS#8

private:
    std::filesystem::path directory_;
};

}  // namespace vantrel::test_support
