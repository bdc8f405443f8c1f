// SPDX-License-Identifier: Apache-2.0
#include "core/public_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace vantrel::service {

namespace {

// 1 to 65535 in plain decimal digits.
std::optional<int> port_number(std::string_view text) {
    // Checks a public URL piece by piece and rebuilds it in one normal form, or says what is wrong
    // with it. check_public_url splits the text into scheme, authority and tail, then the
    // authority into host and port, and refuses at the first piece that fails. The helpers each
    // judge one piece and keep no state. The result is put together from the checked pieces rather
    // than copied from the input.
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "80a" is caught by comparing
    // `end`; it does read a minus sign, which the lower bound refuses.
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
    return value;
}

// Compared by hand rather than with isalnum, whose answer depends on the locale.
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
        // For the last label there is no dot, and npos as the count takes the rest of the text.
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // An empty label also covers a leading, doubled or trailing dot, so "example.org." is
        // refused.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return ascii_alnum(c) || c == '-'; }))
            return false;
        // In "127.1" the last label is "1", all digits, so it does not pass as a name.
        if (dot == std::string_view::npos)
            return !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
        start = dot + 1;
    }
}

bool ip_address(int family, std::string_view text) {
    unsigned char address[16];
    // inet_pton wants a terminated string, which a string_view does not promise, hence the copy.
    // The 16 bytes fit an IPv6 address, the larger of the two families.
    return inet_pton(family, std::string(text).c_str(), address) == 1;
}

// This machine, in the installer's words: 127.0.0.0/8 written as four decimal numbers,
// [::1] or localhost (host in lower case).
bool loopback_host(std::string_view host) {
    // The prefix alone is not enough: "127.example.org" starts with it too, but is a name that may
    // resolve to another machine.
    return host == "localhost" || host == "[::1]" || (host.starts_with("127.") && ip_address(AF_INET, host));
}

bool path_character(std::string_view path, std::size_t i) {
    const char c = path[i];
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') return true;
    auto hex = [](char h) { return (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'); };
    // A '%' passes only with two hex digits after it; the loop then meets those digits as ordinary
    // characters. "%4" at the end of the path is refused.
    return c == '%' && i + 2 < path.size() && hex(path[i + 1]) && hex(path[i + 2]);
}

}  // namespace

CheckedUrl check_public_url(std::string_view text) {
    constexpr std::size_t kLongest = 255;  // what the installer's command line carries whole
    if (text.size() > kLongest) return {{}, "is longer than 255 characters"};
    const std::string lower = ascii_lower(text.substr(0, std::min<std::size_t>(text.size(), 8)));
    const std::string_view scheme = lower.starts_with("https://") ? "https"
                                    : lower.starts_with("http://") ? "http"
                                                                   : "";
    if (scheme.empty()) return {{}, "expects an absolute https:// URL, e.g. https://vantrel.example.org"};
    // The 3 skips "://", so for https the rest starts at 5 + 3 = 8.
    const std::string_view rest = text.substr(scheme.size() + 3);
    // Whichever of the three comes first ends the authority, so an '@' or ':' later in the path is
    // not taken for part of it.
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
    // Colons inside the brackets belong to the IPv6 address, so the search starts at the ']'. In
    // "[::1]:8080" it starts at 4 and finds the colon at 5, leaving "[::1]" as the host and "8080"
    // as the port.
    const auto colon = authority.find(':', authority.starts_with('[') && bracket != std::string_view::npos ? bracket : 0);
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        // A colon with nothing after it is refused too, since from_chars fails on empty text.
        port = port_number(authority.substr(colon + 1));
        if (!port) return {{}, "has a port that is not a number from 1 to 65535"};
    }
    if (host.empty()) return {{}, "names no host"};
    // The brackets stay part of `host`, which the loopback check and the rebuilt URL rely on; they
    // are removed just for inet_pton.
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

}  // namespace vantrel::service
