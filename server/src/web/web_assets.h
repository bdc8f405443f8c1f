// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

namespace vantrel::service {

// A file of the manager's page, compiled into the binary with its gzip form (made at build
// time) and a strong entity tag for each form, quotes included.
struct WebAsset {
    std::string_view name;   // "index.html", "app.js", ...
    std::string_view bytes;
    std::string_view etag;
    std::string_view gzip;   // empty when gzip would not make it smaller
    std::string_view gzip_etag;
};

// nullptr when there is no such file.
const WebAsset* find_web_asset(std::string_view name);

}  // namespace vantrel::service
