// SPDX-License-Identifier: Apache-2.0
#include "shutdown/obs_settings.h"

#include "app/config.h"
#include "service/service_json.h"
#include "shutdown/tcp_connection.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace vantrel {

namespace {

// OBS writes a few hundred bytes; anything near this is not its file.
constexpr qint64 kMaxObsFileBytes = 1024 * 1024;
// Variable values quoted in an error message are cut to this many characters.
constexpr qsizetype kMaxQuotedChars = 60;

const QString kUrlExample = QStringLiteral("ws://127.0.0.1:4455");

QString quoted(const QString& text) {
    QString shown = text.left(kMaxQuotedChars);
    if (shown.size() < text.size()) shown += QStringLiteral("…");
    return QStringLiteral("\"") + shown + QStringLiteral("\"");
}

[[noreturn]] void refuse(const QString& message) { throw ObsConfigError(message.toStdString()); }

[[noreturn]] void refuse_url(const QString& why) {
    refuse(QStringLiteral("환경 변수 VANTREL_OBS_URL의 주소를 쓸 수 없습니다: ") + why +
           QStringLiteral(" OBS WebSocket 서버의 주소(예: ") + kUrlExample +
           QStringLiteral(")로 설정해 주세요."));
}

std::optional<QByteArray> read_small_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray data = file.read(kMaxObsFileBytes + 1);
    if (data.size() > kMaxObsFileBytes) return std::nullopt;
    if (data.startsWith("\xEF\xBB\xBF")) data.remove(0, 3);  // OBS on Windows writes a BOM
    return data;
}

QUrl loopback_url(quint64 port) {
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(static_cast<int>(port));
    return url;
}

// What one of OBS's files says about its WebSocket server.
struct ServerSettings {
    bool enabled = false;
    quint64 port = kObsDefaultPort;
    bool auth_required = true;
    QString password;
};

ObsSettings settings_of(const ServerSettings& server, ObsSettingsSource source, const QString& path) {
    ObsSettings settings;
    settings.source = source;
    settings.origin = QDir::toNativeSeparators(path);
    // A port OBS could not listen on is as good as a server switched off.
    settings.enabled = server.enabled && server.port >= 1 && server.port <= 65535;
    if (!settings.enabled) return settings;
    settings.url = loopback_url(server.port);
    if (server.auth_required) settings.password = server.password;
    return settings;
}

// obs-websocket 5.5 and later. Missing or mistyped members take the plugin's own defaults,
// as it does when it loads the file.
std::optional<ServerSettings> read_websocket_json(const QString& path) {
    const auto data = read_small_file(path);
    if (!data || !nesting_within(std::string_view(data->constData(), data->size()))) return std::nullopt;
    const auto json = nlohmann::json::parse(data->constData(), data->constData() + data->size(),
                                            nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    ServerSettings server;
    if (const auto it = json.find("server_enabled"); it != json.end() && it->is_boolean()) {
        server.enabled = it->get<bool>();
    }
    if (const auto it = json.find("server_port"); it != json.end() && it->is_number_unsigned()) {
        server.port = it->get<std::uint64_t>();
    }
    if (const auto it = json.find("auth_required"); it != json.end() && it->is_boolean()) {
        server.auth_required = it->get<bool>();
    }
    if (const auto it = json.find("server_password"); it != json.end() && it->is_string()) {
        server.password = QString::fromStdString(it->get<std::string>());
    }
    return server;
}

// White space as OBS's configuration reader sees it.
bool is_ini_space(QChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

QStringView ini_trimmed(QStringView text) {
    while (!text.isEmpty() && is_ini_space(text.front())) text = text.mid(1);
    while (!text.isEmpty() && is_ini_space(text.back())) text.chop(1);
    return text;
}

// OBS's unescaping, in one pass from the left: \\ \n \r become a backslash, a line feed and a
// carriage return; any other backslash stays. Replacing each pair in turn over the whole
// text would read the written "a\\nb" (the password a\nb) as a, \, a line feed and b.
QString ini_unescaped(QStringView value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        const QChar next = i + 1 < value.size() ? value[i + 1] : QChar();
        if (c == u'\\' && (next == u'\\' || next == u'n' || next == u'r')) {
            out += next == u'n' ? QChar(u'\n') : next == u'r' ? QChar(u'\r') : QChar(u'\\');
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// The value of a key as OBS itself reads global.ini: sections and keys match without regard
// to case, the first match wins, a value runs raw to the end of its line with only \n, \r and
// \\ unescaped, and an empty value counts as missing. QSettings reads another dialect (',' makes
// a list, ';' starts a comment, '"' quotes, '\' escapes), which garbles a password holding them.
std::optional<QString> ini_value(const QString& text, QStringView section, QStringView key) {
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("[\r\n]")));
    bool in_section = false;
    for (const QString& raw : lines) {
        const QStringView line = ini_trimmed(raw);
        if (line.isEmpty() || line.front() == u'#') continue;
        if (line.front() == u'[') {
            const qsizetype end = line.indexOf(u']');
            const QStringView name = ini_trimmed(line.mid(1, end < 0 ? -1 : end - 1));
            in_section = name.compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!in_section) continue;
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0) continue;
        if (ini_trimmed(line.left(equals)).compare(key, Qt::CaseInsensitive) != 0) continue;
        const QStringView value = ini_trimmed(line.mid(equals + 1));
        if (value.isEmpty()) continue;
        return ini_unescaped(value);
    }
    return std::nullopt;
}

// OBS's unsigned reading (strtoull): a 0x prefix for hexadecimal, else an optional sign and
// the leading decimal digits, a minus wrapping around; text without digits reads as 0 and an
// overflow as the largest value.
quint64 ini_uint(const QString& text) {
    QStringView digits = text;
    int base = 10;
    bool negative = false;
    if (digits.startsWith(QStringLiteral("0x"))) {
        digits = digits.mid(2);
        base = 16;
    } else if (digits.startsWith(u'-') || digits.startsWith(u'+')) {
        negative = digits.front() == u'-';
        digits = digits.mid(1);
    }
    quint64 value = 0;
    for (const QChar c : digits) {
        const char16_t lower = c.toLower().unicode();
        int digit = -1;
        if (lower >= u'0' && lower <= u'9') digit = lower - u'0';
        if (base == 16 && lower >= u'a' && lower <= u'f') digit = lower - u'a' + 10;
        if (digit < 0) break;
        if (value > (std::numeric_limits<quint64>::max() - digit) / base) {
            return std::numeric_limits<quint64>::max();
        }
        value = value * base + digit;
    }
    return negative ? 0 - value : value;
}

bool ini_bool(const QString& text) {
    return text.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0 || ini_uint(text) != 0;
}

// obs-websocket 5.0 to 5.4. Returns nothing when the file has no [OBSWebSocket] values.
std::optional<ServerSettings> read_global_ini(const QString& path) {
    const auto data = read_small_file(path);
    if (!data) return std::nullopt;
    const QString text = QString::fromUtf8(*data);
    const QStringView section = u"OBSWebSocket";
    const auto enabled = ini_value(text, section, u"ServerEnabled");
    const auto port = ini_value(text, section, u"ServerPort");
    const auto auth = ini_value(text, section, u"AuthRequired");
    const auto password = ini_value(text, section, u"ServerPassword");
    if (!enabled && !port && !auth && !password) return std::nullopt;
    ServerSettings server;  // the plugin's defaults for what is missing
    if (enabled) server.enabled = ini_bool(*enabled);
    if (port) server.port = ini_uint(*port);
    if (auth) server.auth_required = ini_bool(*auth);
    if (password) server.password = *password;
    return server;
}

}  // namespace

ObsSettings obs_settings_from_folder(const QString& obs_config_dir) {
    if (obs_config_dir.isEmpty()) return {};
    const QDir folder(obs_config_dir);
    // obs-websocket 5.5 moves its values out of global.ini into config.json on its first start
    // and from then on reads and writes only the JSON; values still in global.ini beside it
    // are older than the JSON, so the JSON wins.
    const QString json_path = folder.filePath(QStringLiteral("plugin_config/obs-websocket/config.json"));
    if (const auto server = read_websocket_json(json_path)) {
        return settings_of(*server, ObsSettingsSource::websocket_json, json_path);
    }
    const QString ini_path = folder.filePath(QStringLiteral("global.ini"));
    if (const auto server = read_global_ini(ini_path)) {
        return settings_of(*server, ObsSettingsSource::global_ini, ini_path);
    }
    return {};
}


QUrl obs_url_from_text(const std::string& text) {
    const QString value = QString::fromStdString(text).trimmed();
    if (value.isEmpty()) refuse_url(QStringLiteral("값이 비어 있습니다."));
    // The value is never quoted whole: a URL may carry a password.
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) refuse_url(QStringLiteral("올바른 주소가 아닙니다."));
    if (!url.userInfo().isEmpty()) {
        refuse_url(QStringLiteral("주소에 사용자 이름이나 비밀번호를 넣을 수 없습니다. "
                                  "비밀번호는 VANTREL_OBS_PASSWORD로 설정합니다."));
    }
    if (url.scheme() != QStringLiteral("ws")) {
        refuse_url(QStringLiteral("ws:// 주소만 쓸 수 있습니다(받은 방식: ") + quoted(url.scheme()) +
                   QStringLiteral(")."));
    }
    // OBS runs on the streamer's own computer; a shutdown never reaches across the network.
    const QString host = url.host();
    if (!is_loopback_host(host)) {
        refuse_url(QStringLiteral("이 컴퓨터의 주소(127.0.0.1, ::1, localhost)만 쓸 수 있습니다(받은 호스트: ") +
                   quoted(host) + QStringLiteral(")."));
    }
    if ((!url.path().isEmpty() && url.path() != QStringLiteral("/")) || url.hasQuery() || url.hasFragment()) {
        refuse_url(QStringLiteral("주소에는 호스트와 포트만 씁니다."));
    }
    if (url.port() == 0) refuse_url(QStringLiteral("포트 0에서는 OBS가 기다리지 않습니다."));
    QUrl checked;
    checked.setScheme(QStringLiteral("ws"));
    checked.setHost(host);
    checked.setPort(url.port(kObsDefaultPort));
    return checked;
}

ObsSettings obs_settings_from(const ObsEnvLookup& lookup, const QString& obs_config_dir) {
    if (const auto switch_value = lookup("VANTREL_OBS")) {
        const QString value = QString::fromStdString(*switch_value).trimmed();
        if (value.compare(QStringLiteral("off"), Qt::CaseInsensitive) == 0) {
            ObsSettings settings;
            settings.source = ObsSettingsSource::switched_off;
            settings.origin = QStringLiteral("VANTREL_OBS");
            return settings;
        }
        if (value.compare(QStringLiteral("on"), Qt::CaseInsensitive) != 0) {
            refuse(QStringLiteral("환경 변수 VANTREL_OBS의 값 ") + quoted(value) +
                   QStringLiteral("은(는) 쓸 수 없습니다. OBS 연동을 끄려면 off, 켜려면 on으로 설정해 주세요."));
        }
    }
    const auto url_text = lookup("VANTREL_OBS_URL");
    const auto password = lookup("VANTREL_OBS_PASSWORD");
    if (!url_text && !password) return obs_settings_from_folder(obs_config_dir);

    ObsSettings settings;
    settings.enabled = true;
    settings.source = ObsSettingsSource::environment;
    settings.url = url_text ? obs_url_from_text(*url_text) : loopback_url(kObsDefaultPort);
    if (password) settings.password = QString::fromStdString(*password);
    QStringList names;
    if (url_text) names << QStringLiteral("VANTREL_OBS_URL");
    if (password) names << QStringLiteral("VANTREL_OBS_PASSWORD");
    settings.origin = names.join(QStringLiteral(", "));
    return settings;
}

QString default_obs_config_dir() {
#ifdef _WIN32
    // Read as every setting is: from the process's UTF-16 block.
    const QString appdata = QString::fromStdString(process_env("APPDATA").value_or(std::string()));
    if (appdata.isEmpty()) return {};
    return QDir(appdata).filePath(QStringLiteral("obs-studio"));
#elif defined(__APPLE__)
    return QDir::homePath() + QStringLiteral("/Library/Application Support/obs-studio");
#else
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG rules ignore a relative value.
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return QDir(base).filePath(QStringLiteral("obs-studio"));
#endif
}

}  // namespace vantrel
