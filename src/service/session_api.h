// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "service/http_json.h"

#include <string>

namespace vantrel {

// The session service's endpoints: paths, methods and member order live here
// and nowhere else. Cheap to copy, so work functions take it by value.
class SessionApi {
public:
    explicit SessionApi(ServiceEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

    Json create(const std::string& streamer_name, long long shutdown_delay_sec) const;
    Json refresh_code(const std::string& streamer_token) const;
    Json toggle(const std::string& streamer_token, bool allow_shutdown) const;
    Json set_delay(const std::string& streamer_token, long long shutdown_delay_sec) const;
    Json status(const std::string& streamer_token) const;
    Json consume(const std::string& streamer_token, const Json& request_id) const;

private:
    ServiceEndpoint endpoint_;
};

}  // namespace vantrel
