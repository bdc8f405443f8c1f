// SPDX-License-Identifier: Apache-2.0
#include "service/outside_text.h"

#include "service/utf8.h"

#include <algorithm>

namespace vantrel {

// Copies code points one at a time until the text, the character limit or the line limit ends the
// walk; a pos short of the end then means something was left out and earns the mark.
std::string readable_excerpt(std::string_view text) {
    // A text cut before keeps its one mark, so cutting again changes nothing.
    const bool cut_before = text.ends_with(kCutMark);
    if (cut_before) text.remove_suffix(kCutMark.size());

    std::string out;
    out.reserve(std::min(text.size(), kMaxShownChars * 4) + kCutMark.size());
    size_t chars = 0;
    size_t lines = 1;
    size_t pos = 0;
    while (pos < text.size() && chars < kMaxShownChars) {
        const size_t at = pos;
        char32_t cp;
        if (!next_code_point(text, pos, cp)) {
            cp = 0xFFFD;
            pos = at + 1;
        }
        if (cp == U'\n' && ++lines > kMaxShownLines) {
            pos = at;
            break;
        }
        append_utf8(out, cp);
        ++chars;
    }
    if (cut_before || pos < text.size()) out += kCutMark;
    return out;
}

}  // namespace vantrel
