// SPDX-License-Identifier: Apache-2.0
#include "raw_server.h"

#include "raw_socket.h"

#include <stdexcept>

namespace vantrel::test {
namespace {

// Plays scripted bytes over raw TCP, for answers an HTTP library would not produce. One thread
// runs serve(), which accepts a connection, has read_request() consume the request and then lets
// play() send the pieces. The waits are short polls or waits on stopped_, so that the thread
// notices stop_ when the destructor sets it. Descriptors stay in connections_ after their script,
// which keeps those connections open until destruction.
bool readable(int fd) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    return ::poll(&p, 1, 20) > 0;
}

}  // namespace

RawServer::RawServer(std::vector<Piece> script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so bind() takes a free one and getsockname() writes its number
    // back into addr.
    socklen_t length = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), length) ||
        ::listen(listen_fd_, 8) ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length)) {
        throw std::runtime_error("raw server could not listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the listening socket and port_ are already set.
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stopped_.notify_all();
    // Joined before the descriptors are closed: after this nothing else touches connections_, so
    // the loop below needs no lock.
    thread_.join();
    for (int fd : connections_) close_socket(fd);
    close_socket(listen_fd_);
}

std::vector<RawServer::Piece> RawServer::trickle(const std::string& bytes,
                                                 std::chrono::milliseconds pause) {
    std::vector<Piece> script;
    for (const char c : bytes) script.push_back({pause, std::string(1, c)});
    return script;
}

bool RawServer::stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
}

// Waits the pause unless the server is being destroyed; false then.
bool RawServer::pause(std::chrono::milliseconds length) {
    std::unique_lock lock(mutex_);
    // wait_for() returns the value of stop_, true as soon as the destructor sets it and false when
    // the full pause has passed.
    return !stopped_.wait_for(lock, length, [this] { return stop_; });
}

bool RawServer::read_request(int fd) {
    std::string data;
    size_t needed = std::string::npos;
    while (!stopping()) {
        // The size is known only once the blank line has arrived. With the head ending at offset
        // 60 and a Content-Length of 12, needed is 60 + 4 + 12 = 76 bytes.
        if (needed != std::string::npos && data.size() >= needed) return true;
        if (!readable(fd)) continue;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        data.append(buffer, static_cast<size_t>(got));
        const size_t head_end = data.find("\r\n\r\n");
        if (needed == std::string::npos && head_end != std::string::npos) {
            size_t body = 0;
            const size_t at = data.find("Content-Length: ");
            if (at != std::string::npos && at < head_end) body = std::stoul(data.substr(at + 16));
            needed = head_end + 4 + body;
        }
    }
    return false;
}

void RawServer::play(int fd) {
    for (const auto& piece : script_) {
        if (!pause(piece.pause)) return;
        if (::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) return;
        switch (piece.then) {
            case Then::next: break;
            case Then::repeat:
                while (!stopping() &&
                       ::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) >= 0) {
                }
                return;
            // Only shut down here; the descriptor remains in connections_ for the destructor to
            // close.
            case Then::close: ::shutdown(fd, SHUT_RDWR); return;
            case Then::reset: {
                // Lingering for zero seconds makes the close discard unsent data and send RST
                // instead of an orderly FIN.
                linger abort_on_close{1, 0};
                // Windows takes the option as char bytes.
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
                             sizeof abort_on_close);
                close_socket(fd);
                std::lock_guard lock(mutex_);
                // The last entry is this connection, since serve() accepts no other while play()
                // runs. Its number may be reused by another socket, so the destructor must not
                // close it again.
                connections_.back() = -1;
                return;
            }
        }
    }
}

void RawServer::serve() {
    while (!stopping()) {
        if (!readable(listen_fd_)) continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        {
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
        }
        if (read_request(fd)) play(fd);
    }
}

// The socket is bound but never listens, and closing it frees the port. The system may hand the
// number out again later, so a caller should use it soon.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    close_socket(fd);
    return ntohs(addr.sin_port);
}

}  // namespace vantrel::test
