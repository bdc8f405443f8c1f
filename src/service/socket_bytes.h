// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>

namespace vantrel {

// Bytes the operating system has received on a TCP socket so far, or nullopt where the
// platform cannot tell. curl reports body bytes only and header lines only once complete, so
// this is how a transfer sees that a slow header line is still arriving.
std::optional<std::uint64_t> socket_bytes_received(curl_socket_t socket);

// Closes a socket the way the platform wants it closed.
void close_socket(curl_socket_t socket);

}  // namespace vantrel
