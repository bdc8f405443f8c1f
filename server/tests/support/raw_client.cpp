// SPDX-License-Identifier: Apache-2.0
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vantrel::test_support {

using Clock = std::chrono::steady_clock;

// Speaks just enough HTTP over a non-blocking socket to let a test send arbitrary bytes and look
// at what comes back. The constructor connects, start_tls() may then wrap the same descriptor, and
// from there send() and fill() go through OpenSSL or the bare socket depending on whether ssl_ is
// set. fill() appends received bytes to buffer_, which read_response() and read_until_closed()
// consume, so bytes beyond one response are kept for the next call. Waiting is done in wait()
// against a deadline fixed at the start of each operation, so retries share one time budget.
const std::string* RawResponse::header(std::string_view lower_case_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_case_name) return &value;
    return nullptr;
}

// No name lookup takes place: inet_pton() accepts only literals, and whichever family parses
// decides the socket's family. A throwing constructor never runs the destructor, so each failure
// after socket() calls close() itself before it throws.
RawClient::RawClient(const std::string& host, std::uint16_t port, Timeout timeout, const std::string& source) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        throw std::runtime_error("not an address literal: " + host);
    }
    // Non-blocking mode makes connect, read and write return at once instead of hanging, which
    // leaves wait() in charge of the time spent. SOCK_CLOEXEC keeps a program the test executes
    // from inheriting the connection and holding it open.
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (!source.empty()) {
        sockaddr_storage local{};
        auto* local_v4 = reinterpret_cast<sockaddr_in*>(&local);
        auto* local_v6 = reinterpret_cast<sockaddr_in6*>(&local);
        // The source must be of the same family as the target, which is also why `length` fits
        // both addresses. The local port stays 0, so the kernel picks a free one.
        local.ss_family = address.ss_family;
        const bool parsed = address.ss_family == AF_INET
                                ? inet_pton(AF_INET, source.c_str(), &local_v4->sin_addr) == 1
                                : inet_pton(AF_INET6, source.c_str(), &local_v6->sin6_addr) == 1;
        if (!parsed || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) {
            // The error is saved before close(), which may overwrite errno. inet_pton() sets no
            // errno for malformed text, hence the explicit EINVAL.
            const int error = parsed ? errno : EINVAL;
            close();
            throw std::runtime_error("bind to " + source + ": " + std::strerror(error));
        }
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS) {
            const int error = errno;
            close();
            throw std::runtime_error(std::string("connect: ") + std::strerror(error));
        }
        // Preset to the timeout error, so if wait() gives up the check below reports that.
        // Otherwise the socket became writable, which only means the attempt has ended; SO_ERROR
        // tells whether it succeeded (0) or why it failed.
        int error = ETIMEDOUT;
        socklen_t size = sizeof error;
        if (wait(POLLOUT, Clock::now() + timeout))
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            close();
            throw std::runtime_error(std::string("connect: ") + std::strerror(error));
        }
    }
}

RawClient::~RawClient() { close(); }

// The SSL object does not own the descriptor given to it by SSL_set_fd(), so the socket is closed
// separately. Resetting all three members lets the destructor run after an explicit close()
// without freeing anything twice. SSL_free() sends no close_notify, so a TLS peer just sees the
// connection end.
void RawClient::close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawClient::wait(short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Rounding is down to whole milliseconds: with 0.7 ms left the count is 0 and the time is
        // treated as over. The remainder is computed anew on each pass, so a poll interrupted by a
        // signal does not extend the deadline.
        if (left.count() <= 0) return false;
        pollfd p{fd_, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        // An error or hang-up also wakes poll() and counts as ready; the caller's next read or
        // write then finds out what happened.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool RawClient::start_tls(int min_version, int max_version, Timeout timeout) {
    last_error_.clear();
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx_, 0);
    // This list governs TLS 1.2 and older; TLS 1.3 suites are configured separately in OpenSSL.
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx_, min_version);
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // SSL_get_error() also looks at the thread's error queue, so an entry left by an earlier
        // call could make a plain "want read" look like a fatal error.
        ERR_clear_error();
        const int result = SSL_connect(ssl_);
        if (result == 1) return true;
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) continue;
            last_error_ = "timeout";
            return false;
        }
        // The preset text remains when OpenSSL has queued no error of its own.
        char text[256] = "connection closed";
        if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
        last_error_ = text;
        return false;
    }
}

std::string RawClient::tls_version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

bool RawClient::send(std::string_view bytes, Timeout timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        long n;
        if (ssl_) {
            // `bytes` is not touched before a retry, so SSL_write() gets the same pointer and
            // length again, as OpenSSL demands after a "want" result. A write may have to wait for
            // reading, and the other way round, so the poll direction follows the error and not
            // the operation.
            n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) {
                const int error = SSL_get_error(ssl_, static_cast<int>(n));
                if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
                    wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                    continue;
                return false;
            }
        } else {
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE and by default end the whole test process.
            n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if ((errno == EAGAIN || errno == EINTR) && wait(POLLOUT, deadline)) continue;
                return false;
            }
        }
        // The kernel may accept only part: if 3 of 10 bytes went out, the loop goes on with the
        // other 7.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

RawClient::Fill RawClient::fill(Clock::time_point deadline) {
    char chunk[16 * 1024];
    for (;;) {
        if (fd_ < 0) return Fill::closed;
        long n;
        if (ssl_) {
            // Reading comes before waiting because OpenSSL may already hold decrypted bytes that
            // poll() on the socket would not show.
            n = SSL_read(ssl_, chunk, sizeof chunk);
            if (n <= 0) {
                const int error = SSL_get_error(ssl_, static_cast<int>(n));
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    if (wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) continue;
                    return Fill::timeout;
                }
                return Fill::closed;
            }
        } else {
            n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    if (wait(POLLIN, deadline)) continue;
                    return Fill::timeout;
                }
                return Fill::closed;  // reset counts as closed
            }
            if (n == 0) return Fill::closed;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return Fill::data;
    }
}

std::optional<RawResponse> RawClient::read_response(Timeout timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t end;
    // The buffer is searched before the socket is read, so a response that arrived together with
    // the previous one is returned without waiting.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (fill(deadline) != Fill::data) return std::nullopt;

    RawResponse response;
    response.head = buffer_.substr(0, end);
    std::string_view head = response.head;
    const auto line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    // The shortest accepted line is as long as "HTTP/1.1 200", 12 characters, with the code at
    // offset 9. A malformed line returns before anything is erased, so its bytes remain for
    // read_until_closed().
    if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") return std::nullopt;
    response.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    if (line_end != std::string_view::npos) {
        std::string_view rest = head.substr(line_end + 2);
        while (!rest.empty()) {
            const auto next = rest.find("\r\n");
            const std::string_view line = rest.substr(0, next);
            const auto colon = line.find(':');
            // A line without a colon is kept, as a name with an empty value, because substr() with
            // npos takes the whole line.
            std::string name(line.substr(0, colon));
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            response.headers.emplace_back(std::move(name), std::string(value));
            // The last header line has no CRLF of its own, since `end` points at the one that
            // begins the blank line.
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 2);
        }
    }
    // The 4 bytes are the CRLF pair ending the head. From here on buffer_ starts with the body,
    // and a later timeout leaves the head already consumed.
    buffer_.erase(0, end + 4);

    // These statuses carry no body; without this check a 204 lacking Content-Length would be read
    // until the close.
    const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    if (bodiless) return response;
    if (const auto* length = response.header("content-length")) {
        const std::size_t size = std::stoul(*length);
        while (buffer_.size() < size)
            if (fill(deadline) != Fill::data) return std::nullopt;
        // With Content-Length 5 and "helloHTTP/1.1" buffered, the body is "hello" and "HTTP/1.1"
        // stays as the start of the next response.
        response.body = buffer_.substr(0, size);
        buffer_.erase(0, size);
        return response;
    }
    // Here the close marks the end of the body, so a timeout means an incomplete one and yields
    // nothing. Chunked framing is not decoded and would appear in the body as received.
    for (;;) {
        const Fill result = fill(deadline);
        if (result == Fill::closed) break;
        if (result == Fill::timeout) return std::nullopt;
    }
    response.body = std::move(buffer_);
    // A moved-from string has unspecified content, so it is cleared before the next use.
    buffer_.clear();
    return response;
}

RawClient::Rest RawClient::read_until_closed(Timeout timeout) {
    const auto deadline = Clock::now() + timeout;
    Rest rest;
    for (;;) {
        const Fill result = fill(deadline);
        if (result == Fill::data) continue;
        rest.closed = result == Fill::closed;
        break;
    }
    // Whatever was buffered earlier comes first, and the bytes are handed over even when the
    // timeout ended the wait.
    rest.bytes = std::move(buffer_);
    buffer_.clear();
    return rest;
}

}  // namespace vantrel::test_support
