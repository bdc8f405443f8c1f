// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "service/api_error.h"
#include "service/request_encoding.h"

#include <chrono>
#include <optional>
#include <string>

namespace vantrel {

struct HttpOptions {
    // Bounds the connection set-up (TLS included) and each wait for data, where any byte
    // received or sent, header bytes included, counts as data.
    std::chrono::milliseconds timeout{12000};
    // Extra CA bundle trusted besides the system's; empty for none.
    std::string extra_ca_file;
    // Bounds the whole call, so a service that trickles bytes cannot hold it for ever.
    std::chrono::milliseconds total_timeout{30000};
};

// Where the session service lives: base URL without trailing slashes.
struct ServiceEndpoint {
    std::string base_url;
    HttpOptions options;
};

// Performs one JSON request and returns the decoded body (an empty object for an empty body).
// Every failure is thrown as ApiError with the text the user is shown. Bodies, header blocks
// and JSON nesting are bounded (service_json.h). Safe to call from any thread.
Json http_json(const ServiceEndpoint& service, const std::string& method, const std::string& path,
               const std::optional<Json>& payload = std::nullopt, const Query& query = {});

// Sets libcurl up, once per process; http_json calls it before each request, so no one else
// has to. On Linux this is where libcurl is opened (curl_loader.cpp); a caller that wants that
// cost paid before its first request may call it early. Safe from any thread. Throws ApiError
// when libcurl cannot be opened, and a later call tries again. Never undone: a worker may be
// inside curl when the window closes.
void http_global_init();

}  // namespace vantrel
