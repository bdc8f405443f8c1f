// SPDX-License-Identifier: Apache-2.0
#include "http/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <boost/asio/error.hpp>

namespace vantrel::service {

namespace {

// Carries TLS for one accepted connection: a custom OpenSSL BIO turns record reads and writes into
// recv and send on the socket's descriptor. A call that would block sets the BIO's retry flag,
// SSL_get_error turns that into WANT_READ or WANT_WRITE, and attempt hands it to drive, which
// waits for the socket and repeats the same call with the same arguments. The socket must be
// non-blocking before the first attempt. The BIO only borrows the descriptor, which the asio
// socket owns.
int descriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// A socket BIO that sends with MSG_NOSIGNAL: a peer gone mid-answer must not raise SIGPIPE.
int bio_write(BIO* bio, const char* data, int size) {
    // A flag left from an earlier call would make a real failure look like a retry.
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(descriptor(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && would_block(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(descriptor(bio), data, static_cast<std::size_t>(size), 0);
    if (n < 0 && would_block(errno)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

// OpenSSL flushes the BIO while it handshakes and takes 0 for a failure; nothing is buffered here,
// so a flush has nothing to do.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nosignal socket");
        if (m == nullptr || BIO_meth_set_write(m, bio_write) != 1 ||
            BIO_meth_set_read(m, bio_read) != 1 || BIO_meth_set_ctrl(m, bio_ctrl) != 1 ||
            BIO_meth_set_create(m, bio_create) != 1)
            throw std::runtime_error("cannot set up the TLS socket layer");
        return m;
    }();
    return method;
}

}  // namespace

TlsSocket::TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    BIO* bio = ssl_ ? BIO_new(socket_method()) : nullptr;
    if (bio == nullptr) {
        // The destructor does not run when the constructor throws, so the SSL object is freed
        // here; SSL_free accepts null.
        SSL_free(ssl_);
        throw std::runtime_error("cannot set up a TLS connection");
    }
    error_code ignored;
    socket_.native_non_blocking(true, ignored);
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
    // One BIO serves both directions. The SSL object takes over its single reference, so SSL_free
    // releases it too.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }  // the descriptor is the socket's to close

TlsSocket::Step TlsSocket::attempt(int (*call)(SSL*, void*, int), void* data, int size,
                                   int& result, error_code& ec) {
    // SSL_get_error looks at this thread's queue as well as the result, so an old entry would turn
    // a plain retry into a failure.
    ERR_clear_error();
    errno = 0;
    result = call(ssl_, data, size);
    // Saved at once, as the OpenSSL calls below may change errno.
    const int saved_errno = errno;
    if (result > 0) return Step::done;
    const int error = SSL_get_error(ssl_, result);
    // This thread's error queue is shared by every connection on it: leave nothing behind.
    ERR_clear_error();
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return Step::want_read;
        case SSL_ERROR_WANT_WRITE:
            return Step::want_write;
        case SSL_ERROR_ZERO_RETURN:
            ec = boost::asio::error::eof;
            return Step::failed;
        case SSL_ERROR_SYSCALL:
            ec = saved_errno != 0 ? error_code(saved_errno, boost::system::system_category())
                                  : error_code(boost::asio::error::eof);
            return Step::failed;
        default:  // a protocol failure: not TLS, a refused version, a bad record
            ec = boost::asio::error::connection_aborted;
            return Step::failed;
    }
}

}  // namespace vantrel::service
