// SPDX-License-Identifier: Apache-2.0
// On Windows the TLS tests are not built (see cmake/linux-only-sources.txt); this says so
// in every run instead of leaving them out silently.
#ifdef _WIN32

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(HttpTls, TrustIsCheckedOnLinuxOnly) {
    GTEST_SKIP() << "TLS trust is not tested on Windows builds: the test certificates are "
                    "made with OpenSSL, wine's Schannel accepted a certificate from an "
                    "untrusted CA, and curl 7.88's Schannel does not match IP-address names "
                    "such as 127.0.0.1. The Linux suite (OpenSSL) tests trust.";
}

}  // namespace
}  // namespace vantrel

#endif  // _WIN32
