// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::service {

// One request as the server read it: whole, and within the server's limits.
struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and query
    std::string path;    // the target before '?', not decoded
    std::string query;   // after '?', not decoded; empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;
    std::string peer;  // the TCP peer's address ("127.0.0.1", "::1")
    bool tls = false;

    // The first header of that name (lower case), or nullptr.
    const std::string* header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return &value;
        return nullptr;
    }
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;  // Set-Cookie, Retry-After, ...
    std::string body;
    // In place of `body` when set: a large body that many answers share (a file served from
    // memory), sent from where it lies instead of copied into each answer.
    std::shared_ptr<const std::string> shared_body;
    // The address the access log names in place of the peer: the client behind a trusted
    // proxy. Empty: the peer.
    std::string client;
};

// Runs on one of the server's I/O threads; it may block briefly (a database call).
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

}  // namespace vantrel::service
