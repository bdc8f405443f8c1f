#pragma once

#include "core/session_record.h"

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::service {

// Bearer tokens: 32 bytes from the OS's CSPRNG, base64url without padding (43 characters).
std::string new_token();
// A fresh nonce for the next manager code (16 random bytes, hex).
std::string new_code_nonce();

Digest sha256(std::string_view text);
bool same_digest(const Digest& a, const Digest& b);  // constant time

// The manager code: 10 characters of an alphabet without look-alikes (no 0, 1, I, O), shown as two groups
// of five ("K7QXM-2HP9D"). Derived from the streamer token and a nonce, so that the store
// keeps only its hash and still the streamer's own status call can show it.
inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr int kCodeLength = 10;
std::string derive_code(std::string_view streamer_token, std::string_view nonce);

// What a person typed, as the code's canonical form (10 characters, no dash), or nothing
// when it cannot be a code. Case, spaces and dashes are ignored.
std::optional<std::string> canonical_code(std::string_view typed);
// The canonical form's hash, what the store finds a session by.
Digest code_digest(std::string_view canonical);

}  // namespace vantrel::service
