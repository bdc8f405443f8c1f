// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel::service::testing {

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Written beside it, then renamed over it: how an operator replaces a file in one step.
inline void replace_file(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path next = path.string() + ".next";
    write_file(next, bytes);
    std::filesystem::rename(next, path);
}

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xf]);
    }
    return hex;
}

// Bytes that pass for a Windows program: the "MZ" it starts with, then something to tell
// one from another.
inline std::string fake_installer(std::string_view tag, std::size_t size = 4096) {
    std::string bytes = "MZ" + std::string(tag);
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes.push_back(static_cast<char>(i * 7 + tag.size()));
    return bytes;
}

}  // namespace vantrel::service::testing
