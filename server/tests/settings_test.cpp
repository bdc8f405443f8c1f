// SPDX-License-Identifier: Apache-2.0
// The settings as the operator writes them: flags and environment variables, and what each
// accepts.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace vantrel::service {
namespace {

std::variant<Settings, std::string> parse(std::vector<std::string> args,
                                          std::map<std::string, std::string> environment = {}) {
    args.insert(args.begin(), "vantrel-session-service");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return parse_settings(static_cast<int>(argv.size()), argv.data(),
                          [&](const char* name) -> std::optional<std::string> {
                              const auto found = environment.find(name);
                              if (found == environment.end()) return std::nullopt;
                              return found->second;
                          });
}

TEST(PublicUrl, AcceptedAsTheInstallerWillTakeIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://vantrel.example.org", "https://vantrel.example.org"},
        {"https://vantrel.example.org/", "https://vantrel.example.org"},  // the client drops it too
        {"HTTPS://Vantrel.Example.ORG", "https://vantrel.example.org"},
        {"https://vantrel.example.org:8443", "https://vantrel.example.org:8443"},
        {"https://example.org/team-a/vantrel//", "https://example.org/team-a/vantrel"},  // behind a path
        {"https://example.org/%7Eteam", "https://example.org/%7Eteam"},
        {"https://xn--9n2bp8q.example", "https://xn--9n2bp8q.example"},
        {"https://203.0.113.9", "https://203.0.113.9"},
        {"https://[2001:db8::7]:8443", "https://[2001:db8::7]:8443"},
        {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
        {"http://127.255.3.4", "http://127.255.3.4"},
        {"http://[::1]:8787", "http://[::1]:8787"},
        {"http://LocalHost:8787", "http://localhost:8787"},
    };
    for (const auto& [given, kept] : cases) {
        SCOPED_TRACE(given);
        const CheckedUrl checked = check_public_url(given);
        EXPECT_EQ(checked.error, "");
        EXPECT_EQ(checked.url, kept);
    }
}

TEST(PublicUrl, RefusedWithTheReasonAndNeverTheValue) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "expects an absolute https:// URL"},
        {"vantrel.example.org", "expects an absolute https:// URL"},
        {"ftp://vantrel.example.org", "expects an absolute https:// URL"},
        {"https:/vantrel.example.org", "expects an absolute https:// URL"},
        {"https://", "names no host"},
        {"https://:8443", "names no host"},
        {"https://manager:hunter2@vantrel.example.org", "must not hold a user name or password"},
        {"https://vantrel.example.org/?hunter2", "must not hold a query"},
        {"https://vantrel.example.org#hunter2", "must not hold a fragment"},
        {"https://vantrel.example.org:0", "port that is not a number from 1 to 65535"},
        {"https://vantrel.example.org:65536", "port that is not a number from 1 to 65535"},
        {"https://vantrel.example.org:", "port that is not a number from 1 to 65535"},
        {"https://vantrel.example.org:84a3", "port that is not a number from 1 to 65535"},
        {"https://vantrel..example.org", "neither a DNS name nor an IP address"},
        {"https://-vantrel.example.org", "neither a DNS name nor an IP address"},
        {"https://vantrel_example.org", "neither a DNS name nor an IP address"},
        {"https://\xED\x8C\x80.example", "xn-- form"},  // 팀.example
        {"https://[2001:db8::zz]", "neither a DNS name nor an IP address"},
        {"https://[::1", "neither a DNS name nor an IP address"},
        {"https://vantrel.example.org/a b", "characters other than"},
        {"https://vantrel.example.org/a\"&calc", "characters other than"},
        {"https://vantrel.example.org/%zz", "characters other than"},
        {"https://vantrel.example.org/%4", "characters other than"},
        // Plain HTTP leaves this machine only through what the installer refuses.
        {"http://vantrel.example.org", "http:// only for this machine"},
        {"http://192.0.2.7:8787", "http:// only for this machine"},
        {"http://128.0.0.1", "http:// only for this machine"},
        {"http://127.0.0.01", "neither a DNS name nor an IP address"},  // not four plain numbers
        {"http://localhost.example.org", "http:// only for this machine"},
        {"http://[::2]", "http:// only for this machine"},
        {"https://example.org/" + std::string(240, 'a'), "longer than 255 characters"},
    };
    for (const auto& [given, says] : cases) {
        SCOPED_TRACE(given);
        const CheckedUrl checked = check_public_url(given);
        EXPECT_EQ(checked.url, "");
        EXPECT_NE(checked.error.find(says), std::string::npos) << checked.error;
        EXPECT_EQ(checked.error.find("hunter2"), std::string::npos) << checked.error;
    }
}

TEST(PublicUrl, IsASettingOfItsOwnNameWhereAFlagWins) {
    auto from_environment = parse({}, {{"VANTREL_PUBLIC_URL", "https://env.example.org/"}});
    ASSERT_TRUE(std::holds_alternative<Settings>(from_environment)) << std::get<std::string>(from_environment);
    EXPECT_EQ(std::get<Settings>(from_environment).public_url, "https://env.example.org");

    auto flag_wins = parse({"--public-url=https://flag.example.org"}, {{"VANTREL_PUBLIC_URL", "https://env.example.org"}});
    ASSERT_TRUE(std::holds_alternative<Settings>(flag_wins)) << std::get<std::string>(flag_wins);
    EXPECT_EQ(std::get<Settings>(flag_wins).public_url, "https://flag.example.org");

    auto unset = parse({});
    ASSERT_TRUE(std::holds_alternative<Settings>(unset));
    EXPECT_EQ(std::get<Settings>(unset).public_url, "");

    auto refused = parse({"--public-url", "https://u:hunter2@example.org"});
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_EQ(std::get<std::string>(refused), "--public-url must not hold a user name or password");
    EXPECT_NE(usage_text().find("--public-url URL          VANTREL_PUBLIC_URL"), std::string::npos);
}

// HOST is an IP address the service binds as given: a name is refused while the settings
// are read, naming the setting, rather than at the start with another status and no name.
TEST(Listen, TakesAnAddressAndAPortAndRefusesANameWhileReading) {
    struct Accepted {
        const char* given;
        const char* host;
        std::uint16_t port;
    };
    const Accepted accepted[] = {
        {"127.0.0.1:8787", "127.0.0.1", 8787},
        {"0.0.0.0:443", "0.0.0.0", 443},
        {"[::1]:8787", "::1", 8787},
        {"[::]:0", "::", 0},
        {"[2001:db8::7]:65535", "2001:db8::7", 65535},
    };
    for (const auto& [given, host, port] : accepted) {
        SCOPED_TRACE(given);
        const auto parsed = parse({"--listen", given});
        ASSERT_TRUE(std::holds_alternative<Settings>(parsed)) << std::get<std::string>(parsed);
        EXPECT_EQ(std::get<Settings>(parsed).host, host);
        EXPECT_EQ(std::get<Settings>(parsed).port, port);
    }

    const std::pair<const char*, const char*> refused[] = {
        {"localhost:8787", "--listen expects an IP address as HOST, not a host name"},
        {"vantrel.example.org:8787", "--listen expects an IP address as HOST, not a host name"},
        {"[localhost]:8787", "--listen expects an IP address as HOST, not a host name"},
        {"127.0.0.01:8787", "--listen expects an IP address as HOST, not a host name"},
        {"[]:8787", "--listen expects an IP address as HOST, not a host name"},
        {"::1:8787", "--listen expects an IPv6 address in brackets"},
        {"[127.0.0.1]:8787", "--listen expects an IPv4 address without brackets"},
        {"[::1]8787", "--listen expects HOST:PORT"},
        {"[::1]", "--listen expects HOST:PORT"},
        {":8787", "--listen expects HOST:PORT"},
        {"8787", "--listen expects HOST:PORT"},
        {"127.0.0.1:", "--listen has a port that is not a number from 0 to 65535"},
        {"127.0.0.1:65536", "--listen has a port that is not a number from 0 to 65535"},
        {"[::1]:http", "--listen has a port that is not a number from 0 to 65535"},
    };
    for (const auto& [given, says] : refused) {
        SCOPED_TRACE(given);
        const auto parsed = parse({"--listen", given});
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_EQ(std::get<std::string>(parsed).find(says), 0u) << std::get<std::string>(parsed);
    }
    const auto from_environment = parse({}, {{"VANTREL_LISTEN", "localhost:8787"}});
    ASSERT_TRUE(std::holds_alternative<std::string>(from_environment));
    EXPECT_EQ(std::get<std::string>(from_environment).find("VANTREL_LISTEN expects an IP address as HOST"), 0u);
}

}  // namespace
}  // namespace vantrel::service
