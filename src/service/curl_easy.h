// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace vantrel {

// One curl easy handle and its error buffer, cleaned up with their owner. Only the curl calls
// this program makes are here.
class CurlEasy final {
public:
    // Throws ApiError when curl cannot make a handle.
    CurlEasy();
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;

    // Throws ApiError when curl refuses the option.
    template <typename T>
    void set(CURLoption option, T value) {
        const CURLcode code = curl_easy_setopt(handle_.get(), option, value);
        if (code != CURLE_OK) throw_refused_option(code);
    }

    CURLcode perform();

    // The status of the last response, 0 when none came.
    long response_code() const;

    // curl's words for a failed perform: its error buffer when it wrote there, else the
    // code's general text.
    std::string error_text(CURLcode result) const;

private:
    struct Cleanup {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };

    [[noreturn]] static void throw_refused_option(CURLcode code);

    // Declared first so that it outlives the handle that writes into it.
    char error_buffer_[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURL, Cleanup> handle_;
};

// The TLS sessions of earlier calls, shared by every handle of the process, so that a call's
// new connection resumes the last one's session instead of a full handshake (no certificate
// signature for the service to compute, none to verify here). Connections are not shared:
// each call still opens its own. Made on first use and never cleaned up, as the library is
// never closed; safe from any thread. nullptr when curl cannot make it: calls then go on
// without resumption.
CURLSH* tls_session_share();

// A request's header lines as curl takes them, freed with their owner.
class CurlHeaderList final {
public:
    // Throws ApiError when curl cannot take a line.
    explicit CurlHeaderList(std::initializer_list<const char*> lines);

    curl_slist* get() const { return list_.get(); }

private:
    struct Free {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    std::unique_ptr<curl_slist, Free> list_;
};

}  // namespace vantrel
