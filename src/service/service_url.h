// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace vantrel {

// Throws ApiError naming the URL (without its query, which carries the streamer token) when
// it cannot be used as an HTTP or HTTPS URL.
void check_url(const std::string& url_without_query, const std::string& full_url);

// Throws ApiError unless the method is a non-empty HTTP token.
void check_method(const std::string& method);

}  // namespace vantrel
