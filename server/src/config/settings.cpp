// SPDX-License-Identifier: Apache-2.0
#include "config/settings.h"

#include "api/client_address.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

namespace vantrel::service {

namespace {

struct Option {
    const char* flag;
    const char* variable;
    std::function<std::optional<std::string>(Settings&, const std::string&)> apply;
};

std::optional<int> whole_number(const std::string& text, int low, int high) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// HOST is an address the service can bind as given, never a name: a name would need a lookup
// at start (and could name several addresses), so it is refused here with the setting's
// name rather than failing later. IPv6 goes in brackets, where its colons cannot be taken
// for the port's.
std::optional<std::string> apply_listen(Settings& settings, const std::string& value) {
    const bool bracketed = value.starts_with('[');
    const auto close = value.find("]:");
    const auto colon = !bracketed ? value.rfind(':') : close == std::string::npos ? close : close + 1;
    if (colon == std::string::npos || colon == 0) return "expects HOST:PORT, e.g. 127.0.0.1:8787 or [::1]:8787";
    const std::string host = bracketed ? value.substr(1, colon - 2) : value.substr(0, colon);
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    if (error) return "expects an IP address as HOST, not a host name: e.g. 127.0.0.1:8787, 0.0.0.0:8787 or [::1]:8787";
    if (address.is_v6() && !bracketed) return "expects an IPv6 address in brackets, e.g. [::1]:8787";
    if (address.is_v4() && bracketed) return "expects an IPv4 address without brackets, e.g. 127.0.0.1:8787";
    const auto port = whole_number(value.substr(colon + 1), 0, 65535);
    if (!port) return "has a port that is not a number from 0 to 65535";
    settings.host = host;
    settings.port = static_cast<std::uint16_t>(*port);
    return std::nullopt;
}

// An option whose value is a whole number in [low, high], stored in `field`.
std::function<std::optional<std::string>(Settings&, const std::string&)> whole(int Settings::*field, int low,
                                                                                int high, const char* expects) {
    return [=](Settings& s, const std::string& v) -> std::optional<std::string> {
        const auto value = whole_number(v, low, high);
        if (!value) return std::string(expects);
        s.*field = *value;
        return std::nullopt;
    };
}

std::vector<Option> options() {
    return {
        {"--listen", "VANTREL_LISTEN", apply_listen},
        {"--metrics-listen", "VANTREL_METRICS_LISTEN",
         [](Settings& s, const std::string& v) -> std::optional<std::string> {
             Settings parsed;  // read as --listen is
             if (auto error = apply_listen(parsed, v)) return error;
             s.metrics_host = parsed.host;
             s.metrics_port = parsed.port;
             return std::nullopt;
         }},
        {"--data", "VANTREL_DATA",
         [](Settings& s, const std::string& v) -> std::optional<std::string> {
             if (v.empty()) return "must name a folder";
             s.data_dir = v;
             return std::nullopt;
         }},
        {"--database", "VANTREL_DATABASE",
         [](Settings& s, const std::string& v) -> std::optional<std::string> {
             // The value is never repeated in a message: it may hold a password.
             if (!v.starts_with("postgresql://") && !v.starts_with("postgres://"))
                 return "expects a postgresql:// or postgres:// URL";
             s.database_url = v;
             return std::nullopt;
         }},
        {"--database-pool", "VANTREL_DATABASE_POOL",
         [](Settings& s, const std::string& v) -> std::optional<std::string> {
             const auto connections = whole_number(v, 1, 64);
             if (!connections) return "expects a number of connections from 1 to 64";
             s.database_pool = *connections;
             return std::nullopt;
         }},
        {"--connections-per-address", "VANTREL_CONNECTIONS_PER_ADDRESS",
         whole(&Settings::connections_per_address, 0, 1'000'000, "expects a number from 0 (no limit) to 1000000")},
        {"--requests-per-address", "VANTREL_REQUESTS_PER_ADDRESS",
         whole(&Settings::requests_per_address, 0, 1'000'000, "expects requests a second from 0 (no limit) to 1000000")},
        {"--creates-per-address", "VANTREL_CREATES_PER_ADDRESS",
         whole(&Settings::creates_per_address, 0, 1'000'000, "expects sessions an hour from 0 (no limit) to 1000000")},
        {"--min-free-disk-mb", "VANTREL_MIN_FREE_DISK_MB",
         whole(&Settings::min_free_disk_mb, 0, 1'000'000, "expects megabytes from 0 (no floor) to 1000000")},
        {"--code-key-file", "VANTREL_CODE_KEY_FILE",
         [](Settings& s, const std::string& v) -> std::optional<std::string> {
             if (v.empty()) return "must name a file";
             s.code_key_file = v;
             return std::nullopt;
         }},
        {"--tls-cert", "VANTREL_TLS_CERT",
         [](Settings& s, const std::string& v) -> std::optional<std::string> {
             s.tls_cert = v;
             return std::nullopt;
         }},
        {"--tls-key", "VANTREL_TLS_KEY",
         [](Settings& s, const std::string& v) -> std::optional<std::string> {
             s.tls_key = v;
             return std::nullopt;
         }},
        {"--trusted-proxy", "VANTREL_TRUSTED_PROXY",
         [](Settings& s, const std::string& v) -> std::optional<std::string> {
             std::string error;
             if (!TrustedProxies::parse(v, &error)) return "has an entry that is " + error;
             s.trusted_proxies = v;
             return std::nullopt;
         }},
        {"--public-url", "VANTREL_PUBLIC_URL",
         [](Settings& s, const std::string& v) -> std::optional<std::string> {
             CheckedUrl checked = check_public_url(v);
             if (!checked.error.empty()) return checked.error;
             s.public_url = std::move(checked.url);
             return std::nullopt;
         }},
        {"--client-installer", "VANTREL_CLIENT_INSTALLER",
         [](Settings& s, const std::string& v) -> std::optional<std::string> {
             if (v.empty()) return "must name a file";
             s.client_installer = v;
             return std::nullopt;
         }},
        {"--request-expiry", "VANTREL_REQUEST_EXPIRY",
         whole(&Settings::request_expiry_sec, 5, 3600, "expects whole seconds from 5 to 3600")},
        {"--code-lifetime", "VANTREL_CODE_LIFETIME",
         whole(&Settings::code_lifetime_sec, 60, 86400, "expects whole seconds from 60 to 86400")},
        {"--retention-days", "VANTREL_RETENTION_DAYS",
         whole(&Settings::retention_days, 1, 3650, "expects whole days from 1 to 3650")},
        {"--unpolled-lifetime", "VANTREL_UNPOLLED_LIFETIME",
         whole(&Settings::unpolled_lifetime_sec, 300, 604800, "expects whole seconds from 300 to 604800")},
        {"--accept-new-database", "VANTREL_ACCEPT_NEW_DATABASE",
         [](Settings& s, const std::string& v) -> std::optional<std::string> {
             if (v == "1" || v == "true" || v == "yes") {
                 s.accept_new_database = true;
             } else if (v == "0" || v == "false" || v == "no" || v.empty()) {
                 s.accept_new_database = false;
             } else {
                 return "expects 1 or 0 (yes or no)";
             }
             return std::nullopt;
         }},
    };
}

}  // namespace

std::variant<Settings, std::string> parse_settings(int argc, const char* const* argv,
                                                   const Environment& environment) {
    Settings settings;
    const auto all = options();
    for (const Option& option : all) {
        if (auto value = environment(option.variable)) {
            if (auto error = option.apply(settings, *value))
                return std::string(option.variable) + " " + *error;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            settings.show_help = true;
            continue;
        }
        if (arg == "--version") {
            settings.show_version = true;
            continue;
        }
        if (arg == "--accept-new-database") {  // a switch; --accept-new-database=0 also parses
            settings.accept_new_database = true;
            continue;
        }
        const Option* match = nullptr;
        std::string value;
        for (const Option& option : all) {
            const std::string_view flag = option.flag;
            if (arg == flag) {
                if (i + 1 >= argc) return std::string(flag) + " needs a value";
                value = argv[++i];
                match = &option;
            } else if (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=') {
                value = std::string(arg.substr(flag.size() + 1));
                match = &option;
            }
            if (match) break;
        }
        // Up to an '=' only: what follows may be a password given to a misspelt flag.
        if (!match)
            return "unknown argument: " + std::string(arg.substr(0, std::min<std::size_t>(arg.find('='), 64))) +
                   " (see --help)";
        if (auto error = match->apply(settings, value)) return std::string(match->flag) + " " + *error;
    }
    if (settings.tls_cert.empty() != settings.tls_key.empty())
        return "--tls-cert and --tls-key go together: give both or neither";
    if (settings.database_pool && settings.database_url.empty())
        return "--database-pool is for --database: give both or neither";
    return settings;
}

std::string usage_text() {
    return R"(Usage: vantrel-session-service [options]

The session service: keeps one session per streamer, admits a manager by the code, takes
the manager's shutdown request and hands it to the streamer's client once.

Each option is also read from the environment variable named beside it; an option given
on the command line wins.

  --listen HOST:PORT        VANTREL_LISTEN          where to serve (default 127.0.0.1:8787): HOST
                                                    an IP address, not a name; [::1]:8787 for
                                                    IPv6; port 0 picks one
  --metrics-listen HOST:PORT
                            VANTREL_METRICS_LISTEN  serve Prometheus metrics at /metrics there, e.g.
                                                    127.0.0.1:9464 (default: not served)
  --data DIR                VANTREL_DATA            folder of the database (default ./vantrel-data)
                                                    and of the code key
  --database URL            VANTREL_DATABASE        PostgreSQL in place of SQLite in --data, so that
                                                    several instances share one database:
                                                    postgresql://USER:PASSWORD@HOST:PORT/DBNAME
                                                    (prefer the variable: any user on the machine
                                                    can read a flag in the process list)
  --database-pool N         VANTREL_DATABASE_POOL   connections to it (default 4, 1 to 64)
  --code-key-file FILE      VANTREL_CODE_KEY_FILE   the key of the manager codes' hashes (default
                                                    DIR/code.key); made when absent; every instance
                                                    on one database needs a copy of the same file
  --tls-cert FILE           VANTREL_TLS_CERT        certificate chain (PEM); with --tls-key,
  --tls-key FILE            VANTREL_TLS_KEY         serve HTTPS only (TLS 1.2 and later)
  --trusted-proxy LIST      VANTREL_TRUSTED_PROXY   reverse proxies (addresses, CIDR ranges, comma-
                                                    separated) whose X-Forwarded-For is believed
  --public-url URL          VANTREL_PUBLIC_URL      the address streamers' clients reach this service
                                                    by (https://..., or http:// to this machine): the
                                                    manager's page shows it in the line that installs
                                                    a client for this service
  --client-installer FILE   VANTREL_CLIENT_INSTALLER
                                                    the streamers' Windows installer
                                                    (vantrel-streamer-*-win64-setup.exe): the
                                                    manager's page links to its download, under a
                                                    name that carries --public-url; read at start,
                                                    and again when the file changes
  --request-expiry SECONDS  VANTREL_REQUEST_EXPIRY  a shutdown request not executed by then is
                                                    dropped (default 60)
  --code-lifetime SECONDS   VANTREL_CODE_LIFETIME   an unused manager code is replaced after this
                                                    (default 1800)
  --connections-per-address N
                            VANTREL_CONNECTIONS_PER_ADDRESS
                                                    open connections per client address (default
                                                    64; trusted proxies excepted; 0: no limit)
  --requests-per-address N  VANTREL_REQUESTS_PER_ADDRESS
                                                    requests a second per client address, ten
                                                    seconds' worth at once (default 60; 0: no limit)
  --creates-per-address N   VANTREL_CREATES_PER_ADDRESS
                                                    new sessions per client address: this many
                                                    at once, then this many an hour (default 120;
                                                    0: no limit)
  --min-free-disk-mb N      VANTREL_MIN_FREE_DISK_MB
                                                    below this much free space beside the SQLite
                                                    database, new sessions are refused and
                                                    /healthz fails (default 256; 0: no floor)
  --retention-days DAYS     VANTREL_RETENTION_DAYS  a session whose client has not polled for this
                                                    long is deleted with its requests (default 30)
  --unpolled-lifetime SECONDS
                            VANTREL_UNPOLLED_LIFETIME
                                                    a session whose client never polled is deleted
                                                    after this (default 3600)
  --accept-new-database     VANTREL_ACCEPT_NEW_DATABASE=1
                                                    start although DIR/sessions.db is missing or
                                                    empty beside an existing code key (its sessions
                                                    were lost; without this the start is refused)
  --help                    this text
  --version                 the version

GET /healthz answers 200 while the database reads and writes, else 503 with the reason.
SIGTERM, SIGINT or SIGHUP finishes the requests in flight and stops.
)";
}

}  // namespace vantrel::service
