// SPDX-License-Identifier: Apache-2.0
#include "app/config.h"
#include "service/text_rules.h"
#include "service/json_rules.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <map>

#include <map>

namespace vantrel {
namespace {

// Pins down how text and JSON become integers, names and configuration values. Most tests are
// tables of inputs and expected results, run through one loop that reports the failing row. The
// configuration tests pass config_from_env a lookup function, so they set no variables in the real
// environment; the OBS test also gives it temporary folders and rewrites the settings file between
// calls. Each test builds its own data, so they can run in any order.
TEST(IntegerText, ConvertsWhatTheRuleAllows) {
    const struct {
        const char* text;
        std::optional<long long> expected;
    } cases[] = {
        {"20", 20},
        {"  +007 ", 7},
        {"-5", -5},
        {"\t30\n", 30},
        {"\u3000" "45" "\u3000", 45},             // ideographic spaces
        {"\u00a0" "12" "\u2003", 12},             // no-break and em spaces
        {"\uff13\uff10", 30},                     // full-width digits
        {"\u0661\u0662", 12},                     // Arabic-Indic digits
        {"1_000", 1000},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"9223372036854775807", std::numeric_limits<long long>::max()},
        {"9223372036854775808", std::nullopt},    // beyond 64 bits
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"4.5", std::nullopt},
        {"1e3", std::nullopt},
        {"+", std::nullopt},
        {"+ 5", std::nullopt},                    // the sign touches the digits
        {"1__000", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"\u00b2", std::nullopt},                 // superscript two: a digit, not decimal
        {"\u200b" "5", std::nullopt},             // zero-width space is no white space
        {"\ufeff" "5", std::nullopt},             // nor is a byte-order mark, even in front
        {"5" "\ufeff", std::nullopt},
        {"\uff0b5", std::nullopt},                // full-width plus is no sign
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_integer_text(std::string(c.text)), c.expected) << '"' << c.text << '"';
    }
}

TEST(IntegerText, TellsANumberTooLargeFromNoNumber) {
    using Kind = IntegerText::Kind;
    // A number that does not fit is reported as the nearest end of the range, chosen by its sign.
    constexpr long long lo = std::numeric_limits<long long>::min();
    constexpr long long hi = std::numeric_limits<long long>::max();
    // Being malformed outranks being too long: twenty nines are OutOfRange, but with an "x" behind
    // them they are NotInteger. A reader must therefore check the whole text even after it has
    // overflowed. The last row is exactly the smallest value and still fits, while one less, in
    // the third row, does not.
    const struct {
        const char* text;
        Kind kind;
        long long value;
    } cases[] = {
        {"99999999999999999999", Kind::OutOfRange, hi},
        {" +9223372036854775808 ", Kind::OutOfRange, hi},
        {"-9223372036854775809", Kind::OutOfRange, lo},
        {"-1_000000000000000000000", Kind::OutOfRange, lo},
        {"\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19\uff19",
         Kind::OutOfRange, hi},                                  // full-width digits
        {"99999999999999999999x", Kind::NotInteger, 0},          // too long and no number
        {"99999999999999999999__9", Kind::NotInteger, 0},
        {"-9223372036854775808", Kind::Value, lo},
    };
    for (const auto& c : cases) {
        const IntegerText read = read_integer_text(std::string(c.text));
        EXPECT_EQ(read.kind, c.kind) << c.text;
        // The value has no meaning without a number, so the 0 in those rows is not compared.
        if (c.kind != Kind::NotInteger) {
            EXPECT_EQ(read.value, c.value) << c.text;
        }
    }
    // The same rule whether the text was typed or came as UTF-8 bytes.
    EXPECT_FALSE(parse_integer_text(QChar(0xFEFF) + QString("20")));
    // The literal is split because a \x escape takes in every hex digit that follows: unsplit, the
    // 2 and the 0 would become part of the last byte.
    EXPECT_FALSE(parse_integer_text(std::string("\xef\xbb\xbf" "20")));
    // A UTF-8 sequence cut short at the end is no digit and no blank.
    EXPECT_FALSE(parse_integer_text(std::string("+8" "\xf3\x80\x80")));
}

TEST(NameTrim, RemovesUnicodeSpaceOnly) {
    // Only the ends are trimmed, so " a b " keeps its inner space. The control characters 0x1C and
    // 0x1F count as white space here, while the zero-width space and the byte-order mark stay part
    // of the name.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"  홍길동  ", "홍길동"},
        {"\u3000스트리머\u3000", "스트리머"},
        {"\x1c" "name" "\x1f", "name"},
        {" a b ", "a b"},
        {"   ", ""},
        {"\u200bname\ufeff", "\u200bname\ufeff"},  // not white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_name(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.text;
    }
}

TEST(Config, ReadsTheEnvironmentOnce) {
    const struct {
        std::map<std::string, std::string> env;
        std::string url;
        long long delay;
    } cases[] = {
        {{}, "https://session.vantrel.example", 20},
        {{{"VANTREL_SERVER_URL", "http://h:1///"}}, "http://h:1", 20},
        {{{"VANTREL_SERVER_URL", "/"}}, "", 20},
        {{{"VANTREL_SERVER_URL", ""}}, "", 20},  // present counts as set
        {{{"VANTREL_SERVER_URL", "http://h/api/"}}, "http://h/api", 20},
        {{{"VANTREL_DEFAULT_DELAY", " +030 "}}, "https://session.vantrel.example", 30},
        {{{"VANTREL_DEFAULT_DELAY", "-5"}}, "https://session.vantrel.example", -5},
        {{{"VANTREL_DEFAULT_DELAY", "500"}}, "https://session.vantrel.example", 500},
    };
    for (const auto& c : cases) {
        // Unset gives nullopt and set-but-empty gives an empty string. The row with the empty URL
        // relies on that difference: it must not fall back to the default address.
        const auto config = config_from_env([&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(config.server_url, c.url);
        EXPECT_EQ(config.default_delay, c.delay);
        // No row sets a variable for these two, so each row must show their defaults.
        EXPECT_EQ(config.poll_interval_ms, 3000);
        EXPECT_FALSE(config.shutdown_program.has_value());
    }
}

// OBS's variables are read with the rest of the configuration, and a variable that cannot be
// used stops the start like a bad delay; OBS's own settings are what the folder holds when a
// request asks for them.
TEST(Config, ObsVariablesAreReadWithTheRestAndOBSsOwnSettingsAtEachRequest) {
    QTemporaryDir obs_dir;
    ASSERT_TRUE(obs_dir.isValid());
    QFile ini(obs_dir.filePath("global.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // The semicolon belongs to the password: a reader that took it for the start of a comment
    // would return "pw" and fail below.
    ini.write("[OBSWebSocket]\nServerEnabled=true\nServerPort=4460\nAuthRequired=true\nServerPassword=pw;1\n");
    // Closing flushes the text to disk, where the configuration will look for it.
    ini.close();
    QTemporaryDir empty_dir;
    ASSERT_TRUE(empty_dir.isValid());

    // The inner function holds its own copy of the map, so it stays usable even if it is kept
    // after this call returns.
    const auto read = [](std::map<std::string, std::string> env, const QString& dir) {
        return config_from_env(
            [env](const char* name) -> std::optional<std::string> {
                auto it = env.find(name);
                if (it == env.end()) return std::nullopt;
                return it->second;
            },
            dir);
    };
    // With no variable set, the file alone decides whether OBS is enabled, on which port and with
    // which password.
    const AppConfig from_obs = read({}, obs_dir.path());
    EXPECT_TRUE(from_obs.obs_now().enabled);
    EXPECT_EQ(from_obs.obs_now().url.port(), 4460);
    EXPECT_EQ(from_obs.obs_now().password, QString("pw;1"));
    EXPECT_TRUE(read({{"VANTREL_OBS", "on"}}, obs_dir.path()).obs_now().enabled);

    // The variables win over the file in the same folder: port 4455 and password "x", not 4460 and
    // "pw;1".
    const AppConfig from_env =
        read({{"VANTREL_OBS_URL", "ws://localhost:4455"}, {"VANTREL_OBS_PASSWORD", "x"}}, obs_dir.path());
    EXPECT_TRUE(from_env.obs_now().enabled);
    EXPECT_EQ(from_env.obs_now().url.port(), 4455);
    EXPECT_EQ(from_env.obs_now().password, QString("x"));

    // Kept for later: the folder has no settings file yet, and one is added below.
    const AppConfig from_empty = read({}, empty_dir.path());
    EXPECT_FALSE(from_empty.obs_now().enabled);
    // "off" wins even though the file says the server is enabled.
    EXPECT_FALSE(read({{"VANTREL_OBS", "off"}}, obs_dir.path()).obs_now().enabled);

    // What OBS's folder holds by the time a request comes.
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // from_obs was built while the file still said enabled. It must now report disabled, which
    // works only if obs_now() reads the file at each call and holds no earlier result.
    ini.write("[OBSWebSocket]\nServerEnabled=false\n");
    ini.close();
    EXPECT_FALSE(from_obs.obs_now().enabled);
    // The same for a file that did not exist when from_empty was built: it has to go from disabled
    // to enabled on port 4470 without being made again.
    QFile moved(empty_dir.filePath("global.ini"));
    ASSERT_TRUE(moved.open(QIODevice::WriteOnly));
    moved.write("[OBSWebSocket]\nServerEnabled=true\nServerPort=4470\nAuthRequired=false\n");
    moved.close();
    EXPECT_TRUE(from_empty.obs_now().enabled);
    EXPECT_EQ(from_empty.obs_now().url.port(), 4470);

    // An address outside this machine must be refused while the configuration is read. The error
    // has to name the variable at fault, yet must not repeat the password that was set beside it.
    try {
        read({{"VANTREL_OBS_URL", "ws://192.168.1.5:4455"}, {"VANTREL_OBS_PASSWORD", "secret-pw"}},
             obs_dir.path());
        // Reached only when nothing was thrown; without it the test would pass in that case.
        ADD_FAILURE() << "a remote OBS address was accepted";
    } catch (const ConfigError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("VANTREL_OBS_URL"), std::string::npos) << message;
        EXPECT_EQ(message.find("secret-pw"), std::string::npos) << message;
    }
}

TEST(Config, RejectsADelayThatIsNotIntegerText) {
    // The second column is a piece of the Korean message: one wording for text that is no integer,
    // another that mentions the range for numbers beyond 64 bits. An empty value counts as set and
    // is refused, where an unset variable would give the default of 20.
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"", "정수가 아닙니다"},
        {"abc", "정수가 아닙니다"},
        {"4.5", "정수가 아닙니다"},
        {"\xef\xbb\xbf" "20", "정수가 아닙니다"},  // a byte-order mark is no white space
        {"99999999999999999999", "범위"},
        {"-99999999999999999999", "범위"},
    };
    for (const auto& c : cases) {
        const std::string bad = c.text;
        try {
            config_from_env([&](const char* name) -> std::optional<std::string> {
                // The other variables stay unset, so the delay is the only thing that can cause
                // the error.
                if (std::string(name) == "VANTREL_DEFAULT_DELAY") return std::string(bad);
                return std::nullopt;
            });
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ConfigError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("VANTREL_DEFAULT_DELAY"), std::string::npos);
            // The message quotes the text exactly as it was given, so an empty value appears as a
            // bare pair of quotes.
            EXPECT_NE(message.find(std::string("\"") + bad + "\""), std::string::npos);
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        }
    }
}

TEST(JsonRules, TruthinessAndIdComparison) {
    // Arrays and objects count by whether they have members, not by what those are: [0] and {"a":
    // null} are truthy, [] and {} are not.
    const Json set[] = {true, 1, -1, 0.5, "x", Json::array({0}), Json{{"a", nullptr}}};
    const Json unset[] = {nullptr, false, 0, 0.0, "", Json::array(), Json::object()};
    for (const auto& v : set) EXPECT_TRUE(is_truthy(v)) << v.dump();
    for (const auto& v : unset) EXPECT_FALSE(is_truthy(v)) << v.dump();

    EXPECT_TRUE(same_json_value("abc", "abc"));
    // Numbers compare by value whether stored as signed, unsigned or floating point. Across types
    // nothing is equal: not 5 and "5", not an empty string and 0, and not true and 1, although
    // both of those are truthy.
    EXPECT_TRUE(same_json_value(5, 5.0));
    EXPECT_TRUE(same_json_value(5, 5u));
    EXPECT_FALSE(same_json_value(5, "5"));
    EXPECT_FALSE(same_json_value("5", 5));
    EXPECT_FALSE(same_json_value("", 0));
    EXPECT_FALSE(same_json_value(true, 1));
}

TEST(JsonRules, WholeSeconds) {
    constexpr long long lo = std::numeric_limits<long long>::min();
    constexpr long long hi = std::numeric_limits<long long>::max();
    // Fractions are cut toward zero: 12.9 gives 12 and -12.9 gives -12. Text follows the integer
    // rule, including full-width digits, but text beyond 64 bits gives the nearest end here, where
    // parse_integer_text gives nothing. The largest unsigned value, 18446744073709551615, must
    // also become the upper end; a plain cast to signed would turn it into -1.
    const struct {
        Json value;
        std::optional<long long> expected;
    } cases[] = {
        {30, 30},         {-5, -5},          {300, 300},      {12.9, 12},
        {-12.9, -12},     {" 15 ", 15},      {"１５", 15},     {"abc", std::nullopt},
        {nullptr, std::nullopt},             {Json::array(), std::nullopt},
        {Json::object(), std::nullopt},      {"\ufeff" "15", std::nullopt},
        // Numbers beyond 64 bits go to the nearest end; the caller clamps.
        {1e30, hi},       {1e300, hi},       {-1e300, lo},    {18446744073709551616.0, hi},
        {18446744073709551615ull, hi},       {"99999999999999999999", hi},
        {"-99999999999999999999", lo},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_seconds(c.value), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace vantrel
