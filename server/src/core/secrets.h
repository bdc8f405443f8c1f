// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_record.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::service {

using CodeKey = std::array<unsigned char, 32>;

// Bearer tokens: 32 bytes from the OS's CSPRNG, base64url without padding (43 characters).
std::string new_token();
// A fresh nonce for the next manager code (16 random bytes, hex).
std::string new_code_nonce();

Digest sha256(std::string_view text);
// The same, as 64 lower-case hex digits (an ETag, a checksum to show).
std::string sha256_hex(std::string_view text);
bool same_digest(const Digest& a, const Digest& b);  // constant time

// The manager code: 10 characters of 30 symbols, shown as two groups of five ("K7QXL-2HP9D"):
// no look-alikes (0, 1, I, O) and none of the widest letters (M, W), so that the streamer's
// code panel shows it whole. Derived from the streamer token and a nonce, so that the store
// keeps only its hash and still the streamer's own status call can show it.
inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLNPQRSTUVXYZ";
inline constexpr int kCodeLength = 10;
std::string derive_code(std::string_view streamer_token, std::string_view nonce);

// What a person typed, as the code's canonical form (10 characters, no dash), or nothing
// when it cannot be a code. Case, spaces and dashes are ignored.
std::optional<std::string> canonical_code(std::string_view typed);
// What the store finds a session by: HMAC-SHA-256 of the canonical form under a key that
// the database does not hold. A code has 50 bits; a plain hash of every open code could be
// searched through in seconds by whoever copies the database.
Digest code_digest(const CodeKey& key, std::string_view canonical);

// The code key: 32 random bytes in a file of their own (mode 0600), made on first start
// (then `created` is set). Throws std::runtime_error when the file cannot be read or made,
// or is not 32 bytes.
CodeKey load_or_create_code_key(const std::string& path, bool* created = nullptr);

}  // namespace vantrel::service
