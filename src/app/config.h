// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "service/http_json.h"
#include "shutdown/obs_settings.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel {

// Set once at start from the environment; tests build their own.
struct AppConfig {
    std::string server_url;        // SERVER_URL, no trailing "/"
    long long default_delay = 20;  // DEFAULT_DELAY, seconds, not range-checked
    int poll_interval_ms = 3000;   // POLL_INTERVAL_MS
    int first_poll_ms = 400;
    int notice_close_ms = 8000;
    HttpOptions http;
    // VANTREL_SHUTDOWN_PROGRAM: when present, started instead of the
    // platform's shutdown (rehearsal).
    std::optional<std::string> shutdown_program;
    // VANTREL_ALLOW_CAPTURE: when present, the main window may appear in
    // screen captures; by default it is kept out of them (it shows the
    // manager code, a credential).
    bool allow_capture = false;
    // OBS to stop before a shutdown, as VANTREL_OBS, VANTREL_OBS_URL and
    // VANTREL_OBS_PASSWORD set it at start. When none of them says where OBS
    // listens (source not_found), OBS's own WebSocket settings in
    // obs_config_dir stand in, read at each request: see obs_now.
    ObsSettings obs;
    QString obs_config_dir;

    ServiceEndpoint endpoint() const { return {server_url, http}; }
    // The OBS settings for a request arriving now. OBS's files are read again each
    // time: the streamer may have turned its WebSocket server on, or changed its port
    // or password, after the client started.
    ObsSettings obs_now() const;
};

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads VANTREL_SERVER_URL, VANTREL_DEFAULT_DELAY, VANTREL_SHUTDOWN_PROGRAM,
// VANTREL_ALLOW_CAPTURE and the OBS variables; OBS's own files in obs_config_dir
// are left for each request (AppConfig::obs_now). A present variable counts as
// set even when empty. Throws ConfigError with a Korean message when VANTREL_DEFAULT_DELAY is
// not integer text or an OBS variable cannot be used.
AppConfig config_from_env(const EnvLookup& lookup,
                          const QString& obs_config_dir = default_obs_config_dir());

// The process environment.
std::optional<std::string> process_env(const char* name);

std::string strip_trailing_slashes(std::string url);

}  // namespace vantrel
