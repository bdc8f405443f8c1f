// SPDX-License-Identifier: Apache-2.0
#include "service/curl_transfer.h"

#include "service/ascii_text.h"
#include "service/service_json.h"
#include "service/socket_bytes.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace vantrel {
namespace {

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

struct StatusLine {
    long status = 0;  // 0 when the line carries no three-digit code
    std::string reason;
};

// "HTTP/1.1 404 Not Found\r\n": the code follows the first space, the reason the second.
StatusLine read_status_line(std::string_view line) {
    StatusLine read;
    const size_t first_space = line.find(' ');
    if (first_space == std::string_view::npos) return read;
    const std::string_view rest = line.substr(first_space + 1);
    const size_t second_space = rest.find(' ');
    const std::string_view code = trim(rest.substr(0, second_space));
    long value = 0;
    const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
    if (error == std::errc() && end == code.data() + code.size() && code.size() == 3) {
        read.status = value;
    }
    if (second_space != std::string_view::npos) read.reason.assign(trim(rest.substr(second_space + 1)));
    return read;
}

// Whether a Content-Length value announces a body above the limit, a number too large for
// any integer included.
bool announces_too_large_body(std::string_view value) {
    unsigned long long announced = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), announced);
    return (error == std::errc() && end == value.data() + value.size() &&
            announced > kMaxBodyBytes) ||
           error == std::errc::result_out_of_range;
}

}  // namespace

Transfer::Transfer(std::chrono::milliseconds timeout, std::chrono::milliseconds total_timeout)
    : timeout_(timeout), total_timeout_(total_timeout) {}

void Transfer::watch(CurlEasy& easy) {
    easy.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
    // The progress callback ends the call on time with its own text; this is only a backstop
    // should curl stop calling it.
    easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_.count() + 2000));
    easy.set(CURLOPT_WRITEFUNCTION, &on_body);
    easy.set(CURLOPT_WRITEDATA, this);
    easy.set(CURLOPT_HEADERFUNCTION, &on_header);
    easy.set(CURLOPT_HEADERDATA, this);
    easy.set(CURLOPT_PREREQFUNCTION, &on_connected);
    easy.set(CURLOPT_PREREQDATA, this);
    easy.set(CURLOPT_SOCKOPTFUNCTION, &on_socket_made);
    easy.set(CURLOPT_SOCKOPTDATA, this);
    easy.set(CURLOPT_CLOSESOCKETFUNCTION, &on_socket_close);
    easy.set(CURLOPT_CLOSESOCKETDATA, this);
    easy.set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    easy.set(CURLOPT_XFERINFODATA, this);
    easy.set(CURLOPT_NOPROGRESS, 0L);
}

TransferStop Transfer::stop_reason(CURLcode result) const {
    if (stop_ != TransferStop::none) return stop_;
    if (result == CURLE_OPERATION_TIMEDOUT && connected_ &&
        Clock::now() - start_ >= total_timeout_) {
        return TransferStop::total_time;
    }
    return TransferStop::none;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t length = size * count;
    t->last_activity_ = Clock::now();
    if (length > kMaxBodyBytes - t->body_.size()) {
        t->stop_ = TransferStop::body_too_large;
        return 0;  // curl ends the transfer
    }
    t->body_.append(data, length);
    return length;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t length = size * count;
    const std::string_view line(data, length);
    t->last_activity_ = Clock::now();
    // Counted over every response head of the call, interim ones included, so an endless
    // run of "100 Continue" is bounded too.
    t->header_bytes_ += length;
    if (t->header_bytes_ > kMaxHeaderBytes) {
        t->stop_ = TransferStop::headers_too_large;
        return 0;
    }
    if (line.starts_with("HTTP/")) {
        StatusLine status_line = read_status_line(line);
        t->status_ = status_line.status;
        t->reason_ = std::move(status_line.reason);
    } else if (t->final_status_seen() && starts_with_no_case(line, "content-length:") &&
               announces_too_large_body(trim(line.substr(15)))) {
        // A body announced above the limit fails now rather than after a megabyte.
        t->stop_ = TransferStop::body_too_large;
        return 0;
    }
    return length;
}

// Runs once the connection (TLS included) stands; from here on the inactivity clock applies,
// before it the connect time-out does.
int Transfer::on_connected(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->connected_ = true;
    t->last_activity_ = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Aborts when no byte has moved either way for the whole time-out, or when the call as a
// whole has run out; curl's LOW_SPEED options average over time and react late.
int Transfer::on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(self);
    const auto now = Clock::now();
    if (down != t->last_down_ || up != t->last_up_) {
        t->last_down_ = down;
        t->last_up_ = up;
        t->last_activity_ = now;
    }
    // A header line arriving byte by byte shows only in the sockets' own counts.
    std::uint64_t received = 0;
    for (const curl_socket_t socket : t->sockets_) received += socket_bytes_received(socket).value_or(0);
    if (received != t->last_socket_bytes_) {
        t->last_socket_bytes_ = received;
        t->last_activity_ = now;
    }
    if (now - t->start_ >= t->total_timeout_) {
        t->stop_ = TransferStop::total_time;
        return 1;
    }
    if (t->connected_ && now - t->last_activity_ >= t->timeout_) {
        t->stop_ = TransferStop::inactivity;
        return 1;
    }
    return 0;
}

// curl's socket information is only given once a transfer is over, so the transfer keeps
// track of its sockets itself.
int Transfer::on_socket_made(void* self, curl_socket_t socket, curlsocktype) {
    static_cast<Transfer*>(self)->sockets_.push_back(socket);
    return CURL_SOCKOPT_OK;
}

int Transfer::on_socket_close(void* self, curl_socket_t socket) {
    auto& sockets = static_cast<Transfer*>(self)->sockets_;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
    close_socket(socket);
    return 0;
}

}  // namespace vantrel
