// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// Decodes one code point at `pos` and advances past it; false for anything that is not
// well-formed UTF-8 (overlong forms, surrogates, values above U+10FFFF, cut sequences).
bool next_code_point(std::string_view text, size_t& pos, char32_t& out);

// Offset of the first byte that breaks UTF-8, or npos when the whole text is valid.
size_t invalid_utf8_at(std::string_view text);

// Appends a code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace vantrel
