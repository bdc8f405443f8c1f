// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace vantrel {

using Json = nlohmann::ordered_json;

// Query parameters in the order in which they are sent; values are text.
using Query = std::vector<std::pair<std::string, std::string>>;

// The request body as the service receives it: members in order, ", " and
// ": " separators, pure ASCII with lower-case \u escapes. Throws ApiError for
// text that is not UTF-8.
std::string encode_body(const Json& payload);

// application/x-www-form-urlencoded, without the leading "?".
std::string encode_query(const Query& query);

}  // namespace vantrel
