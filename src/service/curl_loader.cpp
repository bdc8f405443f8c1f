// SPDX-License-Identifier: Apache-2.0
// libcurl, loaded with the first request instead of at start (Linux).
//
// Debian's libcurl pulls in two dozen libraries (TLS, Kerberos, LDAP, SSH,
// HTTP/2, ...) whose loading and relocation delayed the window and whose pages
// stayed resident in an idle client. The service code keeps calling the ordinary
// curl API; the definitions below forward each call to the library, which is
// opened on first use (from the worker thread of the first request). A curl
// function used anywhere in the program must be listed here, or the link
// fails: that is on purpose.
#ifdef VANTREL_LAZY_CURL

// The type-checking macros of curl.h would rewrite the definitions below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "service/api_error.h"

#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_pause) easy_pause;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_version_info) version_info;
    decltype(&::curl_free) free;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
};

template <typename Fn>
void resolve(void* library, const char* name, Fn& out) {
    void* symbol = dlsym(library, name);
    if (!symbol) {
        throw vantrel::ApiError(std::string("HTTP 라이브러리(libcurl)에 ") + name +
                                "이(가) 없습니다.");
    }
    out = reinterpret_cast<Fn>(symbol);
}

CurlApi load() {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        throw vantrel::ApiError(std::string("HTTP 라이브러리(libcurl)를 불러올 수 없습니다: ") +
                                (why ? why : "libcurl.so.4"));
    }
    // Never closed: workers may still be inside it when the window closes.
    CurlApi api{};
    resolve(library, "curl_global_init", api.global_init);
    resolve(library, "curl_easy_init", api.easy_init);
    resolve(library, "curl_easy_setopt", api.easy_setopt);
    resolve(library, "curl_easy_perform", api.easy_perform);
    resolve(library, "curl_easy_cleanup", api.easy_cleanup);
    resolve(library, "curl_easy_getinfo", api.easy_getinfo);
    resolve(library, "curl_easy_strerror", api.easy_strerror);
    resolve(library, "curl_easy_pause", api.easy_pause);
    resolve(library, "curl_slist_append", api.slist_append);
    resolve(library, "curl_slist_free_all", api.slist_free_all);
    resolve(library, "curl_url", api.url);
    resolve(library, "curl_url_set", api.url_set);
    resolve(library, "curl_url_get", api.url_get);
    resolve(library, "curl_url_cleanup", api.url_cleanup);
    resolve(library, "curl_version_info", api.version_info);
    resolve(library, "curl_free", api.free);
    resolve(library, "curl_share_init", api.share_init);
    resolve(library, "curl_share_setopt", api.share_setopt);
    resolve(library, "curl_share_cleanup", api.share_cleanup);
    return api;
}

// Throws ApiError when the library cannot be loaded, so the request that
// needed it fails with that text; a later request tries again.
const CurlApi& curl() {
    static const CurlApi api = load();
    return api;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().global_init(flags); }

CURL* curl_easy_init() { return curl().easy_init(); }

// The value's type follows from the option's number, as in curl itself.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const CurlApi& api = curl();
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = api.easy_setopt(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_OFF_T) {
        // Object and function pointers alike.
        result = api.easy_setopt(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = api.easy_setopt(handle, option, va_arg(args, curl_off_t));
    } else {
        result = api.easy_setopt(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL* handle) { return curl().easy_perform(handle); }

// Handles exist only once the library is loaded.
void curl_easy_cleanup(CURL* handle) {
    if (handle) curl().easy_cleanup(handle);
}

// Every piece of information is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const CurlApi& api = curl();
    va_list args;
    va_start(args, info);
    const CURLcode result = api.easy_getinfo(handle, info, va_arg(args, void*));
    va_end(args);
    return result;
}

const char* curl_easy_strerror(CURLcode code) { return curl().easy_strerror(code); }

CURLcode curl_easy_pause(CURL* handle, int bitmask) { return curl().easy_pause(handle, bitmask); }

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl().slist_append(list, text);
}

void curl_slist_free_all(curl_slist* list) {
    if (list) curl().slist_free_all(list);
}

CURLU* curl_url() { return curl().url(); }

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
    return curl().url_set(url, part, content, flags);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
    return curl().url_get(url, part, content, flags);
}

void curl_url_cleanup(CURLU* url) {
    if (url) curl().url_cleanup(url);
}

curl_version_info_data* curl_version_info(CURLversion version) {
    return curl().version_info(version);
}

void curl_free(void* pointer) {
    if (pointer) curl().free(pointer);
}

CURLSH* curl_share_init() { return curl().share_init(); }

// What to share and how to unshare are ints; the lock functions and user data are pointers.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    const CurlApi& api = curl();
    va_list args;
    va_start(args, option);
    CURLSHcode result;
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
        result = api.share_setopt(share, option, va_arg(args, int));
    } else {
        result = api.share_setopt(share, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    return share ? curl().share_cleanup(share) : CURLSHE_OK;
}

}  // extern "C"

#endif  // VANTREL_LAZY_CURL
