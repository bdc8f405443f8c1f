// SPDX-License-Identifier: Apache-2.0
#include "chaos_wire.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#endif

namespace vantrel::sim {

namespace {

#ifndef _WIN32
// Writes answers straight to a client's socket, past the server library, so that they can be
// broken on purpose. RawConnection finds the socket by comparing both ends of the process's open
// descriptors with the addresses in the request, then sends on it, half-closes it or resets it,
// but never closes the descriptor. The free functions only build text: responses with a true or
// false length, a badly chunked one, and JSON bodies of a chosen depth or size. When the search
// fails, found() and send() return false and the other operations do nothing.
bool address_is(const sockaddr_storage& address, const std::string& host, int port) {
    char text[INET6_ADDRSTRLEN] = {};
    int found_port = -1;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
        found_port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
        found_port = ntohs(in6.sin6_port);
    } else {
        return false;
    }
    return found_port == port && host == text;
}

// The server's side of the request's connection: local address ours, peer the client's.
// The library does not hand its socket to handlers; /proc/self/fd lists the candidates.
socket_t find_socket(const httplib::Request& req) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return INVALID_SOCKET;
    socket_t found = INVALID_SOCKET;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that this directory scan
        // itself holds open.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_size = sizeof(local), peer_size = sizeof(peer);
        // Fails for files and pipes, and for listening sockets, which have no peer; those are not
        // candidates.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
            continue;
        }
        // Both ends are needed: connections accepted on one port share the local address, and the
        // peer's address and port tell them apart.
        if (address_is(local, req.local_addr, req.local_port) &&
            address_is(peer, req.remote_addr, req.remote_port)) {
            found = static_cast<socket_t>(fd);
            break;
        }
    }
    closedir(dir);
    return found;
}
#endif

// The text is informational in HTTP, so a status not listed still gives a well-formed status line.
const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

}  // namespace

#ifndef _WIN32
RawConnection::RawConnection(const httplib::Request& req) : socket_(find_socket(req)) {}

bool RawConnection::found() const { return socket_ != INVALID_SOCKET; }

// A socket may take only part of the bytes, so the loop drops what went out and sends the rest. On
// false, some of the bytes may already have reached the client.
bool RawConnection::send(std::string_view bytes) {
    if (!found()) return false;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE.
        const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void RawConnection::close_write() {
    // Shuts only the sending direction; bytes already queued still go out ahead of the FIN.
    if (found()) ::shutdown(socket_, SHUT_WR);
}

void RawConnection::reset() {
    if (!found()) return;
    // Dissolving a TCP connection's association sends a reset at once and leaves the
    // descriptor unconnected, so the library's later write fails instead of answering.
    // The descriptor itself stays the library's to close.
    linger no_linger{1, 0};
    // Lingering switched on with a time of zero makes the connection end in a reset rather than an
    // orderly close, discarding unsent data.
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, &no_linger, sizeof(no_linger));
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(socket_, &unspecified, sizeof(unspecified));
}
#else
RawConnection::RawConnection(const httplib::Request&) : socket_(INVALID_SOCKET) {}
bool RawConnection::found() const { return false; }
bool RawConnection::send(std::string_view) { return false; }
void RawConnection::close_write() {}
void RawConnection::reset() {}
#endif

// The declared length is not compared with the body. Declaring 100 for a body of 40 bytes leaves
// the client waiting for 60 more until the connection ends.
std::string raw_response(int status, std::string_view content_type, std::string_view body,
                         std::size_t declared_length) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(declared_length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

std::string raw_bad_chunked_response(std::string_view body) {
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // 'z' is no hexadecimal digit, so a reader fails on the first chunk's size, before the body.
    // The ending is that of a proper chunked response, which leaves the size as the only defect.
    out += "zz\r\n";
    out += body;
    out += "\r\n0\r\n\r\n";
    return out;
}

// A depth of 65 gives the object and 64 arrays. The depth must be at least 2, since `nested` needs
// one array as its value.
std::string json_too_deep(int depth) {
    // The object is the first level; the arrays inside it make up the rest.
    const int arrays = depth - 1;
    return "{\"manager_code\":\"DEEP00\",\"nested\":" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}";
}

std::string json_of_size(std::size_t bytes) {
    const std::string head = "{\"manager_code\":\"HUGE00\",\"padding\":\"";
    const std::string tail = "\"}";
    const std::size_t fixed = head.size() + tail.size();
    // The fixed parts take 38 bytes, so 1,048,577 bytes need 1,048,539 of padding. The comparison
    // keeps the unsigned subtraction from wrapping; for sizes under 38 the result is the 38-byte
    // object with empty padding.
    return head + std::string(bytes > fixed ? bytes - fixed : 0, 'x') + tail;
}

}  // namespace vantrel::sim
