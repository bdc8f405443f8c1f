// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace vantrel::service {

// The public URL as the service keeps it (scheme and host in lower case, no trailing "/"), or
// why it is refused: an absolute https:// URL, or http:// to this machine (127.0.0.0/8, ::1,
// localhost), as the client's installer accepts it; no user name or password, query or
// fragment.
struct CheckedUrl {
    std::string url;    // when accepted
    std::string error;  // when refused: what is wrong, never the value (it may hold a password)
};
CheckedUrl check_public_url(std::string_view text);

}  // namespace vantrel::service
