// SPDX-License-Identifier: Apache-2.0
#include "core/names.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace vantrel::service {

namespace {

// Turns raw text into a display name, or into a sentence saying why it is refused. clean_name
// works in a fixed order: size bound, UTF-8 and NUL check on the raw bytes, NFC, trimming, then
// the character check and the count. Because the last two see the normalized and trimmed code
// points, a tab at either end is dropped while one between two letters is refused. Nothing is
// shared between calls.
bool is_space(utf8proc_int32_t c) {
    if (c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85) return true;
    return utf8proc_category(c) == UTF8PROC_CATEGORY_ZS;
}

// Zero-width joiners hold emoji sequences and some scripts together; every other format
// character (bidirectional overrides among them) and every control is refused.
bool is_refused(utf8proc_int32_t c) {
    if (c == 0x200C || c == 0x200D) return false;
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return true;
        default:
            return false;
    }
}

// The two parts are joined without a space: `rest` begins with the Korean particle that attaches
// to the field's name.
NameProblem problem(std::string_view what, std::string_view rest) {
    return NameProblem{std::string(what).append(rest)};
}

}  // namespace

std::variant<std::string, NameProblem> clean_name(std::string_view raw, std::string_view what,
                                                  bool may_be_empty) {
    // Far past any name: refused before any work on it.
    if (raw.size() > kMaxNameCharacters * 16) return problem(what, "이 너무 깁니다. 40자까지 쓸 수 있습니다.");
    // utf8proc_NFC needs a terminated string; the raw text may hold a NUL, which the
    // character check below refuses anyway.
    const std::string text(raw);
    for (utf8proc_ssize_t at = 0; at < static_cast<utf8proc_ssize_t>(text.size());) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t length =
            utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + at,
                             static_cast<utf8proc_ssize_t>(text.size()) - at, &c);
        // A negative length marks invalid UTF-8, and a zero one would keep the loop on the same
        // byte for good.
        if (length <= 0) return problem(what, "에 올바르지 않은 UTF-8 바이트가 있습니다.");
        // utf8proc_NFC stops at the first NUL, so letting one through would silently cut the name
        // there.
        if (c == 0) return problem(what, "에 쓸 수 없는 문자(제어 문자)가 있습니다.");
        at += length;
    }
    // The library allocates the result with malloc, so it has to go back through free; null means
    // the normalization failed.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> nfc(
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str())), &std::free);
    if (!nfc) return problem(what, "을 읽을 수 없습니다.");

    std::vector<utf8proc_int32_t> characters;
    const auto* bytes = nfc.get();
    for (utf8proc_ssize_t at = 0; bytes[at] != 0;) {
        utf8proc_int32_t c = 0;
        // A length of -1 tells utf8proc to rely on the terminating NUL, which the loop condition
        // also stops at.
        const utf8proc_ssize_t length = utf8proc_iterate(bytes + at, -1, &c);
        if (length <= 0) return problem(what, "에 올바르지 않은 UTF-8 바이트가 있습니다.");
        characters.push_back(c);
        at += length;
    }
    // The name is the half-open range [first, last); text of nothing but white space ends with
    // both equal, hence empty.
    std::size_t first = 0, last = characters.size();
    while (first < last && is_space(characters[first])) ++first;
    while (last > first && is_space(characters[last - 1])) --last;

    std::string cleaned;
    for (std::size_t i = first; i < last; ++i) {
        if (is_refused(characters[i])) return problem(what, "에 쓸 수 없는 문자(제어 문자)가 있습니다.");
        utf8proc_uint8_t encoded[4];
        const auto length = utf8proc_encode_char(characters[i], encoded);
        cleaned.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
    }
    // Code points after NFC are counted, not bytes: 40 Hangul syllables take 120 bytes and pass,
    // 41 do not.
    if (last - first > kMaxNameCharacters) return problem(what, "이 너무 깁니다. 40자까지 쓸 수 있습니다.");
    if (cleaned.empty() && !may_be_empty) return problem(what, "을 입력하세요.");
    return cleaned;
}

}  // namespace vantrel::service
