// SPDX-License-Identifier: Apache-2.0
#include "service/service_url.h"

#include "service/api_error.h"
#include "service/ascii_text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

namespace vantrel {
namespace {

// Checks a URL and an HTTP method, throwing ApiError when either is unusable. check_url tests the
// scheme and the start of the host itself, then has curl parse the full URL, while its errors name
// only the form without the query. The deleter frees curl's handle on the throwing path as well.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

[[noreturn]] void throw_unusable_url(const std::string& url_without_query) {
    throw ApiError("사용할 수 없는 URL입니다: " + url_without_query);
}

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

void check_url(const std::string& url_without_query, const std::string& full_url) {
    size_t scheme_end;
    if (starts_with_no_case(url_without_query, "http://")) {
        scheme_end = 7;
    } else if (starts_with_no_case(url_without_query, "https://")) {
        scheme_end = 8;
    } else {
        throw_unusable_url(url_without_query);
    }
    // curl would read "http:///path" as the host "path".
    if (scheme_end == url_without_query.size() ||
        std::string_view("/?#").find(url_without_query[scheme_end]) != std::string_view::npos) {
        throw_unusable_url(url_without_query);
    }
    // Same parser curl uses, so a malformed URL is caught here with a message that names it.
    UrlHandle url(curl_url());
    // A null handle, when curl cannot allocate one, is reported like a malformed URL.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, full_url.c_str(), 0) != CURLUE_OK) {
        throw_unusable_url(url_without_query);
    }
}

void check_method(const std::string& method) {
    // all_of is true for an empty range, so emptiness needs its own test.
    if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) {
        throw ApiError("사용할 수 없는 HTTP 메서드입니다: " + method);
    }
}

}  // namespace vantrel
