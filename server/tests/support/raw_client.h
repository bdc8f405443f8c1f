// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vantrel::test_support {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;
    std::string head;  // status line and header lines as received

    const std::string* header(std::string_view lower_case_name) const;
};

// A TCP client (optionally TLS) that sends whatever bytes it is given and reads answers,
// every call bounded by a timeout: for probing a server with well- and ill-formed input.
class RawClient {
public:
    using Timeout = std::chrono::milliseconds;

    // Connects to host:port (an IPv4 or IPv6 literal), from `source` when given (an address
    // of this host, 127.x.y.z for one loopback client of many); throws std::runtime_error
    // on failure.
    RawClient(const std::string& host, std::uint16_t port, Timeout timeout = Timeout(2000),
              const std::string& source = {});
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // TLS handshake, protocol versions bounded (TLS1_1_VERSION, TLS1_3_VERSION...; 0: no
    // bound); the server certificate is not verified. False on failure or timeout, with the
    // reason in last_error(). Legacy versions are allowed down to security level 0, so a
    // refusal comes from the server.
    bool start_tls(int min_version, int max_version, Timeout timeout = Timeout(2000));
    const std::string& last_error() const { return last_error_; }
    std::string tls_version() const;  // "TLSv1.3", ...; empty without TLS

    // Sends every byte; false if the connection ended or the timeout passed.
    bool send(std::string_view bytes, Timeout timeout = Timeout(2000));

    // One response: head, then a body of Content-Length bytes (or up to the close when it
    // has none). Interim 1xx answers are returned like any other. Bytes after it stay
    // buffered for the next call. nullopt when the connection ended or the time ran out.
    std::optional<RawResponse> read_response(Timeout timeout = Timeout(2000));

    // Everything until the peer closes; `closed` is false when the timeout came first.
    struct Rest {
        std::string bytes;
        bool closed = false;
    };
    Rest read_until_closed(Timeout timeout = Timeout(2000));

    void close();

private:
    enum class Fill { data, closed, timeout };
    Fill fill(std::chrono::steady_clock::time_point deadline);
    bool wait(short events, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffer_;
    std::string last_error_;
};

}  // namespace vantrel::test_support
