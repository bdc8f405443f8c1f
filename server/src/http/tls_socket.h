// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace vantrel::service {

// The server side of TLS straight on a non-blocking socket: OpenSSL reads and writes the
// descriptor itself and the event loop only waits for readiness. asio's ssl::stream keeps
// four 17 KB buffers per connection (its own two and a BIO pair); here an idle connection
// holds only OpenSSL's session state, its record buffers being released between uses
// (SSL_MODE_RELEASE_BUFFERS on the context). One operation at a time per connection.
class TlsSocket {
public:
    using error_code = boost::system::error_code;

    TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* context);
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    boost::asio::ip::tcp::socket& next_layer() { return socket_; }

    // Whether bytes already read from the socket wait inside TLS, so that waiting for the
    // socket to become readable would not see them.
    bool has_pending() const { return SSL_has_pending(ssl_) == 1; }

    // Handler: void(error_code).
    template <class Handler>
    void async_handshake(Handler handler) {
        drive([](SSL* ssl, void*, int) { return SSL_do_handshake(ssl); }, nullptr, 0,
              [handler = std::move(handler)](error_code ec, std::size_t) mutable { handler(ec); });
    }

    // Handler: void(error_code, std::size_t); some bytes, or an error (eof at the end).
    template <class Handler>
    void async_read_some(boost::asio::mutable_buffer buffer, Handler handler) {
        drive([](SSL* ssl, void* data, int size) { return SSL_read(ssl, data, size); },
              buffer.data(), clamp(buffer.size()), std::move(handler));
    }

    // Handler: void(error_code, std::size_t); the whole buffer (up to 2 GB), which must stay
    // untouched until the handler runs.
    template <class Handler>
    void async_write_all(boost::asio::const_buffer buffer, Handler handler) {
        drive([](SSL* ssl, void* data, int size) { return SSL_write(ssl, data, size); },
              const_cast<void*>(buffer.data()), clamp(buffer.size()), std::move(handler));
    }

private:
    enum class Step { done, want_read, want_write, failed };

    static int clamp(std::size_t size) { return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size); }

    // Runs one OpenSSL call: its result (> 0) or what it waits for.
    Step attempt(int (*call)(SSL*, void*, int), void* data, int size, int& result, error_code& ec);

    template <class Handler>
    void drive(int (*call)(SSL*, void*, int), void* data, int size, Handler handler) {
        int result = 0;
        error_code ec;
        const Step step = attempt(call, data, size, result, ec);
        if (step == Step::done || step == Step::failed) {
            // Completed at once: posted, so a run of pipelined requests cannot nest calls.
            boost::asio::post(socket_.get_executor(),
                              [handler = std::move(handler), ec, result]() mutable {
                                  handler(ec, ec ? 0 : static_cast<std::size_t>(result));
                              });
            return;
        }
        socket_.async_wait(step == Step::want_read ? boost::asio::socket_base::wait_read
                                                   : boost::asio::socket_base::wait_write,
                           [this, call, data, size, handler = std::move(handler)](
                               error_code wait_ec) mutable {
                               if (wait_ec) return handler(wait_ec, 0);
                               drive(call, data, size, std::move(handler));
                           });
    }

    boost::asio::ip::tcp::socket socket_;
    SSL* ssl_;
};

}  // namespace vantrel::service
