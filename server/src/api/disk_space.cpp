// SPDX-License-Identifier: Apache-2.0
#include "api/disk_space.h"

#include <sys/statvfs.h>

namespace vantrel::service {

// Multiplies the available blocks by f_frsize, the unit statvfs counts them in, after widening
// both to 64 bits.
std::optional<std::uint64_t> free_disk_bytes(const std::string& path) {
    struct statvfs stats {};
    if (::statvfs(path.c_str(), &stats) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(stats.f_bavail) * static_cast<std::uint64_t>(stats.f_frsize);
}

}  // namespace vantrel::service
