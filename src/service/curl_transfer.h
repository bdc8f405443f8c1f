// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "service/curl_easy.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

// Why a transfer ended early.
enum class TransferStop { none, inactivity, total_time, body_too_large, headers_too_large };

// One call as curl's callbacks see it. They collect the body and the last status line within
// their bounds (service_json.h), and end the call when no byte has moved for the wait
// time-out or when the whole call has run out of time. curl holds its address, so it is
// neither copied nor moved.
class Transfer final {
public:
    Transfer(std::chrono::milliseconds timeout, std::chrono::milliseconds total_timeout);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Points the handle's callbacks at this transfer and gives curl the time limits.
    void watch(CurlEasy& easy);

    // Why the call ended with `result`: a callback's reason, or the whole call's time when
    // curl's own backstop ended it after that time.
    TransferStop stop_reason(CURLcode result) const;

    // A final status outside 2xx: whatever goes wrong afterwards, that status is the answer.
    bool error_status_seen() const { return status_ > 299; }

    std::chrono::milliseconds timeout() const { return timeout_; }
    std::chrono::milliseconds total_timeout() const { return total_timeout_; }
    // Of the last status line.
    long status() const { return status_; }
    const std::string& reason() const { return reason_; }
    const std::string& body() const { return body_; }

private:
    using Clock = std::chrono::steady_clock;

    bool final_status_seen() const { return status_ >= 200; }

    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static int on_connected(void* self, char*, char*, int, int);
    static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
    static int on_socket_made(void* self, curl_socket_t socket, curlsocktype);
    static int on_socket_close(void* self, curl_socket_t socket);

    const std::chrono::milliseconds timeout_;
    const std::chrono::milliseconds total_timeout_;
    const Clock::time_point start_ = Clock::now();
    std::string body_;
    long status_ = 0;
    std::string reason_;
    size_t header_bytes_ = 0;
    bool connected_ = false;
    TransferStop stop_ = TransferStop::none;
    Clock::time_point last_activity_ = Clock::now();
    curl_off_t last_down_ = 0;
    curl_off_t last_up_ = 0;
    std::uint64_t last_socket_bytes_ = 0;
    std::vector<curl_socket_t> sockets_;  // open ones, as curl made them
};

}  // namespace vantrel
