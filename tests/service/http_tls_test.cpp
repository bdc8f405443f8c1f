// SPDX-License-Identifier: Apache-2.0
// Certificate and host-name verification against certificates made here.
#include "service/http_json.h"
#include "tls_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

// Drives http_json over TLS against a local server whose certificates are made by the test's own
// PKI. The first test walks a table of certificate, trust setting and host name, and expects
// either the server's JSON or an ApiError that speaks of the certificate. The second repeats one
// call against a single server and then reads the server's handshake counters.
TEST(HttpTls, OnlyTrustedCertificateForTheHostIsAccepted) {
    const test::TestPki pki;
    struct Case {
        const char* what;
        const test::Credential& server_credential;
        bool trust_test_ca;
        std::string host;
        bool accepted;
    };
    const Case cases[] = {
        {"signed by the trusted CA", pki.loopback(), true, "127.0.0.1", true},
        {"signed by the trusted CA, reached by name", pki.loopback(), true, "localhost", true},
        {"signed by a CA the system does not know", pki.loopback(), false, "127.0.0.1", false},
        {"self-signed", pki.self_signed(), true, "127.0.0.1", false},
        {"self-signed, system store", pki.self_signed(), false, "127.0.0.1", false},
        {"trusted CA, other host name", pki.other_name(), true, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        // Each row gets a server of its own, gone at the end of the pass, so rows with different
        // certificates never share one.
        test::TlsServer server(c.server_credential);
        std::string base = server.url();
        base.replace(base.find("127.0.0.1"), 9, c.host);
        const ServiceEndpoint endpoint{
            base, HttpOptions{.timeout = std::chrono::seconds(5),
                              .extra_ca_file = c.trust_test_ca ? pki.ca_file() : "",
                              .total_timeout = std::chrono::seconds(30)}};
        try {
            const Json result = http_json(endpoint, "GET", "/shutdown/session/status");
            // Reached only when nothing was thrown, so a certificate accepted against the table
            // fails here.
            EXPECT_TRUE(c.accepted) << c.what << " was accepted";
            EXPECT_EQ(result.dump(), R"({"secure":true})") << c.what;
        } catch (const ApiError& e) {
            EXPECT_FALSE(c.accepted) << c.what << ": " << e.what();
            // Refused for its certificate, not for some unrelated failure.
            EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

// Each call opens a connection of its own, but only the first pays for a full handshake.
TEST(HttpTls, LaterCallsResumeTheFirstCallsSession) {
    const test::TestPki pki;
    test::TlsServer server(pki.loopback());
    const ServiceEndpoint endpoint{
        server.url(), HttpOptions{.timeout = std::chrono::seconds(5),
                                  .extra_ca_file = pki.ca_file(),
                                  .total_timeout = std::chrono::seconds(30)}};
    constexpr int calls = 4;
    for (int i = 0; i < calls; ++i) {
        EXPECT_EQ(http_json(endpoint, "GET", "/shutdown/session/status").dump(),
                  R"({"secure":true})");
    }
    // Four calls must make four handshakes. With a kept connection there would be fewer, and the
    // resumption count below would prove nothing.
    EXPECT_EQ(server.handshakes(), calls) << "a connection was kept between calls";
    // The first handshake has no session to resume, which leaves 3 of the 4.
    EXPECT_EQ(server.resumed_handshakes(), calls - 1);
}

}  // namespace
}  // namespace vantrel
