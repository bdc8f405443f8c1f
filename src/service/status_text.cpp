// SPDX-License-Identifier: Apache-2.0
#include "service/status_text.h"

#include "service/outside_text.h"
#include "service/service_json.h"

namespace vantrel {
namespace {

// Builds the messages for HTTP calls that fail. error_status_message prefers the service's own
// detail and otherwise falls back to status_description, which takes the reason from the wire
// before asking standard_reason. Both cut their result with readable_excerpt, since it may hold
// outside text. The remaining functions put a time, a size limit or a given cause into fixed
// sentences.
const char* standard_reason(long status) {
    switch (status) {
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Content";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        // An empty phrase makes status_description drop the colon too: 599 without a wire reason
        // reads "HTTP Error 599".
        default: return "";
    }
}

// "12초", or "1500밀리초" when the time is not whole seconds.
std::string amount_of_time(std::chrono::milliseconds time) {
    const auto ms = time.count();
    // Zero counts as whole seconds and gives "0초".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "초" : std::to_string(ms) + "밀리초";
}

}  // namespace

std::string status_description(long status, std::string_view reason_from_wire) {
    const std::string_view reason =
        reason_from_wire.empty() ? std::string_view(standard_reason(status)) : reason_from_wire;
    std::string text = "HTTP Error " + std::to_string(status);
    if (!reason.empty()) {
        text += ": ";
        text += reason;
    }
    // The wire reason can be long or hold bytes that are not UTF-8; the excerpt bounds it and
    // replaces such bytes.
    return readable_excerpt(text);
}

std::string error_status_message(long status, std::string_view reason, std::string_view body) {
    // A body that cannot be decoded, or whose top value is not an object, such as an array, falls
    // through to the status line.
    if (const auto parsed = decode_error_body(body); parsed && parsed->is_object()) {
        const auto it = parsed->find("detail");
        if (it != parsed->end() && !it->is_null()) {
            // A detail that is not a string, such as a list of errors, is shown as compact JSON.
            // Both branches yield a temporary string that lives until readable_excerpt has built
            // its own result.
            return readable_excerpt(it->is_string() ? it->get_ref<const std::string&>()
                                                    : it->dump());
        }
    }
    return status_description(status, reason);
}

std::string inactivity_message(std::chrono::milliseconds timeout) {
    return "응답 대기 시간 초과: " + amount_of_time(timeout) +
           " 동안 서버와 주고받은 데이터가 없습니다.";
}

std::string total_time_message(std::chrono::milliseconds total) {
    return "응답 시간 초과: 요청이 " + amount_of_time(total) + " 안에 끝나지 않았습니다.";
}

std::string body_too_large_message() {
    // Integer division shows whole MiB only: 1048576 bytes read as 1, but a bound of 1.5 MiB would
    // also read as 1.
    return "응답 본문이 너무 큽니다 (최대 " + std::to_string(kMaxBodyBytes / (1024 * 1024)) +
           " MiB).";
}

std::string headers_too_large_message() {
    // 65536 bytes read as 64; a bound that is not a multiple of 1024 would be rounded down.
    return "응답 헤더가 너무 큽니다 (최대 " + std::to_string(kMaxHeaderBytes / 1024) + " KiB).";
}

std::string request_setup_message(std::string_view why) {
    const std::string text = "HTTP 요청을 준비하지 못했습니다";
    // The full stop is added only without a cause; otherwise the given text ends the message as it
    // stands.
    return why.empty() ? text + "." : text + ": " + std::string(why);
}

}  // namespace vantrel
