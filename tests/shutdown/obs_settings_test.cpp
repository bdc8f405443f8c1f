// SPDX-License-Identifier: Apache-2.0
#include "shutdown/obs_settings.h"

#include "scoped_env.h"
#include "test_util.h"
#include "obs_folder.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// Checks where the settings for reaching OBS come from: environment variables first, then
// obs-websocket's JSON, then global.ini. The tables feed obs_settings_from a lookup over a map
// and, where files matter, the path of a temporary OBS folder, so precedence and parsing are
// tested without setting real variables. Accepted input is judged by the on/off state, the winning
// source, the address and the password; unusable variables are judged by the text of the
// exception. The last test covers default_obs_config_dir, which takes no lookup, so it changes the
// real environment for the length of a row.
static void PrintTo(ObsSettingsSource source, std::ostream* out) {
    switch (source) {
    case ObsSettingsSource::switched_off: *out << "switched_off"; return;
    case ObsSettingsSource::environment: *out << "environment"; return;
    case ObsSettingsSource::websocket_json: *out << "websocket_json"; return;
    case ObsSettingsSource::global_ini: *out << "global_ini"; return;
    case ObsSettingsSource::not_found: *out << "not_found"; return;
    }
}

namespace {

using Env = std::map<std::string, std::string>;

// Copies the map into the closure, so the lookup stays valid after its argument is gone, as with
// the temporary in lookup_in({}). An absent name gives nullopt while a name set to nothing gives
// an empty string; the tests rely on that difference for VANTREL_OBS_PASSWORD, where an empty
// value still counts as set.
ObsEnvLookup lookup_in(const Env& env) {
    return [env](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

// Passwords are compared without ever being printed.
bool same_password(const std::optional<QString>& a, const std::optional<QString>& b) { return a == b; }

// GoogleTest prints a std::string as readable text, which it does not do for a QString by itself.
// A null and an empty QString both turn into "", so a comparison through this helper cannot tell
// them apart.
std::string utf8(const QString& text) { return text.toStdString(); }

using test::ObsFolder;

// global.ini as OBS 29 on Windows leaves it: a byte-order mark, CRLF line ends, other
// sections around, and values written raw with only '\' doubled.
QByteArray obs29_global_ini(const QByteArray& websocket_section) {
    // The caller's section goes in as it is and must end its own lines with CRLF; the blank line
    // before [BasicWindow] is added here. An empty argument gives a valid file without any
    // [OBSWebSocket] section. The '[' right after \xBF also ends that hex escape: a hex digit
    // there would be read as part of it.
    return QByteArray("\xEF\xBB\xBF[General]\r\nPre19Defaults=false\r\nPre21Defaults=false\r\n"
                      "LastVersion=486539266\r\nFirstRun=true\r\n\r\n") +
           websocket_section +
           QByteArray("\r\n[BasicWindow]\r\nPreviewEnabled=true\r\ngeometry=AdnQywADAAAAAAG9AAAA0w==\r\n");
}

// What obs-websocket 5.5 writes.
QByteArray websocket_json(const char* enabled, const char* port, const char* auth, const char* password) {
    // The arguments are spliced in as raw JSON, not quoted or escaped. A password therefore has to
    // bring its own quotes, as in R"("pw")", and a port of 70000 arrives as a number, which lets a
    // row write a value that no server could use.
    return QByteArray("{\n    \"alerts_enabled\": false,\n    \"auth_required\": ") + auth +
           ",\n    \"first_load\": false,\n    \"server_enabled\": " + enabled + ",\n    \"server_password\": " +
           password + ",\n    \"server_port\": " + port + "\n}";
}

TEST(ObsSettingsFromEnvironment, VariablesWinOverOBSsOwnSettings) {
    ObsFolder folder;
    folder.write_json(websocket_json("true", "4999", "true", "\"from-obs\""));
    const struct {
        const char* name;
        Env env;
        bool enabled;
        QString url;
        std::optional<QString> password;
        ObsSettingsSource source;
    } cases[] = {
        {"off turns it off whatever else is set",
         {{"VANTREL_OBS", "off"}, {"VANTREL_OBS_URL", "http://example.com"}}, false, "", std::nullopt,
         ObsSettingsSource::switched_off},
        {"OFF in capitals and spaces", {{"VANTREL_OBS", " OFF "}}, false, "", std::nullopt,
         ObsSettingsSource::switched_off},
        {"on with nothing else reads OBS's settings", {{"VANTREL_OBS", "on"}}, true, "ws://127.0.0.1:4999",
         "from-obs", ObsSettingsSource::websocket_json},
        {"URL and password", {{"VANTREL_OBS_URL", "ws://127.0.0.1:4455"}, {"VANTREL_OBS_PASSWORD", "pw 비밀"}}, true,
         "ws://127.0.0.1:4455", "pw 비밀", ObsSettingsSource::environment},
        {"URL alone: no password", {{"VANTREL_OBS_URL", "ws://localhost:4460"}}, true, "ws://localhost:4460",
         std::nullopt, ObsSettingsSource::environment},
        {"password alone, even empty: OBS's default address", {{"VANTREL_OBS_PASSWORD", ""}}, true,
         "ws://127.0.0.1:4455", "", ObsSettingsSource::environment},
        {"IPv6 loopback", {{"VANTREL_OBS_URL", "ws://[::1]:4455"}}, true, "ws://[::1]:4455", std::nullopt,
         ObsSettingsSource::environment},
        {"any address of 127/8", {{"VANTREL_OBS_URL", "ws://127.0.0.2:4455"}}, true, "ws://127.0.0.2:4455",
         std::nullopt, ObsSettingsSource::environment},
        {"no port: OBS's default", {{"VANTREL_OBS_URL", "ws://127.0.0.1"}}, true, "ws://127.0.0.1:4455",
         std::nullopt, ObsSettingsSource::environment},
        {"capitals, a slash and spaces", {{"VANTREL_OBS_URL", " WS://LOCALHOST:4455/ "}}, true,
         "ws://localhost:4455", std::nullopt, ObsSettingsSource::environment},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ObsSettings settings = obs_settings_from(lookup_in(c.env), folder.path());
        EXPECT_EQ(settings.enabled, c.enabled);
        EXPECT_EQ(settings.source, c.source);
        // The rows that expect the feature off give "" just to fill the field, so the address is
        // compared for enabled results alone.
        if (c.enabled) {
            EXPECT_EQ(utf8(settings.url.toString()), utf8(c.url));
        }
        // Comparing the optionals keeps "no password" apart from "an empty password": an unset
        // variable expects nullopt, VANTREL_OBS_PASSWORD set to nothing expects "".
        EXPECT_TRUE(same_password(settings.password, c.password)) << "the password differs";
    }
}

// A value that is present but unusable has to throw ObsConfigError instead of being skipped in
// favour of another source. Even an empty VANTREL_OBS or VANTREL_OBS_URL is an error, unlike an
// empty password, which the test above accepts.
TEST(ObsSettingsFromEnvironment, UnusableValuesStopTheStartWithAKoreanMessageNamingTheVariable) {
    // Set in each row beside the bad variable, so a message that dumps its input is caught. The
    // whole string is searched for; its ASCII start keeps an ordinary 비밀번호 in the Korean text from
    // matching.
    const std::string password = "s3cret-비밀번호";
    const struct {
        const char* name;
        const char* variable;
        std::string value;
        // UTF-8 substrings that must all occur in the message. Where the quotes are part of the
        // substring, as in "\"wss\"", the message has to show the rejected piece in quotes.
        std::vector<std::string> mentions;
    } cases[] = {
        {"switch neither off nor on", "VANTREL_OBS", "yes", {"VANTREL_OBS", "\"yes\"", "off"}},
        {"switch present but empty", "VANTREL_OBS", "", {"VANTREL_OBS", "off"}},
        {"empty URL", "VANTREL_OBS_URL", "", {"VANTREL_OBS_URL", "비어"}},
        {"TLS", "VANTREL_OBS_URL", "wss://127.0.0.1:4455", {"VANTREL_OBS_URL", "ws://", "\"wss\""}},
        {"HTTP", "VANTREL_OBS_URL", "http://127.0.0.1:4455", {"VANTREL_OBS_URL", "\"http\""}},
        {"a LAN address", "VANTREL_OBS_URL", "ws://192.168.0.10:4455", {"VANTREL_OBS_URL", "\"192.168.0.10\""}},
        {"a host name", "VANTREL_OBS_URL", "ws://obs.example.com:4455", {"VANTREL_OBS_URL", "obs.example.com"}},
        {"localhost as a prefix", "VANTREL_OBS_URL", "ws://localhost.example.com:4455", {"VANTREL_OBS_URL"}},
        {"every interface", "VANTREL_OBS_URL", "ws://0.0.0.0:4455", {"VANTREL_OBS_URL", "0.0.0.0"}},
        {"no scheme", "VANTREL_OBS_URL", "127.0.0.1:4455", {"VANTREL_OBS_URL"}},
        {"port out of range", "VANTREL_OBS_URL", "ws://127.0.0.1:99999", {"VANTREL_OBS_URL"}},
        {"port 0", "VANTREL_OBS_URL", "ws://127.0.0.1:0", {"VANTREL_OBS_URL"}},
        {"a path and a query", "VANTREL_OBS_URL", "ws://127.0.0.1:4455/obs?x=1", {"VANTREL_OBS_URL"}},
        {"credentials in the URL", "VANTREL_OBS_URL", "ws://user:hunter22@127.0.0.1:4455",
         {"VANTREL_OBS_URL", "VANTREL_OBS_PASSWORD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A map keeps one entry per key, so a row must not use VANTREL_OBS_PASSWORD as its own
        // variable: one of the two values would be dropped.
        const Env env{{c.variable, c.value}, {"VANTREL_OBS_PASSWORD", password}};
        try {
            obs_settings_from(lookup_in(env), QString());
            // Reached when nothing was thrown. It records the failure without leaving the loop, so
            // the remaining rows still run; an exception of another type is not caught here and
            // fails the whole test.
            ADD_FAILURE() << "accepted";
        } catch (const ObsConfigError& error) {
            const std::string message = error.what();
            for (const std::string& part : c.mentions) EXPECT_NE(message.find(part), std::string::npos) << part;
            EXPECT_EQ(message.find(password), std::string::npos) << "the message shows the password";
            EXPECT_EQ(message.find("hunter22"), std::string::npos) << "the message shows the URL's password";
            // 주세요 is the ending of a polite request, so its presence shows that the message asks
            // the user to do something and does not just state the error.
            EXPECT_TRUE(QString::fromStdString(message).contains(QStringLiteral("주세요"))) << message;
        }
    }
}

// Each row writes the JSON, the INI, both or neither. A server switched off in the JSON still
// counts as found: the source stays websocket_json and a global.ini with the server on must not
// override it. A JSON that cannot be parsed is passed over, so port 4444 from the INI is used.
// Defaults replace a port of the wrong type ("4460" as a string gives 4455), but the number 70000,
// above the limit of 65535, turns the feature off.
TEST(ObsSettingsFromObsFolder, ReadsTheWebSocketSettingsOfEitherVersion) {
    // Backslashes stand for themselves in a raw string, so the file gets two before the i and the
    // expected password has one. The other punctuation must come through unchanged.
    const QByteArray awkward_password_in_ini = R"(a,b;c"d%20e#f=g h\\i)";
    const QString awkward_password = QStringLiteral(R"(a,b;c"d%20e#f=g h\i)");
    const struct {
        const char* name;
        std::optional<QByteArray> json;
        // {} leaves the file out altogether, while obs29_global_ini("") writes one without the
        // section; both have to end as not_found when there is no JSON.
        std::optional<QByteArray> ini;
        bool enabled;
        QString url;
        // nullopt when authentication is off, even though the file still holds a password. An INI
        // without AuthRequired counts as asking for one: the [obswebsocket] row omits it and
        // expects "second", taken from the later line because the first ServerPassword is empty.
        std::optional<QString> password;
        ObsSettingsSource source;
    } cases[] = {
        {"5.5: server on with a password", websocket_json("true", "4455", "true", R"("Zq8 \"비번\"")"), {}, true,
         "ws://127.0.0.1:4455", "Zq8 \"비번\"", ObsSettingsSource::websocket_json},
        {"5.5: authentication off", websocket_json("true", "4460", "false", R"("unused")"), {}, true,
         "ws://127.0.0.1:4460", std::nullopt, ObsSettingsSource::websocket_json},
        {"5.5: server off", websocket_json("false", "4455", "true", R"("pw")"), {}, false, "", std::nullopt,
         ObsSettingsSource::websocket_json},
        {"5.5: members missing take the plugin's defaults (server off)", QByteArray("{}"), {}, false, "",
         std::nullopt, ObsSettingsSource::websocket_json},
        {"5.5: a port of the wrong type takes the default",
         QByteArray(R"({"server_enabled": true, "server_port": "4460", "auth_required": false})"), {}, true,
         "ws://127.0.0.1:4455", std::nullopt, ObsSettingsSource::websocket_json},
        {"5.5: a port no server can have", websocket_json("true", "70000", "false", R"("")"), {}, false, "",
         std::nullopt, ObsSettingsSource::websocket_json},
        {"5.0: OBS 29's global.ini, a password QSettings would misread", {},
         obs29_global_ini("[OBSWebSocket]\r\nFirstLoad=false\r\nServerEnabled=true\r\nServerPort=4455\r\n"
                          "AlertsEnabled=false\r\nAuthRequired=true\r\nServerPassword=" +
                          awkward_password_in_ini + "\r\n"),
         true, "ws://127.0.0.1:4455", awkward_password, ObsSettingsSource::global_ini},
        {"5.0: authentication off", {},
         obs29_global_ini("[OBSWebSocket]\r\nServerEnabled=true\r\nServerPort=4466\r\nAuthRequired=false\r\n"
                          "ServerPassword=unused\r\n"),
         true, "ws://127.0.0.1:4466", std::nullopt, ObsSettingsSource::global_ini},
        {"5.0: server off", {}, obs29_global_ini("[OBSWebSocket]\r\nServerEnabled=false\r\nServerPort=4455\r\n"),
         false, "", std::nullopt, ObsSettingsSource::global_ini},
        {"5.0: no ServerEnabled means off", {}, obs29_global_ini("[OBSWebSocket]\r\nServerPort=4455\r\n"), false,
         "", std::nullopt, ObsSettingsSource::global_ini},
        {"5.0: names in any case, 1 for true, an empty value as missing", {},
         QByteArray("[obswebsocket]\nserverenabled=1\nSERVERPORT = 4470 \nServerPassword=\nServerPassword=second\n"),
         true, "ws://127.0.0.1:4470", "second", ObsSettingsSource::global_ini},
        {"5.0: no [OBSWebSocket] section at all", {}, obs29_global_ini(""), false, "", std::nullopt,
         ObsSettingsSource::not_found},
        {"both: the JSON wins", websocket_json("true", "4455", "true", R"("new")"),
         obs29_global_ini("[OBSWebSocket]\r\nServerEnabled=true\r\nServerPort=4444\r\nServerPassword=old\r\n"),
         true, "ws://127.0.0.1:4455", "new", ObsSettingsSource::websocket_json},
        {"both: the JSON's server off wins", websocket_json("false", "4455", "true", R"("new")"),
         obs29_global_ini("[OBSWebSocket]\r\nServerEnabled=true\r\nServerPort=4444\r\nServerPassword=old\r\n"),
         false, "", std::nullopt, ObsSettingsSource::websocket_json},
        {"a JSON that does not parse counts as none", QByteArray("{\"server_enabled\": tru"),
         obs29_global_ini("[OBSWebSocket]\r\nServerEnabled=true\r\nServerPort=4444\r\nAuthRequired=false\r\n"),
         true, "ws://127.0.0.1:4444", std::nullopt, ObsSettingsSource::global_ini},
        {"a JSON nested without end counts as none", QByteArray(100000, '['), {}, false, "", std::nullopt,
         ObsSettingsSource::not_found},
        {"nothing there", {}, {}, false, "", std::nullopt, ObsSettingsSource::not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, so a JSON written by one row cannot win over the INI of the
        // next.
        ObsFolder folder;
        if (c.json) folder.write_json(*c.json);
        if (c.ini) folder.write_ini(*c.ini);
        // No variables at all, which leaves the folder as the one source of settings.
        const ObsSettings settings = obs_settings_from(lookup_in({}), folder.path());
        EXPECT_EQ(settings.enabled, c.enabled);
        EXPECT_EQ(settings.source, c.source);
        if (c.enabled) {
            EXPECT_EQ(utf8(settings.url.toString()), utf8(c.url));
        }
        EXPECT_TRUE(same_password(settings.password, c.password)) << "the password differs";
        if (c.source == ObsSettingsSource::websocket_json) {
            // The origin is a path in the platform's own form, with backslashes on Windows, so the
            // expected ending is converted the same way. The global.ini check below needs no
            // conversion since its ending has no separator.
            EXPECT_TRUE(settings.origin.endsWith(QDir::toNativeSeparators(QStringLiteral("obs-websocket/config.json"))))
                << utf8(settings.origin);
        }
        if (c.source == ObsSettingsSource::global_ini) {
            EXPECT_TRUE(settings.origin.endsWith(QStringLiteral("global.ini"))) << utf8(settings.origin);
        }
    }
}

// OBS writes a value with '\' doubled and line breaks as \n and \r, and reads it back in one
// pass from the left; any other backslash stays as it is.
TEST(ObsSettingsFromObsFolder, GlobalIniPasswordsAreUnescapedInOnePass) {
    const struct {
        const char* name;
        QByteArray written;
        // Raw literals here mean a backslash followed by a letter; the ordinary ones, such as
        // "a\\\nb", hold a real line feed or carriage return.
        QString password;
    } cases[] = {
        {"a backslash before n", R"(a\\nb)", QStringLiteral(R"(a\nb)")},
        {"a backslash before r", R"(a\\rb)", QStringLiteral(R"(a\rb)")},
        {"two backslashes", R"(a\\\\b)", QStringLiteral(R"(a\\b)")},
        {"a backslash, then a line feed", R"(a\\\nb)", QStringLiteral("a\\\nb")},
        {"a line feed and a carriage return", R"(a\nb\rc)", QStringLiteral("a\nb\rc")},
        {"a doubled backslash at the end", R"(ab\\)", QStringLiteral(R"(ab\)")},
        {"a lone backslash at the end", R"(ab\)", QStringLiteral(R"(ab\)")},
        {"a backslash before another letter", R"(a\tb\x)", QStringLiteral(R"(a\tb\x)")},
        {"three backslashes before n", R"(\\\n)", QStringLiteral("\\\n")},
        {"Hangul around an escape", R"(비\\n번)", QStringLiteral(R"(비\n번)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObsFolder folder;
        // CRLF follows the value directly, so in the row ending in a lone backslash that backslash
        // stands right before the carriage return and must neither join the lines nor vanish.
        folder.write_ini(obs29_global_ini("[OBSWebSocket]\r\nServerEnabled=true\r\nAuthRequired=true\r\n"
                                          "ServerPassword=" +
                                          c.written + "\r\n"));
        const ObsSettings settings = obs_settings_from(lookup_in({}), folder.path());
        // Stops the test at the first row that is not enabled, since its password would say
        // nothing about unescaping.
        ASSERT_TRUE(settings.enabled);
        EXPECT_TRUE(same_password(settings.password, c.password)) << "the password differs";
    }
}

// A null path must give a plain "not found" without throwing, because the tests of unusable
// variables pass the same null path and expect their exception to come from the variable.
TEST(ObsSettingsFromObsFolder, NoFolderMeansNoSettings) {
    const ObsSettings settings = obs_settings_from(lookup_in({}), QString());
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.source, ObsSettingsSource::not_found);
}

// Sets an environment variable for the scope (nullopt removes it) and restores it after.
TEST(ObsConfigFolder, FollowsThePlatformsRules) {
#ifdef _WIN32
    const struct {
        const char* name;
        // nullopt removes APPDATA for the row, and the expected folder is then empty, not a path
        // relative to the working directory.
        std::optional<QString> appdata;
        QString expected;
    } cases[] = {
        {"a Korean user folder", QStringLiteral("C:\\Users\\김민지\\AppData\\Roaming"),
         QStringLiteral("C:/Users/김민지/AppData/Roaming/obs-studio")},
        {"no APPDATA", std::nullopt, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ScopedEnv appdata("APPDATA", c.appdata);
        // Converting to forward slashes accepts either separator in the result.
        EXPECT_EQ(utf8(QDir::fromNativeSeparators(default_obs_config_dir())), utf8(c.expected));
    }
#elif !defined(__APPLE__)
    // Taken from the running user's environment, so the expected fallback paths hold on whichever
    // account runs the test.
    const QString home = QDir::homePath();
    const struct {
        const char* name;
        // nullopt unsets the variable and QString() sets it to nothing; both must lead to .config
        // under the home folder.
        std::optional<QString> xdg;
        QString expected;
    } cases[] = {
        {"XDG_CONFIG_HOME set", QStringLiteral("/srv/민지/config"), QStringLiteral("/srv/민지/config/obs-studio")},
        {"XDG_CONFIG_HOME unset", std::nullopt, home + QStringLiteral("/.config/obs-studio")},
        {"XDG_CONFIG_HOME empty", QString(), home + QStringLiteral("/.config/obs-studio")},
        {"XDG_CONFIG_HOME relative, which the rules ignore", QStringLiteral("config"),
         home + QStringLiteral("/.config/obs-studio")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so the variable is back to its old value before the next
        // row sets its own.
        const test::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(utf8(default_obs_config_dir()), utf8(c.expected));
    }
#endif
}

}  // namespace
}  // namespace vantrel
