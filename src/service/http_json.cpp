// SPDX-License-Identifier: Apache-2.0
#include "service/http_json.h"

#include "service/curl_easy.h"
#include "service/curl_transfer.h"
#include "service/service_json.h"
#include "service/service_url.h"
#include "service/status_text.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace vantrel {
namespace {

// The URL the request goes to; a URL curl cannot use fails here, named without its query,
// which carries the streamer token.
std::string checked_url(const std::string& base_url, const std::string& path, const Query& query) {
    const std::string url_without_query = base_url + path;
    const std::string url =
        query.empty() ? url_without_query : url_without_query + "?" + encode_query(query);
    check_url(url_without_query, url);
    return url;
}

std::chrono::milliseconds at_least_a_millisecond(std::chrono::milliseconds time) {
    return std::max(time, std::chrono::milliseconds(1));
}

// HTTP/1.1, whose status line carries the reason phrase; a fresh connection for each call,
// resuming the TLS session of an earlier one where the service allows it; no redirects;
// certificate and host name verified.
void set_connection(CurlEasy& easy, const std::string& url, const std::string& extra_ca_file) {
    easy.set(CURLOPT_URL, url.c_str());
    easy.set(CURLOPT_PROTOCOLS_STR, "http,https");
    easy.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    easy.set(CURLOPT_NOSIGNAL, 1L);
    easy.set(CURLOPT_FORBID_REUSE, 1L);
    easy.set(CURLOPT_FRESH_CONNECT, 1L);
    // curl offers a cached session only to the same host and port under the same
    // verification settings (CA file included).
    if (CURLSH* share = tls_session_share()) easy.set(CURLOPT_SHARE, share);
    easy.set(CURLOPT_FOLLOWLOCATION, 0L);
    easy.set(CURLOPT_SSL_VERIFYPEER, 1L);
    easy.set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!extra_ca_file.empty()) {
        // With OpenSSL this bundle becomes the whole trusted set; only tests hand one in.
        easy.set(CURLOPT_CAINFO, extra_ca_file.c_str());
    } else {
#ifdef _WIN32
        // Trust the Windows certificate store also when curl is built on OpenSSL
        // (Schannel uses it anyway). Revocation as browsers do it: a certificate the CA
        // reports revoked is refused, but an unreachable revocation server (offline lists,
        // captive or filtered networks) does not stop the program from reaching its service.
        easy.set(CURLOPT_SSL_OPTIONS,
                 static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    }
}

// The method, our header lines and the body. `body` is read during the transfer, so it must
// outlive the handle.
void set_request(CurlEasy& easy, const std::string& method, const CurlHeaderList& headers,
                 const std::optional<std::string>& body) {
    easy.set(CURLOPT_HTTPHEADER, headers.get());
    if (!body && (method == "GET" || method == "HEAD")) {
        easy.set(CURLOPT_HTTPGET, 1L);
        if (method == "HEAD") easy.set(CURLOPT_NOBODY, 1L);
        return;
    }
    // Without a payload, an empty body with "Content-Length: 0": some servers otherwise wait
    // for a body that never comes.
    easy.set(CURLOPT_POSTFIELDS, body ? body->c_str() : "");
    easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    if (method != "POST") easy.set(CURLOPT_CUSTOMREQUEST, method.c_str());
}

// The text of a transfer that did not complete.
std::string failure_message(const Transfer& transfer, CURLcode result, const CurlEasy& easy) {
    // An error status whose body could not be read in full is still that status.
    if (transfer.error_status_seen()) {
        return status_description(transfer.status(), transfer.reason());
    }
    switch (transfer.stop_reason(result)) {
        case TransferStop::inactivity: return inactivity_message(transfer.timeout());
        case TransferStop::total_time: return total_time_message(transfer.total_timeout());
        case TransferStop::body_too_large: return body_too_large_message();
        case TransferStop::headers_too_large: return headers_too_large_message();
        case TransferStop::none: break;
    }
    return easy.error_text(result);
}

}  // namespace

void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Json http_json(const ServiceEndpoint& service, const std::string& method, const std::string& path,
               const std::optional<Json>& payload, const Query& query) {
    http_global_init();

    const std::string url = checked_url(service.base_url, path, query);
    check_method(method);
    const std::optional<std::string> body =
        payload ? std::optional<std::string>(encode_body(*payload)) : std::nullopt;
    // Our Content-Type also keeps curl from adding its form type to POSTs; the empty
    // Expect and Accept remove curl's defaults, so no header but ours goes out.
    const CurlHeaderList headers({"Content-Type: application/json", "Expect:", "Accept:"});
    Transfer transfer(at_least_a_millisecond(service.options.timeout),
                      at_least_a_millisecond(service.options.total_timeout));

    // Made last so that it is cleaned up first, while everything it points at lives.
    CurlEasy easy;
    set_connection(easy, url, service.options.extra_ca_file);
    set_request(easy, method, headers, body);
    transfer.watch(easy);
    const CURLcode result = easy.perform();

    if (result != CURLE_OK) throw ApiError(failure_message(transfer, result, easy));
    const long status = easy.response_code();
    if (status < 200 || status > 299) {
        throw ApiError(error_status_message(status, transfer.reason(), transfer.body()));
    }
    return decode_success_body(transfer.body());
}

}  // namespace vantrel
