// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/public_url.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel::service {

// What the service is told at start: each setting is a flag and an environment variable of
// the same name (--tls-cert, VANTREL_TLS_CERT); a flag wins.
struct Settings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8787;
    // Where Prometheus reads /metrics, apart from the service's own address; empty: no
    // metrics listener.
    std::string metrics_host;
    std::uint16_t metrics_port = 0;
    std::string data_dir = "vantrel-data";
    // PostgreSQL in place of SQLite in data_dir, for several instances on one database.
    // Never printed: it may hold the password.
    std::string database_url;
    std::optional<int> database_pool;  // connections to it; none: the store's default
    std::string code_key_file;         // empty: <data_dir>/code.key
    std::string tls_cert;
    std::string tls_key;
    std::string trusted_proxies;  // addresses and CIDR ranges, comma-separated
    // The address streamers' clients and managers reach this service by, as they type it
    // (https://vantrel.example.org): the manager's page shows it in the line that installs a
    // client for this service. Empty: not set; nothing is guessed from a request's Host header,
    // which its sender chooses.
    std::string public_url;
    // The streamers' Windows installer the operator put in place, offered for download on the
    // manager's page. Empty: none, no download link.
    std::string client_installer;
    int request_expiry_sec = 60;
    int code_lifetime_sec = 1800;
    // Per client address: open connections, and requests a second (ten seconds' worth may
    // come at once); 0 lifts the limit (a load test from a few addresses). The guessing
    // limits on joins are not settings.
    int connections_per_address = 64;
    int requests_per_address = 60;
    // A session whose client has not polled for this many days is deleted with its
    // requests; one whose client never polled, after unpolled_lifetime_sec.
    int retention_days = 30;
    int unpolled_lifetime_sec = 3600;
    // Start with a new, empty sessions.db although the code key says one was there (it was
    // lost, and the operator accepts that its sessions are gone).
    bool accept_new_database = false;
    // Below this much free space where the database lies, new sessions are refused (and
    // /healthz fails) while everything else goes on; 0: no floor.
    int min_free_disk_mb = 256;
    // New sessions per client address: this many at once, and this many an hour; 0 lifts
    // the limit (a load test that starts every streamer from a few addresses).
    int creates_per_address = 120;
    bool show_help = false;
    bool show_version = false;
};

using Environment = std::function<std::optional<std::string>(const char* name)>;

// The settings, or the error to print (English, naming the setting; never its value when it
// could be a secret).
std::variant<Settings, std::string> parse_settings(int argc, const char* const* argv,
                                                   const Environment& environment);

std::string usage_text();

}  // namespace vantrel::service
