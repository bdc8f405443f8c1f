// SPDX-License-Identifier: Apache-2.0
// The message of an error status, built from the status, the reason phrase and the body:
// always valid UTF-8, always within the readable length.
#include "fuzz_check.h"
#include "service/outside_text.h"
#include "service/status_text.h"
#include "service/utf8.h"

#include <string>
#include <string_view>

namespace {

size_t count_chars(std::string_view text) {
    size_t chars = 0;
    for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return chars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two bytes of status, one of reason length, the reason, then the body.
    if (size < 3) return 0;
    const long status = 100 + (data[0] << 8 | data[1]) % 900;
    const size_t reason_length = std::min<size_t>(data[2], size - 3);
    const std::string_view reason(reinterpret_cast<const char*>(data) + 3, reason_length);
    const std::string_view body(reinterpret_cast<const char*>(data) + 3 + reason_length,
                                size - 3 - reason_length);

    const std::string message = vantrel::error_status_message(status, reason, body);
    FUZZ_CHECK(vantrel::invalid_utf8_at(message) == std::string::npos);
    FUZZ_CHECK(count_chars(message) <= vantrel::kMaxShownChars + count_chars(vantrel::kCutMark));
    size_t lines = 1;
    for (const char c : message) lines += c == '\n';
    FUZZ_CHECK(lines <= vantrel::kMaxShownLines);
    FUZZ_CHECK(vantrel::readable_excerpt(message) == message);
    return 0;
}
