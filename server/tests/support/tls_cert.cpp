// SPDX-License-Identifier: Apache-2.0
#include "support/tls_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace vantrel::test_support {

namespace {

// Makes a short-lived TLS identity on disk for tests. The constructor creates a private directory,
// generates the key, fills in the certificate, signs it with that same key and then writes both as
// PEM files; the destructor deletes the directory with its contents. Each step goes through a
// check that throws, and the owning pointers free the OpenSSL objects when that happens.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

void write_pem(const std::filesystem::path& path, auto&& writer) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "cannot create a PEM file");
    // The result is kept so that the file is closed before the check below can throw.
    const bool ok = writer(file) == 1;
    std::fclose(file);
    check(ok, "cannot write a PEM file");
}

}  // namespace

TlsCertificate::TlsCertificate() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-tls-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern must be writable and afterwards holds the
    // real directory name.
    check(mkdtemp(pattern.data()) != nullptr, "cannot create a temporary directory");
    directory_ = pattern;

    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation failed");

    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new failed");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starting an hour back tolerates a clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name,
                                              "DNS:localhost,IP:127.0.0.1,IP:::1");
    check(san != nullptr, "subjectAltName failed");
    X509_add_ext(cert.get(), san, -1);
    // X509_add_ext stored its own copy, so this one is still ours to free.
    X509_EXTENSION_free(san);
    // The signature covers the fields set above, so signing comes last; success returns the
    // signature's size, not 1.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing failed");

    write_pem(directory_ / "cert.pem", [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); });
    write_pem(directory_ / "key.pem", [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
}

TlsCertificate::~TlsCertificate() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace vantrel::test_support
