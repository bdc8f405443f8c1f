#pragma once

#include <string_view>

namespace vantrel::service {

// A file of the manager's page, compiled into the binary.
struct WebAsset {
    std::string_view name;   // "index.html", "app.js", ...
    std::string_view bytes;
};

// nullptr when there is no such file.
const WebAsset* find_web_asset(std::string_view name);

}  // namespace vantrel::service
