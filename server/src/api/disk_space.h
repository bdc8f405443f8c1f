// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::service {

// Bytes an unprivileged writer may still use on the file system that holds `path` (what
// statvfs calls available: the blocks reserved for root are not counted, although this
// service may run as root, so that the floor keeps its margin either way). Nothing when the
// file system cannot be asked.
std::optional<std::uint64_t> free_disk_bytes(const std::string& path);

}  // namespace vantrel::service
