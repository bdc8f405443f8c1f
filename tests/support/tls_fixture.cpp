// SPDX-License-Identifier: Apache-2.0
#include "tls_fixture.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace vantrel::test {

namespace {

// Builds short-lived X.509 credentials in memory with OpenSSL and serves one of them over HTTPS
// from a thread of its own. make_credential does the issuing; TestPki calls it for a CA first,
// because two of its server certificates are signed with that CA, then writes the CA certificate
// as PEM so that a client can load it as a trust root. TlsServer takes a finished credential,
// binds a port, and listens until its destructor stops and joins the thread. Failures caught by
// require surface as std::runtime_error.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    require(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension is still ours to free, and it is freed before
    // the check that may throw. Position -1 appends.
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    require(added == 1, "add extension");
}

}  // namespace

Credential make_credential(const std::string& common_name,
                           const std::vector<std::string>& alt_names, const Credential* issuer,
                           bool is_ca) {
    // Shared by all calls in the process, so two certificates from the same issuer do not carry
    // the same serial number.
    static long serial = 1;
    Credential made;
    // P-256 keys are made in microseconds, which keeps the fixture cheap.
    made.key.reset(EVP_EC_gen("P-256"));
    require(made.key != nullptr, "key");
    made.cert.reset(X509_new());
    X509* cert = made.cert.get();
    require(cert != nullptr, "certificate");

    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    require(X509_set_version(cert, 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from an hour ago until a day from now, so a slightly different clock does not reject
    // it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    require(X509_set_pubkey(cert, made.key.get()) == 1, "public key");

    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                               -1, 0);
    // Without an issuer the certificate names itself and is signed with its own key.
    X509* issuer_cert = issuer ? issuer->cert.get() : cert;
    EVP_PKEY* issuer_key = issuer ? issuer->key.get() : made.key.get();
    require(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)) == 1, "issuer");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // "hash" is computed from the subject's public key and "keyid:always" is copied from the
    // issuer's key identifier, so the key must already be set and the issuer must carry that
    // extension, as those made here do.
    X509V3_set_ctx(&ctx, issuer_cert, cert, nullptr, nullptr, 0);
    add_extension(cert, &ctx, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
    add_extension(cert, &ctx, NID_key_usage,
                  is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
    if (issuer) add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    if (!is_ca) add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth");
    if (!alt_names.empty()) {
        std::string joined;
        for (const auto& name : alt_names) joined += (joined.empty() ? "" : ",") + name;
        add_extension(cert, &ctx, NID_subject_alt_name, joined);
    }
    // Signing comes last because the signature covers all fields and extensions. X509_sign returns
    // the signature's length, hence the test for more than zero.
    require(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "signature");
    return made;
}

// Members are initialised in the order the class declares them, so ca_ must stay declared before
// the credentials that take its address.
TestPki::TestPki()
    : ca_(make_credential("Vantrel Test CA", {}, nullptr, true)),
      loopback_(make_credential("127.0.0.1", {"IP:127.0.0.1", "DNS:localhost"}, &ca_)),
      other_name_(make_credential("example.invalid", {"DNS:example.invalid"}, &ca_)),
      self_signed_(make_credential("127.0.0.1", {"IP:127.0.0.1", "DNS:localhost"}, nullptr)) {
    require(dir_.isValid(), "temporary directory");
    ca_file_ = dir_.filePath("ca.pem").toStdString();
    FILE* file = std::fopen(ca_file_.c_str(), "w");
    require(file != nullptr, "open CA file");
    const int written = PEM_write_X509(file, ca_.cert.get());
    std::fclose(file);
    require(written == 1, "write CA file");
}

TlsServer::TlsServer(const Credential& credential)
    : server_(credential.cert.get(), credential.key.get()) {
    if (!server_.is_valid()) throw std::runtime_error("TLS server did not accept its credential");
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"secure": true})", "application/json");
    });
    // Binding happens here and not on the thread, so the port is known before the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the loop runs, so a destructor racing ahead would hang the join.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

long TlsServer::handshakes() const { return SSL_CTX_sess_accept_good(server_.ssl_context()); }

long TlsServer::resumed_handshakes() const { return SSL_CTX_sess_hits(server_.ssl_context()); }

TlsServer::~TlsServer() {
    // Stopping makes listen_after_bind() return; joining first would wait forever.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace vantrel::test
