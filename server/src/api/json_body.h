// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_service.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

namespace vantrel::service {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused before anything walks it.
inline constexpr int kMaxJsonDepth = 8;

// The request body as a JSON object. An empty body reads as {} when `empty_ok`.
std::variant<Json, Problem> parse_object(const std::string& body, bool empty_ok);

// Members of a request body; a Problem names the member and what it must be.
std::variant<std::string, Problem> text_member(const Json& body, const char* name);
std::variant<long long, Problem> integer_member(const Json& body, const char* name);
std::variant<bool, Problem> bool_member(const Json& body, const char* name);

std::string dump(const Json& value);

}  // namespace vantrel::service
