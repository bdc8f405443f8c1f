// SPDX-License-Identifier: Apache-2.0
#include "api/json_body.h"

namespace vantrel::service {

namespace {

// Turns a request body into a JSON object and reads typed members from it, returning either the
// value or a Problem with an HTTP status. parse_object comes first; the member readers look names
// up in its result. TooDeep leaves the parser's callback as soon as nesting passes kMaxJsonDepth,
// so the rest is not parsed, and is caught in parse_object.
struct TooDeep {};

Problem missing(const char* name, const char* what) {
    return {400, std::string("'").append(name).append("' 항목이 없거나 ").append(what).append(" 아닙니다.")};
}

}  // namespace

std::variant<Json, Problem> parse_object(const std::string& body, bool empty_ok) {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        if (empty_ok) return Json::object();
        return Problem{400, "요청 본문이 비어 있습니다. JSON 객체를 보내세요."};
    }
    Json parsed;
    try {
        parsed = Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
            if (depth > kMaxJsonDepth) throw TooDeep{};
            return true;
        });
    } catch (const TooDeep&) {
        return Problem{400, "요청 JSON이 너무 깊게 중첩되어 있습니다."};
    } catch (const Json::exception&) {
        return Problem{400, "요청 본문이 올바른 JSON이 아닙니다."};
    }
    if (!parsed.is_object()) return Problem{400, "요청 본문은 JSON 객체여야 합니다."};
    return parsed;
}

std::variant<std::string, Problem> text_member(const Json& body, const char* name) {
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return missing(name, "문자열이");
    return it->get<std::string>();
}

std::variant<long long, Problem> integer_member(const Json& body, const char* name) {
    const auto it = body.find(name);
    // 1.0 is refused: the library keeps it as a float.
    if (it == body.end() || !it->is_number_integer()) return missing(name, "정수가");
    // Only the upper end is checked: 1000000001 gives 422, while -5 is returned for the caller to
    // judge.
    if (it->is_number_unsigned() && it->get<unsigned long long>() > 1'000'000'000ULL)
        return Problem{422, std::string("'").append(name).append("' 값이 너무 큽니다.")};
    return it->get<long long>();
}

std::variant<bool, Problem> bool_member(const Json& body, const char* name) {
    const auto it = body.find(name);
    if (it == body.end() || !it->is_boolean()) return missing(name, "참/거짓 값이");
    return it->get<bool>();
}

std::string dump(const Json& value) {
    // Invalid UTF-8 in a string is written as the replacement character; the default handler would
    // throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vantrel::service
