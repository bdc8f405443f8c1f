#include "config/settings.h"

#include "api/client_address.h"

#include <arpa/inet.h>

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

std::optional<std::string> apply_listen(Settings& settings, const std::string& value) {
    const auto colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) return "expects HOST:PORT, e.g. 127.0.0.1:8787 or [::1]:8787";
    std::string host = value.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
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

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// A DNS name in ASCII: labels of letters, digits and '-', none empty or longer than 63, the
// last not a number (127.1 or 127.0.0.01 are addresses written loosely, not names).
bool dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return ascii_alnum(c) || c == '-'; }))
            return false;
        if (dot == std::string_view::npos)
            return !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
        start = dot + 1;
    }
}

bool ip_address(int family, std::string_view text) {
    unsigned char address[16];
    return inet_pton(family, std::string(text).c_str(), address) == 1;
}

// This machine, in the installer's words: 127.0.0.0/8 written as four decimal numbers,
// [::1] or localhost (host in lower case).
bool loopback_host(std::string_view host) {
    return host == "localhost" || host == "[::1]" || (host.starts_with("127.") && ip_address(AF_INET, host));
}

bool path_character(std::string_view path, std::size_t i) {
    const char c = path[i];
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') return true;
    auto hex = [](char h) { return (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'); };
    return c == '%' && i + 2 < path.size() && hex(path[i + 1]) && hex(path[i + 2]);
}

std::vector<Option> options() {
    return {
        {"--listen", "VANTREL_LISTEN", apply_listen},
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

CheckedUrl check_public_url(std::string_view text) {
    constexpr std::size_t kLongest = 255;  // what the installer's command line carries whole
    if (text.size() > kLongest) return {{}, "is longer than 255 characters"};
    const std::string lower = ascii_lower(text.substr(0, std::min<std::size_t>(text.size(), 8)));
    const std::string_view scheme = lower.starts_with("https://") ? "https"
                                    : lower.starts_with("http://") ? "http"
                                                                   : "";
    if (scheme.empty()) return {{}, "expects an absolute https:// URL, e.g. https://vantrel.example.org"};
    const std::string_view rest = text.substr(scheme.size() + 3);
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) return {{}, "must not hold a user name or password"};
    if (tail.find('?') != std::string_view::npos) return {{}, "must not hold a query (?...)"};
    if (tail.find('#') != std::string_view::npos) return {{}, "must not hold a fragment (#...)"};

    // host, [IPv6] or host:port, [IPv6]:port
    std::string_view host = authority;
    std::optional<int> port;
    const auto bracket = authority.find(']');
    if (authority.starts_with('[') && bracket == std::string_view::npos)
        return {{}, "has a host that is neither a DNS name nor an IP address (an IPv6 address needs its ])"};
    const auto colon = authority.find(':', authority.starts_with('[') && bracket != std::string_view::npos ? bracket : 0);
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = whole_number(std::string(authority.substr(colon + 1)), 1, 65535);
        if (!port) return {{}, "has a port that is not a number from 1 to 65535"};
    }
    if (host.empty()) return {{}, "names no host"};
    const bool ipv6 = host.size() > 2 && host.front() == '[' && host.back() == ']' &&
                      ip_address(AF_INET6, host.substr(1, host.size() - 2));
    // inet_pton takes four plain decimal numbers only: no 127.1, no leading zeros.
    if (!ipv6 && !ip_address(AF_INET, host) && !dns_name(host))
        return {{}, "has a host that is neither a DNS name nor an IP address (an international name goes in its "
                    "xn-- form)"};
    const std::string lower_host = ascii_lower(host);
    if (scheme == "http" && !loopback_host(lower_host))
        return {{}, "may use http:// only for this machine (127.0.0.0/8, [::1], localhost): the streamers' "
                    "installer takes nothing but https:// for any other address"};
    std::string_view path = tail;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!path_character(path, i))
            return {{}, "has a path with characters other than letters, digits, - . _ ~ / and %XX"};
    }
    // The client removes every trailing "/" as well; the page shows the address as it will be used.
    while (path.ends_with('/')) path.remove_suffix(1);
    std::string url = std::string(scheme) + "://" + lower_host;
    if (port) url += ":" + std::to_string(*port);
    url += path;
    return {std::move(url), {}};
}

std::string usage_text() {
    return R"(Usage: vantrel-session-service [options]

The session service: keeps one session per streamer, admits a manager by the code, takes
the manager's shutdown request and hands it to the streamer's client once.

Each option is also read from the environment variable named beside it; an option given
on the command line wins.

  --listen HOST:PORT        VANTREL_LISTEN          where to serve (default 127.0.0.1:8787;
                                                    [::1]:8787 for IPv6; port 0 picks one)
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
  --help                    this text
  --version                 the version

GET /healthz answers 200 while the database does. SIGTERM finishes the requests in flight
and stops.
)";
}

}  // namespace vantrel::service
