// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "service/http_json.h"

#include <QString>

#include <optional>

namespace vantrel {

// A member counts as set when it is present and not null, false, 0, "",
// [] or {}.
bool is_truthy(const Json& value);
bool member_is_set(const Json& object, const char* name);

// A member meant to hold text, as it may be shown: a text as itself, a number in decimal,
// anything else as compact JSON, cut to a readable length (readable_excerpt). Absent or
// null gives nullopt. Every text of the service that reaches the window enters here.
std::optional<QString> member_text(const Json& object, const char* name);

// The same member whole, for a value that goes back to the service and is never shown.
std::optional<std::string> member_wire_text(const Json& object, const char* name);

// Ids are compared as JSON values: a number never equals a text, numbers are
// equal by value (5 == 5.0).
bool same_json_value(const Json& a, const Json& b);

// A whole number of seconds from a JSON value: an integer as is, a fraction
// cut toward zero, a text as integer text. A number beyond 64 bits gives the
// nearest 64-bit end; nullopt only when the value is not a number.
std::optional<long long> whole_seconds(const Json& value);

}  // namespace vantrel
