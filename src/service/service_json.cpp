// SPDX-License-Identifier: Apache-2.0
#include "service/service_json.h"

#include "service/api_error.h"
#include "service/utf8.h"

#include <string>

namespace vantrel {

// Turns response bytes into JSON values, checking UTF-8 and nesting before the parser runs. The
// depth check is a flat scan without recursion, so deep input costs it no stack. Both decoders
// apply the same checks, but decode_success_body throws ApiError where decode_error_body returns
// nullopt.
bool nesting_within(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // A backslash uses up the next character, so an escaped quote does not end the string
            // and brackets after it stay uncounted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                // Surplus closing brackets must not push depth below zero, or later openings would
                // be undercounted.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

Json decode_success_body(std::string_view body) {
    if (body.empty()) return Json::object();
    const size_t bad = invalid_utf8_at(body);
    if (bad != std::string::npos) {
        throw ApiError("응답 본문이 올바른 UTF-8이 아닙니다 (바이트 위치 " + std::to_string(bad) +
                       ").");
    }
    if (!nesting_within(body)) {
        throw ApiError("응답 JSON의 중첩이 너무 깊습니다 (최대 " + std::to_string(kMaxJsonDepth) +
                       "단계).");
    }
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        throw ApiError(e.what());
    }
}

std::optional<Json> decode_error_body(std::string_view body) {
    if (invalid_utf8_at(body) != std::string::npos || !nesting_within(body)) return std::nullopt;
    // Without exceptions, failure comes back as a discarded value. An empty body ends as nullopt
    // here, not as an empty object.
    Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace vantrel
