#include "service/curl_easy.h"

#include "service/api_error.h"
#include "service/status_text.h"

namespace vantrel {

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

CurlHeaderList::CurlHeaderList(std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
        curl_slist* head = curl_slist_append(list_.get(), line);
        if (!head) throw ApiError(request_setup_message());
        // The grown list holds the old one: owned through its head from here on.
        static_cast<void>(list_.release());
        list_.reset(head);
    }
}

}  // namespace vantrel
