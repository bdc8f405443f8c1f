// SPDX-License-Identifier: Apache-2.0
// Which service the streamer is shown: the host of SERVER_URL, nothing that may be secret.
#include "app/service_host.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(ServiceHost, IsTheHostWithAPortOfItsOwnAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://session.vantrel.example", "session.vantrel.example"},
        {"https://Session.Example.ORG/base", "session.example.org"},
        {"https://session.example.org:443", "session.example.org"},  // the scheme's own port
        {"https://session.example.org:8443", "session.example.org:8443"},
        {"http://127.0.0.1:80", "127.0.0.1"},
        {"http://127.0.0.1:8787", "127.0.0.1:8787"},
        {"https://127.0.0.1:80", "127.0.0.1:80"},
        {"http://[::1]:8787/", "[::1]:8787"},
        // Whatever a URL carries besides its host stays out: a password, a path, a query, a fragment.
        {"https://manager:pa55word@session.example.org/team?streamer_token=tok3n#frag", "session.example.org"},
        {"https://xn--x87b.kr", "팀.kr"},
        // No host to name: the window opens all the same, and its calls fail with their reasons.
        {"", ""},
        {"session.example.org", ""},
        {"ftp://session.example.org", ""},
        {"https://", ""},
        {"http://exa mple.org", ""},
    };
    for (const auto& [url, host] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(service_host(url), QString::fromUtf8(host));
    }
}

TEST(ServiceHost, TheTitleLineKeepsTheEndOfALongHost) {
    const QString title = QStringLiteral("Vantrel - 스트리머");
    const qsizetype units = 42;
    EXPECT_EQ(title_with_service(title, QStringLiteral("session.example.org"), units),
              QStringLiteral("Vantrel - 스트리머 (session.example.org)"));
    EXPECT_EQ(title_with_service(title, {}, units), QStringLiteral("Vantrel - 스트리머 (서비스 주소 오류)"));

    const QString long_host = QStringLiteral("vantrel-session.streamers-guild.example.org:8443");
    const QString cut = title_with_service(title, long_host, units);
    EXPECT_EQ(cut.size(), units);
    EXPECT_EQ(cut, QStringLiteral("Vantrel - 스트리머 (…s-guild.example.org:8443)"));

    // Cut between user-perceived characters: a character of two UTF-16 units stays whole.
    const QString astral = QString::fromUtf8("\xF0\x9F\x8E\xAE");
    const QString odd = title_with_service(title, astral.repeated(30), units);
    EXPECT_LE(odd.size(), units);
    EXPECT_TRUE(QStringView(odd).isValidUtf16());
    EXPECT_TRUE(odd.startsWith(title + QStringLiteral(" (…") + astral));
}

}  // namespace
}  // namespace vantrel
