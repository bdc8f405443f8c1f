// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "service/request_encoding.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vantrel {

// Limits on what a service may send. A real answer is a flat object of a few hundred bytes;
// these are far above that and far below what could exhaust a 1 MB thread stack (JSON values
// are copied, compared and written out recursively) or the memory of a streaming PC.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

// Whether no array or object in the text is nested deeper than max_depth. Looks only at
// brackets outside strings, which for valid JSON is exactly its nesting.
bool nesting_within(std::string_view text, int max_depth = kMaxJsonDepth);

// The value of a success body: an empty object for an empty body, else the JSON the text
// holds. Throws ApiError for text that is not UTF-8, not JSON, or nested too deep.
Json decode_success_body(std::string_view body);

// The value of an error body, or nullopt when it is not UTF-8, not JSON or nested too deep.
std::optional<Json> decode_error_body(std::string_view body);

}  // namespace vantrel
