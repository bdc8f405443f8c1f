// SPDX-License-Identifier: Apache-2.0
#include "service/socket_bytes.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

// mstcpip.h declares it only for NTDDI_VERSION >= NTDDI_WIN10_RS2, and NTDDI_VERSION follows
// _WIN32_WINNT (Windows 10 "RTM") unless set: without the count a slowly arriving header
// would end as a silence on every Windows, so its absence must stop the build.
#ifndef SIO_TCP_INFO
#error "SIO_TCP_INFO is not declared: define NTDDI_VERSION=0x0A000003 (Windows 10 1703) or later"
#endif
#elif defined(__linux__)
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#else
#include <unistd.h>
#endif

namespace vantrel {

std::optional<std::uint64_t> socket_bytes_received(curl_socket_t socket) {
    if (socket == CURL_SOCKET_BAD) return std::nullopt;
#if defined(_WIN32)
    // Windows 10 1703 and later; older ones refuse the request, and the count is unknown.
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD returned = 0;
    if (WSAIoctl(socket, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
                 nullptr, nullptr) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.BytesIn);
#elif defined(__linux__)
    // Linux 4.1 and later fill tcpi_bytes_received; older kernels return a shorter struct.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.tcpi_bytes_received);
#else
    return std::nullopt;
#endif
}

void close_socket(curl_socket_t socket) {
#if defined(_WIN32)
    closesocket(socket);
#else
    close(socket);
#endif
}

}  // namespace vantrel
