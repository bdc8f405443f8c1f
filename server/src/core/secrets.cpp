// SPDX-License-Identifier: Apache-2.0
#include "core/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace vantrel::service {

namespace {

// Makes and checks the service's secrets: bearer tokens, manager codes, their digests and the key
// that codes are hashed under. A code is not random itself: derive_code computes it from the
// streamer token and a random nonce, so the same pair gives the same code again. What a person
// types goes through canonical_code before code_digest, so that it can match the digest made at
// issue. Failures of OpenSSL and of the key file are thrown, not returned.
template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
    std::array<unsigned char, N> bytes{};
    // Never a weaker source: without the OS's randomness there is no safe token to give.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the system's random source failed");
    return bytes;
}

}  // namespace

std::string new_token() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto bytes = random_bytes<32>();
    std::string token;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        // At most 4 bits are left over when a byte comes in. Older bits shift out at the top of
        // the unsigned buffer, which does no harm since they were already emitted.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            token += kAlphabet[(buffer >> bits) & 63];
        }
    }
    // 32 bytes are 256 bits, 42 full groups of 6 and 4 bits more; those are padded with two zero
    // bits to make the 43rd character.
    if (bits > 0) token += kAlphabet[(buffer << (6 - bits)) & 63];
    return token;
}

namespace {

template <std::size_t N>
std::string hex_text(const std::array<unsigned char, N>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * N);
    for (unsigned char byte : bytes) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}

}  // namespace

std::string new_code_nonce() { return hex_text(random_bytes<16>()); }

Digest sha256(std::string_view text) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::string sha256_hex(std::string_view text) { return hex_text(sha256(text)); }

bool same_digest(const Digest& a, const Digest& b) {
    // An ordinary comparison stops at the first difference, and its duration would tell how many
    // leading bytes match.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string derive_code(std::string_view streamer_token, std::string_view nonce) {
    static_assert(240 % kCodeAlphabet.size() == 0);
    // Bytes of HMAC(token, nonce || block) below 240 map evenly onto the 30 symbols; the
    // rest are skipped, so no symbol is likelier than another.
    std::string code;
    // A SHA-256 MAC has 32 bytes, of which about 30 are usable on average, so one block is nearly
    // always enough; the counter gives fresh bytes when it is not.
    for (unsigned char block = 0; code.size() < kCodeLength; ++block) {
        const std::string message = std::string(nonce) + static_cast<char>(block);
        std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
        unsigned int mac_length = 0;
        if (!HMAC(EVP_sha256(), streamer_token.data(), static_cast<int>(streamer_token.size()),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
                  &mac_length))
            throw std::runtime_error("HMAC failed");
        // A byte of 65 gives 65 % 30 = 5, the symbol '7', while 245 is skipped. Without the skip,
        // the first 16 symbols would come up more often.
        for (unsigned i = 0; i < mac_length && code.size() < kCodeLength; ++i)
            if (mac[i] < 240) code += kCodeAlphabet[mac[i] % kCodeAlphabet.size()];
    }
    return code.substr(0, 5) + "-" + code.substr(5);
}

std::optional<std::string> canonical_code(std::string_view typed) {
    // Bounds the work on typed text while leaving room for stray spaces and dashes.
    if (typed.size() > 64) return std::nullopt;
    std::string code;
    for (char c : typed) {
        if (c == ' ' || c == '-' || c == '\t') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Look-alikes are refused, not corrected: a typed 0 does not become another symbol. "
        // k7qxl-2hp9d" becomes "K7QXL2HP9D".
        if (kCodeAlphabet.find(c) == std::string_view::npos) return std::nullopt;
        code += c;
    }
    if (code.size() != kCodeLength) return std::nullopt;
    return code;
}

// `canonical` must have no dash and be in upper case, since any other spelling gives a different
// digest. With another key, digests already stored no longer match their codes.
Digest code_digest(const CodeKey& key, std::string_view canonical) {
    Digest digest{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest.data(),
              &length) ||
        length != digest.size())
        throw std::runtime_error("HMAC failed");
    return digest;
}

CodeKey load_or_create_code_key(const std::string& path, bool* created) {
    CodeKey key{};
    if (created) *created = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A new key is made only when there is no file. Any other error goes to the throw below, so a
    // key that merely cannot be read is not replaced.
    if (fd < 0 && errno == ENOENT) {
        key = random_bytes<32>();
        // O_EXCL makes this fail if another process created the file since the first open, rather
        // than overwrite its key.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create the code key " + path + ": " + std::strerror(errno));
        const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                             ::fsync(fd) == 0;
        ::close(fd);
        // A partial file is removed, or the next start would find a key of the wrong length and
        // refuse it.
        if (!written) {
            ::unlink(path.c_str());
            throw std::runtime_error("cannot write the code key " + path);
        }
        if (created) *created = true;
        return key;
    }
    if (fd < 0) throw std::runtime_error("cannot read the code key " + path + ": " + std::strerror(errno));
    const ssize_t got = ::read(fd, key.data(), key.size());
    char extra = 0;
    // Asks for one byte past the key: a longer file would otherwise pass with its first 32 bytes.
    const ssize_t more = ::read(fd, &extra, 1);
    ::close(fd);
    if (got != static_cast<ssize_t>(key.size()) || more != 0)
        throw std::runtime_error("the code key " + path + " is not 32 bytes");
    return key;
}

}  // namespace vantrel::service
