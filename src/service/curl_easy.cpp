// SPDX-License-Identifier: Apache-2.0
#include "service/curl_easy.h"

#include "service/api_error.h"
#include "service/status_text.h"

#include <array>
#include <mutex>

namespace vantrel {

// Wraps libcurl's C calls so that set-up failures become ApiError, while a transfer's result goes
// back to the caller as a code. Each handle writes error details into its own buffer, which
// error_text reads after a failed perform. One share object, locked through the callbacks here,
// lets handles on different threads reuse TLS sessions.
CurlEasy::CurlEasy() : handle_(curl_easy_init()) {
    if (!handle_) throw ApiError(request_setup_message());
    set(CURLOPT_ERRORBUFFER, error_buffer_);
}

void CurlEasy::throw_refused_option(CURLcode code) {
    throw ApiError(request_setup_message(curl_easy_strerror(code)));
}

CURLcode CurlEasy::perform() { return curl_easy_perform(handle_.get()); }

long CurlEasy::response_code() const {
    long status = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::string CurlEasy::error_text(CURLcode result) const {
    return error_buffer_[0] != '\0' ? std::string(error_buffer_)
                                    : std::string(curl_easy_strerror(result));
}

namespace {

// One lock for each kind of data curl may ask for; only the TLS sessions are shared.
std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void*) {
    // The access mode is ignored, so even readers of the same data wait for each other.
    share_locks.at(static_cast<size_t>(data)).lock();
}

void unlock_share(CURL*, curl_lock_data data, void*) {
    share_locks.at(static_cast<size_t>(data)).unlock();
}

CURLSH* make_tls_session_share() {
    CURLSH* share = curl_share_init();
    if (!share) return nullptr;
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_share) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_share) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        // Sharing without both lock callbacks would let threads race, so a partly configured share
        // is discarded.
        curl_share_cleanup(share);
        return nullptr;
    }
    return share;
}

}  // namespace

CURLSH* tls_session_share() {
    // Initialised once even when threads arrive together; a null result is kept, not retried.
    static CURLSH* const share = make_tls_session_share();
    return share;
}

CurlHeaderList::CurlHeaderList(std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
        curl_slist* head = curl_slist_append(list_.get(), line);
        // A failed append leaves the old list intact, and list_ frees it as the exception unwinds.
        if (!head) throw ApiError(request_setup_message());
        // The grown list holds the old one: owned through its head from here on.
        static_cast<void>(list_.release());
        list_.reset(head);
    }
}

}  // namespace vantrel
