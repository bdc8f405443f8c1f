// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace vantrel::service {

struct HttpServerOptions {
    std::string host = "127.0.0.1";  // an address to bind (IPv4 or IPv6 literal)
    std::uint16_t port = 8787;       // 0: pick a free one
    // Both set: HTTPS only (TLS 1.2 and later), PEM chain and key; neither: plain HTTP.
    std::string tls_cert_file, tls_key_file;
    std::size_t max_header_bytes = 8 * 1024;
    std::size_t max_body_bytes = 16 * 1024;
    // From a request's first byte to its whole body (slow senders); also bounds the wait of
    // a new connection (its TLS handshake included) for its first request's first byte.
    std::chrono::milliseconds request_deadline{10'000};
    std::chrono::milliseconds idle_timeout{60'000};    // keep-alive wait for the next request
    std::chrono::milliseconds write_deadline{10'000};  // a client that does not read its answer
    // A long answer gets one second more per this many bytes: a download of megabytes at a
    // modest speed finishes, a reader that stalls is still cut off.
    std::size_t slow_reader_bytes_per_second = 64 * 1024;
    std::size_t max_connections = 60'000;
    std::size_t max_connections_per_address = 64;  // an IPv6 /64 counts as one address
    // Peers exempt from the per-address connection limit (trusted reverse proxies).
    // Called on the accepting thread for every new connection.
    std::function<bool(const std::string& peer)> unlimited_peer;
    unsigned threads = 0;  // 0: one per core
    // One line per answered request (and per request or connection refused by the transport
    // itself). Called from the I/O threads, concurrently. Default: stderr.
    std::function<void(std::string_view line)> log;
};

// An HTTP/1.1 server: a fixed pool of threads, each running its own event loop, hands
// every whole request to the handler on the thread that owns its connection.
class HttpServer final {
public:
    HttpServer(HttpServerOptions options, HttpHandler handler);
    ~HttpServer();  // stops if running
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds, listens and starts the I/O threads. Throws std::runtime_error (address in use,
    // unreadable certificate or key, bad address) and then leaves nothing running.
    void start();
    std::uint16_t port() const;  // the bound port (valid after start)

    // Stops accepting, lets requests already under way finish and their answers go out,
    // closes idle connections; returns within `grace` (a handler already running is
    // waited for), then closes whatever is left. Safe to call more than once.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

    // Whether every event loop runs a task posted to it within `deadline`: false when one is
    // stuck (or the server is not running). True while a start or stop is under way.
    bool loops_respond(std::chrono::milliseconds deadline);

    struct Core;  // the implementation, shared with the connections

private:
    std::shared_ptr<Core> core_;
};

}  // namespace vantrel::service
