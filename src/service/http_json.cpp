#include "service/http_json.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// ---- UTF-8 --------------------------------------------------------------------------------

// Decodes one code point at `pos` and advances past it; false for anything that is not
// well-formed UTF-8 (overlong forms, surrogates, values above U+10FFFF, cut sequences).
bool next_code_point(const std::string& text, size_t& pos, char32_t& out) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        out = lead;
        ++pos;
        return true;
    }
    size_t length;
    char32_t min;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        out = lead & 0x1F;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        out = lead & 0x0F;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        out = lead & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    if (pos + length > text.size()) return false;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char cont = byte(pos + i);
        if ((cont & 0xC0) != 0x80) return false;
        out = (out << 6) | (cont & 0x3F);
    }
    if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return false;
    pos += length;
    return true;
}

// Offset of the first byte that breaks UTF-8, or npos when the whole text is valid.
size_t invalid_utf8_at(const std::string& text) {
    size_t pos = 0;
    char32_t ignored;
    while (pos < text.size()) {
        if (!next_code_point(text, pos, ignored)) return pos;
    }
    return std::string::npos;
}

// ---- body writer --------------------------------------------------------------------------

void append_u_escape(std::string& out, unsigned value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void write_string(std::string& out, const std::string& text) {
    out += '"';
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp;
        if (!next_code_point(text, pos, cp)) {
            // Sending a mangled text would silently change what the user typed.
            throw ApiError("요청 본문에 올바른 UTF-8이 아닌 텍스트가 있습니다.");
        }
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\b': out += "\\b"; break;
            case U'\f': out += "\\f"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            default:
                if (cp >= 0x20 && cp <= 0x7E) {
                    out += static_cast<char>(cp);
                } else if (cp <= 0xFFFF) {
                    append_u_escape(out, cp);
                } else {
                    const char32_t v = cp - 0x10000;
                    append_u_escape(out, 0xD800 + (v >> 10));
                    append_u_escape(out, 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

void write_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float: out += value.dump(); break;
        case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                write_value(out, element);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, name);
                out += ": ";
                write_value(out, member);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            throw ApiError("요청 본문에 JSON으로 쓸 수 없는 값이 있습니다.");
    }
}

// ---- URL ----------------------------------------------------------------------------------

bool starts_with_no_case(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
        return std::tolower(static_cast<unsigned char>(c)) == lower;
    });
}

// The URL is named without its query, which carries the streamer token.
[[noreturn]] void throw_unusable_url(const std::string& url_without_query) {
    throw ApiError("사용할 수 없는 URL입니다: " + url_without_query);
}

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
    if (!url || curl_url_set(url.get(), CURLUPART_URL, full_url.c_str(), 0) != CURLUE_OK) {
        throw_unusable_url(url_without_query);
    }
}

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// ---- status text --------------------------------------------------------------------------

const char* standard_reason(long status) {
    switch (status) {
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
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        default: return "";
    }
}

std::string status_description(long status, const std::string& reason_from_wire) {
    const std::string reason = reason_from_wire.empty() ? standard_reason(status)
                                                        : reason_from_wire;
    std::string text = "HTTP Error " + std::to_string(status);
    if (!reason.empty()) text += ": " + reason;
    return text;
}

// What the user sees for a status outside 2xx: the service's `detail` when the body carries
// one, else the status itself.
std::string error_status_message(long status, const std::string& reason,
                                 const std::string& body) {
    if (invalid_utf8_at(body) == std::string::npos) {
        const Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_object()) {
            const auto it = parsed.find("detail");
            if (it != parsed.end() && !it->is_null()) {
                return it->is_string() ? it->get<std::string>() : it->dump();
            }
        }
    }
    return status_description(status, reason);
}

std::string timeout_message(std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + "초"
                                              : std::to_string(ms) + "밀리초";
    return "응답 대기 시간 초과: " + amount + " 동안 서버와 주고받은 데이터가 없습니다.";
}

// ---- one transfer -------------------------------------------------------------------------

struct Transfer {
    std::chrono::milliseconds timeout{};
    std::string body;
    std::string reason;  // of the last status line
    bool connected = false;
    bool timed_out = false;
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->body.append(data, size * count);
    t->last_activity = Clock::now();
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    t->last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found\r\n": the reason is whatever follows the code.
        std::string_view rest = line;
        const size_t first_space = rest.find(' ');
        rest = first_space == std::string_view::npos ? std::string_view() :
                                                       rest.substr(first_space + 1);
        const size_t second_space = rest.find(' ');
        rest = second_space == std::string_view::npos ? std::string_view() :
                                                        rest.substr(second_space + 1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' ||
                                 rest.back() == ' ' || rest.back() == '\t')) {
            rest.remove_suffix(1);
        }
        t->reason.assign(rest);
    }
    return size * count;
}

// Runs once the connection (TLS included) stands; from here on the inactivity clock applies,
// before it the connect time-out does.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Aborts when no byte has moved either way for the whole time-out; curl's LOW_SPEED options
// average over time and react late.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (down != t->last_down || up != t->last_up) {
        t->last_down = down;
        t->last_up = up;
        t->last_activity = now;
    }
    if (!t->connected) return 0;
    if (now - t->last_activity >= t->timeout) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) {
        throw ApiError(std::string("HTTP 요청을 준비하지 못했습니다: ") + curl_easy_strerror(code));
    }
}

Json decode_success_body(const std::string& body) {
    if (body.empty()) return Json::object();
    const size_t bad = invalid_utf8_at(body);
    if (bad != std::string::npos) {
        throw ApiError("응답 본문이 올바른 UTF-8이 아닙니다 (바이트 위치 " + std::to_string(bad) +
                       ").");
    }
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        throw ApiError(e.what());
    }
}

}  // namespace

std::string encode_body(const Json& payload) {
    std::string out;
    write_value(out, payload);
    return out;
}

std::string encode_query(const Query& query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto encode = [](std::string& out, const std::string& text) {
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (std::isalnum(byte) && byte < 0x80) {
                out += c;
            } else if (c == '_' || c == '.' || c == '-' || c == '~') {
                out += c;
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : query) {
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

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
    if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) {
        throw ApiError("사용할 수 없는 HTTP 메서드입니다: " + method);
    }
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
    Transfer transfer;
    transfer.timeout = timeout;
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
        // (Schannel uses it anyway).
        set(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    }
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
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
    set(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(h, CURLOPT_XFERINFODATA, &transfer);
    set(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK) {
        if (result == CURLE_ABORTED_BY_CALLBACK && transfer.timed_out) {
            throw ApiError(timeout_message(timeout));
        }
        throw ApiError(error_buffer[0] != '\0' ? std::string(error_buffer)
                                               : std::string(curl_easy_strerror(result)));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        throw ApiError(error_status_message(status, transfer.reason, transfer.body));
    }
    return decode_success_body(transfer.body);
}

}  // namespace vantrel
