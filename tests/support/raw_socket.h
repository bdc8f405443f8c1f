// SPDX-License-Identifier: Apache-2.0
#pragma once

// The POSIX socket calls the raw loopback fixtures use, on Windows too. Sockets are kept
// in an int there as well: Windows socket handles fit in 32 bits.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#ifdef _MSC_VER
#include <BaseTsd.h>
using ssize_t = SSIZE_T;
#endif

#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#endif

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Windows raises no signal on a closed peer
#endif

inline int poll(pollfd* fds, unsigned long count, int timeout_ms) {
    return ::WSAPoll(fds, count, timeout_ms);
}
inline int close_socket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }

#else

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

inline int close_socket(int fd) { return ::close(fd); }

#endif
