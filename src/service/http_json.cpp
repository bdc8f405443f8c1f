#include "service/http_json.h"

#include "service/service_json.h"
#include "service/service_url.h"
#include "service/socket_bytes.h"
#include "service/status_text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

std::string amount_of_time(std::chrono::milliseconds time) {
    const auto ms = time.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "초" : std::to_string(ms) + "밀리초";
}

std::string inactivity_message(std::chrono::milliseconds timeout) {
    return "응답 대기 시간 초과: " + amount_of_time(timeout) +
           " 동안 서버와 주고받은 데이터가 없습니다.";
}

std::string total_time_message(std::chrono::milliseconds total) {
    return "응답 시간 초과: 요청이 " + amount_of_time(total) + " 안에 끝나지 않았습니다.";
}

std::string body_too_large_message() {
    return "응답 본문이 너무 큽니다 (최대 " + std::to_string(kMaxBodyBytes / (1024 * 1024)) +
           " MiB).";
}

std::string headers_too_large_message() {
    return "응답 헤더가 너무 큽니다 (최대 " + std::to_string(kMaxHeaderBytes / 1024) + " KiB).";
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
               return std::tolower(static_cast<unsigned char>(c)) == lower;
           });
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// ---- one transfer -------------------------------------------------------------------------

// Why a transfer was stopped from one of its callbacks.
enum class Stop { none, inactivity, total_time, body_too_large, headers_too_large };

struct Transfer {
    std::chrono::milliseconds timeout{};
    std::chrono::milliseconds total_timeout{};
    Clock::time_point start = Clock::now();
    std::string body;
    long status = 0;     // of the last status line
    std::string reason;  // of the last status line
    size_t header_bytes = 0;
    bool connected = false;
    Stop stop = Stop::none;
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    std::uint64_t last_socket_bytes = 0;
    std::vector<curl_socket_t> sockets;  // open ones, as curl made them

    // A final status outside 2xx: whatever goes wrong afterwards, that status is the answer.
    bool error_status_seen() const { return status > 299; }
    bool final_status_seen() const { return status >= 200; }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->last_activity = Clock::now();
    if (length > kMaxBodyBytes - t->body.size()) {
        t->stop = Stop::body_too_large;
        return 0;  // curl ends the transfer
    }
    t->body.append(data, length);
    return length;
}

void read_status_line(Transfer* t, std::string_view line) {
    // "HTTP/1.1 404 Not Found\r\n": the code follows the first space, the reason the second.
    t->status = 0;
    t->reason.clear();
    const size_t first_space = line.find(' ');
    if (first_space == std::string_view::npos) return;
    std::string_view rest = line.substr(first_space + 1);
    const size_t second_space = rest.find(' ');
    const std::string_view code = trim(rest.substr(0, second_space));
    long value = 0;
    const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
    if (error == std::errc() && end == code.data() + code.size() && code.size() == 3) {
        t->status = value;
    }
    if (second_space != std::string_view::npos) t->reason.assign(trim(rest.substr(second_space + 1)));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    t->last_activity = Clock::now();
    // Counted over every response head of the call, interim ones included, so an endless
    // run of "100 Continue" is bounded too.
    t->header_bytes += length;
    if (t->header_bytes > kMaxHeaderBytes) {
        t->stop = Stop::headers_too_large;
        return 0;
    }
    if (line.starts_with("HTTP/")) {
        read_status_line(t, line);
    } else if (t->final_status_seen() && starts_with_no_case(line, "content-length:")) {
        // A body announced above the limit fails now rather than after a megabyte.
        const std::string_view value = trim(line.substr(15));
        unsigned long long announced = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), announced);
        if ((error == std::errc() && end == value.data() + value.size() &&
             announced > kMaxBodyBytes) ||
            error == std::errc::result_out_of_range) {
            t->stop = Stop::body_too_large;
            return 0;
        }
    }
    return length;
}

// Runs once the connection (TLS included) stands; from here on the inactivity clock applies,
// before it the connect time-out does.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Aborts when no byte has moved either way for the whole time-out, or when the call as a
// whole has run out; curl's LOW_SPEED options average over time and react late.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (down != t->last_down || up != t->last_up) {
        t->last_down = down;
        t->last_up = up;
        t->last_activity = now;
    }
    // A header line arriving byte by byte shows only in the sockets' own counts.
    std::uint64_t received = 0;
    for (const curl_socket_t socket : t->sockets) received += socket_bytes_received(socket).value_or(0);
    if (received != t->last_socket_bytes) {
        t->last_socket_bytes = received;
        t->last_activity = now;
    }
    if (now - t->start >= t->total_timeout) {
        t->stop = Stop::total_time;
        return 1;
    }
    if (t->connected && now - t->last_activity >= t->timeout) {
        t->stop = Stop::inactivity;
        return 1;
    }
    return 0;
}

// curl's socket information is only given once a transfer is over, so the transfer keeps
// track of its sockets itself.
int on_socket_made(void* user, curl_socket_t socket, curlsocktype) {
    static_cast<Transfer*>(user)->sockets.push_back(socket);
    return CURL_SOCKOPT_OK;
}

int on_socket_close(void* user, curl_socket_t socket) {
    auto& sockets = static_cast<Transfer*>(user)->sockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
    close_socket(socket);
    return 0;
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) {
        throw ApiError(std::string("HTTP 요청을 준비하지 못했습니다: ") + curl_easy_strerror(code));
    }
}

// The text of a transfer that did not complete.
std::string failure_message(const Transfer& t, CURLcode result, const char* error_buffer) {
    // An error status whose body could not be read in full is still that status.
    if (t.error_status_seen()) return status_description(t.status, t.reason);
    switch (t.stop) {
        case Stop::inactivity: return inactivity_message(t.timeout);
        case Stop::total_time: return total_time_message(t.total_timeout);
        case Stop::body_too_large: return body_too_large_message();
        case Stop::headers_too_large: return headers_too_large_message();
        case Stop::none: break;
    }
    if (result == CURLE_OPERATION_TIMEDOUT && t.connected &&
        Clock::now() - t.start >= t.total_timeout) {
        return total_time_message(t.total_timeout);
    }
    return error_buffer[0] != '\0' ? std::string(error_buffer)
                                   : std::string(curl_easy_strerror(result));
}

}  // namespace

void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Json http_json(const ServiceEndpoint& service, const std::string& method, const std::string& path,
               const std::optional<Json>& payload, const Query& query) {
    http_global_init();

    const std::string url_without_query = service.base_url + path;
    const std::string url =
        query.empty() ? url_without_query : url_without_query + "?" + encode_query(query);
    check_url(url_without_query, url);
    check_method(method);
    const std::optional<std::string> body =
        payload ? std::optional<std::string>(encode_body(*payload)) : std::nullopt;

    // Our Content-Type also keeps curl from adding its form type to POSTs; the empty
    // Expect and Accept remove curl's defaults, so no header but ours goes out.
    curl_slist* raw_headers = nullptr;
    for (const char* line : {"Content-Type: application/json", "Expect:", "Accept:"}) {
        curl_slist* grown = curl_slist_append(raw_headers, line);
        if (!grown) {
            curl_slist_free_all(raw_headers);
            throw ApiError("HTTP 요청을 준비하지 못했습니다.");
        }
        raw_headers = grown;
    }
    HeaderList headers(raw_headers);

    const std::chrono::milliseconds timeout = std::max(service.options.timeout,
                                                       std::chrono::milliseconds(1));
    const std::chrono::milliseconds total_timeout =
        std::max(service.options.total_timeout, std::chrono::milliseconds(1));
    Transfer transfer;
    transfer.timeout = timeout;
    transfer.total_timeout = total_timeout;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Declared last so that it is cleaned up first, while everything it points at lives.
    EasyHandle easy(curl_easy_init());
    if (!easy) throw ApiError("HTTP 요청을 준비하지 못했습니다.");
    CURL* h = easy.get();

    set(h, CURLOPT_ERRORBUFFER, error_buffer);
    set(h, CURLOPT_URL, url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_FORBID_REUSE, 1L);
    set(h, CURLOPT_FRESH_CONNECT, 1L);
    set(h, CURLOPT_FOLLOWLOCATION, 0L);
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!service.options.extra_ca_file.empty()) {
        // With OpenSSL this bundle becomes the whole trusted set; only tests hand one in.
        set(h, CURLOPT_CAINFO, service.options.extra_ca_file.c_str());
    } else {
#ifdef _WIN32
        // Trust the Windows certificate store also when curl is built on OpenSSL
        // (Schannel uses it anyway). Revocation as browsers do it: a certificate the CA
        // reports revoked is refused, but an unreachable revocation server (offline lists,
        // captive or filtered networks) does not stop the program from reaching its service.
        set(h, CURLOPT_SSL_OPTIONS,
            static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    }
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    // The progress callback ends the call on time with its own text; this is only a backstop
    // should curl stop calling it.
    set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count() + 2000));
    set(h, CURLOPT_HTTPHEADER, headers.get());

    if (body) {
        set(h, CURLOPT_POSTFIELDS, body->c_str());
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        if (method != "POST") set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET" || method == "HEAD") {
        set(h, CURLOPT_HTTPGET, 1L);
        if (method == "HEAD") set(h, CURLOPT_NOBODY, 1L);
    } else {
        // An empty body with "Content-Length: 0": some servers otherwise wait for a body
        // that never comes.
        set(h, CURLOPT_POSTFIELDS, "");
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        if (method != "POST") set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    set(h, CURLOPT_WRITEFUNCTION, &on_body);
    set(h, CURLOPT_WRITEDATA, &transfer);
    set(h, CURLOPT_HEADERFUNCTION, &on_header);
    set(h, CURLOPT_HEADERDATA, &transfer);
    set(h, CURLOPT_PREREQFUNCTION, &on_connected);
    set(h, CURLOPT_PREREQDATA, &transfer);
    set(h, CURLOPT_SOCKOPTFUNCTION, &on_socket_made);
    set(h, CURLOPT_SOCKOPTDATA, &transfer);
    set(h, CURLOPT_CLOSESOCKETFUNCTION, &on_socket_close);
    set(h, CURLOPT_CLOSESOCKETDATA, &transfer);
    set(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(h, CURLOPT_XFERINFODATA, &transfer);
    set(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK) throw ApiError(failure_message(transfer, result, error_buffer));

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        throw ApiError(error_status_message(status, transfer.reason, transfer.body));
    }
    return decode_success_body(transfer.body);
}

}  // namespace vantrel
