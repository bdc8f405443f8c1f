#pragma once

#include "service/api_error.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

using Json = nlohmann::ordered_json;

// Query parameters in the order in which they are sent; values are text.
using Query = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
    // Bounds the connection set-up (TLS included) and each wait for data;
    // it is no limit on the call as a whole.
    std::chrono::milliseconds timeout{12000};
    // Extra CA bundle trusted besides the system's; empty for none.
    std::string extra_ca_file;
};

// Where the session service lives: base URL without trailing slashes.
struct ServiceEndpoint {
    std::string base_url;
    HttpOptions options;
};

// Performs one JSON request and returns the decoded body (an empty object for
// an empty body). Every failure is thrown as ApiError with the text the user
// is shown. Safe to call from any thread.
Json http_json(const ServiceEndpoint& service, const std::string& method, const std::string& path,
               const std::optional<Json>& payload = std::nullopt, const Query& query = {});

// The request body as the service receives it: members in order, ", " and
// ": " separators, pure ASCII with lower-case \u escapes.
std::string encode_body(const Json& payload);

// application/x-www-form-urlencoded, without the leading "?".
std::string encode_query(const Query& query);

// Must run once in main() before any thread starts a request.
void http_global_init();

}  // namespace vantrel
