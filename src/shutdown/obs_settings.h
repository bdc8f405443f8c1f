// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel {

// Where the OBS connection settings came from.
enum class ObsSettingsSource {
    switched_off,    // VANTREL_OBS=off
    environment,     // VANTREL_OBS_URL and/or VANTREL_OBS_PASSWORD
    websocket_json,  // <obs>/plugin_config/obs-websocket/config.json (obs-websocket 5.5 and later)
    global_ini,      // <obs>/global.ini, section [OBSWebSocket] (obs-websocket 5.0 to 5.4)
    not_found,       // no variable set and no WebSocket settings in OBS's folder
};

// How to reach OBS's WebSocket server before a shutdown.
struct ObsSettings {
    bool enabled = false;
    QUrl url;                         // ws:// on a loopback address
    std::optional<QString> password;  // never shown, logged or written anywhere
    ObsSettingsSource source = ObsSettingsSource::not_found;
    QString origin;  // the file read or the variables set; never the password
};

// A setting that cannot be used. The message is Korean, names the variable and never
// holds the password.
class ObsConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A variable's value; present counts as set, even when empty.
using ObsEnvLookup = std::function<std::optional<std::string>(const char* name)>;

// OBS's own default port, used when a URL names none.
inline constexpr int kObsDefaultPort = 4455;

// Reads VANTREL_OBS (off turns the feature off; on, or unset, leaves it on), VANTREL_OBS_URL
// and VANTREL_OBS_PASSWORD. With neither of the last two set, reads OBS's own WebSocket
// settings of this user from obs_config_dir; a server switched off there turns the feature
// off. Throws ObsConfigError for a VANTREL_OBS other than off/on, or a URL that is not
// ws:// on a loopback address or localhost.
ObsSettings obs_settings_from(const ObsEnvLookup& lookup, const QString& obs_config_dir);

// OBS's own WebSocket settings of this user in obs_config_dir (config.json of obs-websocket
// 5.5 and later, else global.ini); not_found when neither holds them. Never throws.
ObsSettings obs_settings_from_folder(const QString& obs_config_dir);

// Validates a VANTREL_OBS_URL value; throws ObsConfigError.
QUrl obs_url_from_text(const std::string& text);

// OBS's configuration folder for this user: %APPDATA%\obs-studio on Windows,
// $XDG_CONFIG_HOME/obs-studio (else ~/.config/obs-studio) on Linux. Empty when unknown.
QString default_obs_config_dir();

}  // namespace vantrel
