// SPDX-License-Identifier: Apache-2.0
// Integer text against a small independent reading of its ASCII form.
#include "service/text_rules.h"
#include "fuzz_check.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The rule for pure ASCII text: blanks, an optional sign touching the first digit, digits with
// at most one underscore between two digits, blanks; beyond 64 bits fails.
std::optional<long long> reference(std::string_view text) {
    while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !ascii_digit(text.front()) || !ascii_digit(text.back())) return std::nullopt;
    std::string digits = negative ? "-" : "";
    for (size_t i = 0; i < text.size(); ++i) {
        if (ascii_digit(text[i])) {
            digits += text[i];
        } else if (text[i] != '_' || !ascii_digit(text[i + 1]) || !ascii_digit(text[i - 1])) {
            return std::nullopt;
        }
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<long long> parsed = vantrel::parse_integer_text(text);

    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) FUZZ_CHECK(parsed == reference(text));

    if (parsed) {
        // What the program writes back is integer text of the same value.
        const QString written = vantrel::plain_decimal(*parsed);
        FUZZ_CHECK(vantrel::parse_integer_text(written) == parsed);
        FUZZ_CHECK(vantrel::parse_integer_text(QString::fromStdString(text)) == parsed);
    }
    return 0;
}
