// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::service {

// Which peers are reverse proxies whose X-Forwarded-For is believed.
class TrustedProxies {
public:
    // "10.0.0.1, 192.168.0.0/16, ::1": addresses and CIDR ranges. Nothing on a bad entry.
    static std::optional<TrustedProxies> parse(std::string_view list, std::string* error);

    bool trusts(std::string_view address) const;
    bool empty() const { return ranges_.empty(); }

    // The client's address: the peer, unless the peer is a trusted proxy; then the
    // right-most address of X-Forwarded-For that is not a trusted proxy (anything left of it
    // may be made up by the client). Never the header alone.
    //
    // `forwarded_for` holds every X-Forwarded-For field line of the request, in the order
    // received: they are one list (a proxy that appends a line of its own leaves the client's
    // line above it), so reading only the first would take the client's word for its address.
    std::string client(std::string_view peer, const std::vector<std::string_view>& forwarded_for) const;

private:
    struct Range {
        boost::asio::ip::address network;
        unsigned prefix = 0;
    };
    std::vector<Range> ranges_;
};

// An address as the key of the guessing limits: IPv4 as is, IPv6 by its /64, since one
// subscriber commonly holds a whole /64. IPv4 mapped into IPv6 counts as IPv4.
std::string limit_key(std::string_view address);

}  // namespace vantrel::service
