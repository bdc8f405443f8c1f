// SPDX-License-Identifier: Apache-2.0
#include "app/config.h"

#include "service/outside_text.h"
#include "service/text_rules.h"

#include <cstdlib>

#ifdef _WIN32
#include <QString>
#include <QStringView>

#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#ifndef VANTREL_DEFAULT_SERVER_URL
#define VANTREL_DEFAULT_SERVER_URL "https://session.vantrel.example"
#endif

namespace vantrel {

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

#ifdef _WIN32
// std::getenv gives the ANSI code page's bytes, which cannot hold a Korean user folder
// on most systems; the process's own UTF-16 block can, and child processes inherit it.
std::optional<std::string> process_env(const char* name) {
    std::wstring wide_name;
    for (const char* c = name; *c; ++c) wide_name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    std::vector<wchar_t> buffer(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                     static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            // Present counts as set, even when empty.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < buffer.size()) {
            // Unit for unit: fromWCharArray would drop a leading byte-order mark, and a value
            // that starts with one is not a number.
            return QStringView(buffer.data(), static_cast<qsizetype>(length)).toString().toStdString();
        }
        // Too small: length is the size needed, terminating null included.
        buffer.resize(length);
    }
}
#else
std::optional<std::string> process_env(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}
#endif

AppConfig config_from_env(const EnvLookup& lookup, const QString& obs_config_dir) {
    AppConfig config;
    config.server_url =
        strip_trailing_slashes(lookup("VANTREL_SERVER_URL").value_or(VANTREL_DEFAULT_SERVER_URL));

    if (const auto delay_text = lookup("VANTREL_DEFAULT_DELAY")) {
        const IntegerText delay = read_integer_text(*delay_text);
        if (!delay.ok()) {
            // The value may be anything; the message quotes it readably.
            throw ConfigError("환경 변수 VANTREL_DEFAULT_DELAY의 값 \"" + readable_excerpt(*delay_text) +
                              "\"은(는) " + integer_text_fault(delay).toStdString() +
                              ". 초 단위의 정수로 설정해 주세요.");
        }
        config.default_delay = delay.value;
    }

    config.shutdown_program = lookup("VANTREL_SHUTDOWN_PROGRAM");
    config.allow_capture = lookup("VANTREL_ALLOW_CAPTURE").has_value();
    try {
        // Without a folder: what the variables say, or not_found when they say nothing.
        config.obs = obs_settings_from(lookup, QString());
    } catch (const ObsConfigError& e) {
        throw ConfigError(e.what());
    }
    config.obs_config_dir = obs_config_dir;
    return config;
}

ObsSettings AppConfig::obs_now() const {
    if (obs.source != ObsSettingsSource::not_found || obs_config_dir.isEmpty()) return obs;
    return obs_settings_from_folder(obs_config_dir);
}

}  // namespace vantrel
