// SPDX-License-Identifier: Apache-2.0
#include "api/client_address.h"

#include <boost/asio/ip/address_v6.hpp>

namespace vantrel::service {

namespace {

using boost::asio::ip::address;

std::optional<address> parse_address(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    boost::system::error_code error;
    address parsed = boost::asio::ip::make_address(std::string(text), error);
    if (error) return std::nullopt;
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
        parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
    return parsed;
}

// Network byte order, most significant first, which in_range relies on: 4 bytes for IPv4, 16 for
// IPv6.
std::vector<unsigned char> bytes_of(const address& a) {
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        return {bytes.begin(), bytes.end()};
    }
    const auto bytes = a.to_v6().to_bytes();
    return {bytes.begin(), bytes.end()};
}

// The family check comes first because the byte arrays differ in length. The prefix must not
// exceed the address width, which parse() ensures; a prefix of 0 matches every address of the
// family.
bool in_range(const address& candidate, const address& network, unsigned prefix) {
    if (candidate.is_v4() != network.is_v4()) return false;
    const auto a = bytes_of(candidate);
    const auto b = bytes_of(network);
    for (unsigned bit = 0; bit < prefix; ++bit) {
        // Bits count from the top of each byte: bit 10 is byte 1, mask 0x20.
        const unsigned mask = 0x80u >> (bit % 8);
        if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
    }
    return true;
}

}  // namespace

std::optional<TrustedProxies> TrustedProxies::parse(std::string_view list, std::string* error) {
    TrustedProxies proxies;
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        // Empty entries are skipped, so a trailing comma or an empty list is no error.
        if (entry.empty()) continue;
        const auto slash = entry.find('/');
        const auto network = parse_address(entry.substr(0, slash));
        // Without a slash the range is the single address: the full width of its family, which
        // also caps a given prefix.
        unsigned prefix = network && network->is_v4() ? 32 : 128;
        bool good = network.has_value();
        if (good && slash != std::string_view::npos) {
            const std::string_view digits = entry.substr(slash + 1);
            unsigned value = 0;
            // Three digits are enough for 128. A longer run is already refused here, so overflow
            // of value in the loop cannot make it pass.
            good = !digits.empty() && digits.size() <= 3;
            for (char c : digits) {
                if (c < '0' || c > '9') good = false;
                value = value * 10 + static_cast<unsigned>(c - '0');
            }
            good = good && value <= prefix;
            prefix = value;
        }
        if (!good) {
            if (error) *error = "not an address or CIDR range: " + std::string(entry);
            return std::nullopt;
        }
        proxies.ranges_.push_back({*network, prefix});
    }
    return proxies;
}

bool TrustedProxies::trusts(std::string_view text) const {
    const auto candidate = parse_address(text);
    if (!candidate) return false;
    for (const Range& range : ranges_)
        if (in_range(*candidate, range.network, range.prefix)) return true;
    return false;
}

std::string TrustedProxies::client(std::string_view peer,
                                   const std::vector<std::string_view>& forwarded_for) const {
    const auto peer_address = parse_address(peer);
    // A peer that does not parse is returned as given, and trusts() refuses it, so its header is
    // not read.
    std::string nearest = peer_address ? peer_address->to_string() : std::string(peer);
    if (forwarded_for.empty() || !trusts(peer)) return nearest;
    // From the nearest hop outwards: the last line's right-most element first.
    for (auto line = forwarded_for.rbegin(); line != forwarded_for.rend(); ++line) {
        std::string_view rest = *line;
        while (!rest.empty()) {
            const auto comma = rest.rfind(',');
            const std::string_view hop = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
            // An empty element is no hop (a list may carry them): skipped, as HTTP's lists ask.
            if (hop.find_first_not_of(" \t") == std::string_view::npos) continue;
            const auto hop_address = parse_address(hop);
            // A hop that is no address breaks the chain: the last one believed is the client.
            if (!hop_address) return nearest;
            nearest = hop_address->to_string();
            if (!trusts(nearest)) return nearest;
        }
    }
    return nearest;
}

std::string limit_key(std::string_view text) {
    const auto parsed = parse_address(text);
    if (!parsed) return std::string(text);
    if (parsed->is_v4()) return parsed->to_string();
    auto bytes = parsed->to_v6().to_bytes();
    // Clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64.
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace vantrel::service
