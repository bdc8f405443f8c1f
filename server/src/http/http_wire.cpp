// SPDX-License-Identifier: Apache-2.0
#include "http/http_wire.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include <boost/beast/http/status.hpp>

namespace vantrel::service::wire {

namespace {

// Checks the framing headers of a parsed request, renders a handler's response into HTTP/1.1 bytes
// and formats access-log lines. The small predicates feed the larger functions: render passes
// header names and values through them, and framing_is_sound compares the transfer coding with
// them. The status line and the decision to send a body both go through wire_status, so they agree
// on an out-of-range status. The only state kept between calls is the per-thread timestamp in
// log_line, so concurrent callers need no lock.
bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // The view's length leaves out the literal's terminating NUL, so a NUL byte is not found and
    // is refused.
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

// Field values may hold visible characters, spaces, tabs and obs-text; never CR, LF, NUL.
bool is_safe_value(std::string_view s) {
    // The bytes must be unsigned: as signed chars, 0x80 and above would be negative, fall below
    // 0x20 and be refused.
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

template <typename Number>
void append_number(std::string& out, Number value) {
    // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of
    // room and its error code is not checked.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The cap counts bytes written, not bytes read. Empty text becomes "-", so a line keeps its number
// of space-separated fields.
void append_escaped(std::string& out, std::string_view text, std::size_t max_bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::size_t limit = out.size() + max_bytes;
    if (text.empty()) {
        out.push_back('-');
        return;
    }
    for (unsigned char c : text) {
        const bool plain = c > 0x20 && c < 0x7f && c != '\\';
        // An escape goes in whole or not at all: with 62 of 64 bytes used, a space would need four
        // more, so the text ends there.
        if (out.size() + (plain ? 1 : 4) > limit) break;
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.append("\\x");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
}

std::string_view trim_whitespace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool framing_is_sound(unsigned version, const boost::beast::http::fields& fields) {
    namespace http = boost::beast::http;
    const auto hosts = fields.count(http::field::host);
    // Beast gives the version as major times ten plus minor, so 11 is HTTP/1.1. The counts are of
    // header lines, so a repeated Host is caught even when both values are equal.
    if (hosts > 1 || (version >= 11 && hosts == 0)) return false;
    const auto codings = fields.count(http::field::transfer_encoding);
    if (codings == 0) return true;
    if (codings > 1 || version < 11) return false;
    if (fields.count(http::field::content_length) != 0) return false;
    const auto value = fields[http::field::transfer_encoding];
    // Exactly one such header is left here. "Chunked" followed by a tab passes, while "gzip,
    // chunked" fails because the whole value is compared.
    return iequals(trim_whitespace(std::string_view(value.data(), value.size())), "chunked");
}

std::string connection_limit_key(const boost::asio::ip::address& address) {
    if (!address.is_v6()) return address.to_string();
    const auto v6 = address.to_v6();
    // A client reaching a dual-stack socket gets the same key as over plain IPv4. Without this,
    // all mapped addresses would fall into a single /64.
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // Clears the low 8 of 16 bytes, so addresses differing only there give the same text.
    // Rebuilding from bytes also drops a scope id.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// A 1xx code is an interim answer after which a client waits for another, so 199 becomes 500, as
// does 600.
int wire_status(int status) { return status < 200 || status > 599 ? 500 : status; }

bool carries_body(int status, bool head) {
    // Mapped first, so that a status of 100 is judged as the 500 that render writes.
    status = wire_status(status);
    return !head && status != 204 && status != 304;
}

HttpResponse error_response(int status, std::string_view detail) {
    HttpResponse response;
    response.status = status;
    // The JSON around the detail takes 13 bytes, so the appends fit in one allocation.
    response.body.reserve(detail.size() + 14);
    response.body.append("{\"detail\":\"").append(detail).append("\"}");
    return response;
}

std::string render(const HttpResponse& response, bool keep_alive, bool http10, bool head) {
    const int status = wire_status(response.status);
    // Kept apart from carries_body because HEAD differs: its answer still announces the type and
    // length of the body it omits, while 204 and 304 announce neither.
    const bool no_body = status == 204 || status == 304;
    std::string reason(boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(status)));
    // Beast returns a placeholder in angle brackets for a code it does not know. The phrase is
    // then left empty, but the space after the code stays.
    if (!reason.empty() && reason.front() == '<') reason.clear();

    const std::size_t body_size = response.shared_body ? response.shared_body->size() : response.body.size();
    std::string out;
    std::size_t size = 64 + reason.size() + response.content_type.size() + (response.shared_body ? 0 : body_size);
    for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
    out.reserve(size);
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason).append("\r\n");
    if (!no_body && !response.content_type.empty() && is_safe_value(response.content_type))
        out.append("Content-Type: ").append(response.content_type).append("\r\n");
    if (!no_body) out.append("Content-Length: ").append(std::to_string(body_size)).append("\r\n");
    for (const auto& [name, value] : response.headers) {
        if (!is_token(name) || !is_safe_value(value)) continue;
        // These are derived here from the body and the connection's state; a handler's copy could
        // contradict them and mislead the client about where the answer ends.
        if (iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
            iequals(name, "connection"))
            continue;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    // HTTP/1.1 connections persist by default, so only closing needs saying; an HTTP/1.0 client
    // must be told that the connection stays open.
    if (!keep_alive)
        out.append("Connection: close\r\n");
    else if (http10)
        out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    if (!response.shared_body && carries_body(status, head)) out.append(response.body);
    return out;
}

std::string log_line(std::string_view client, std::string_view method, std::string_view path,
                     int status, std::chrono::steady_clock::duration duration,
                     std::string_view suffix) {
    // "YYYY-MM-DDTHH:MM:SS." changes once a second: each thread keeps the one of its last
    // line and writes only the milliseconds, instead of gmtime_r and snprintf per request.
    struct Stamp {
        // A value no clock reading matches, so each thread's first line fills the text.
        std::int64_t second = std::numeric_limits<std::int64_t>::min();
        char text[48];
        std::size_t size = 0;
    };
    thread_local Stamp stamp;

    // Read once for both parts, so the milliseconds belong to the second printed before them.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    const auto millis =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000);
    // Tests for a difference, not for a later time, so a clock set back also refreshes the text.
    if (seconds != stamp.second) {
        const std::time_t time = static_cast<std::time_t>(seconds);
        std::tm utc{};
        gmtime_r(&time, &utc);
        const int size = std::snprintf(stamp.text, sizeof stamp.text, "%04d-%02d-%02dT%02d:%02d:%02d.",
                                       utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                       utc.tm_sec);
        // snprintf returns the length it wanted, which may exceed the buffer, so it is capped at
        // the 47 characters that fit.
        stamp.size = size > 0 ? std::min(static_cast<std::size_t>(size), sizeof stamp.text - 1) : 0;
        stamp.second = seconds;
    }

    // Enough for every field at its cap, so the line is allocated once.
    std::string line;
    // The 5 covers three millisecond digits and "Z ". The two numbers need at most 11 and 20
    // characters, so their 48 bytes also hold the four separating spaces.
    line.reserve(stamp.size + 5 + 64 + 32 + 200 + 2 * 24 + suffix.size());
    line.append(stamp.text, stamp.size);
    // Zero-padded by hand: 45 ms gives 0, 4 and 5.
    line.push_back(static_cast<char>('0' + millis / 100));
    line.push_back(static_cast<char>('0' + millis / 10 % 10));
    line.push_back(static_cast<char>('0' + millis % 10));
    line.append("Z ");
    append_escaped(line, client, 64);
    line.push_back(' ');
    append_escaped(line, method, 32);
    line.push_back(' ');
    append_escaped(line, path, 200);
    line.push_back(' ');
    append_number(line, status);
    line.push_back(' ');
    append_number(line, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
    line.append(suffix);
    return line;
}

}  // namespace vantrel::service::wire
