// SPDX-License-Identifier: Apache-2.0
#include "service/utf8.h"

namespace vantrel {

// Reads the sequence length from the lead byte's high bits, then shifts in six bits per
// continuation byte. The caller must pass pos below text.size(). On false, pos has not moved, but
// out may hold partial bits.
bool next_code_point(std::string_view text, size_t& pos, char32_t& out) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        out = lead;
        ++pos;
        return true;
    }
    size_t length;
    char32_t min;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        out = lead & 0x1F;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        out = lead & 0x0F;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        out = lead & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    // Checked before the loop, so that a sequence cut off at the end is refused without reading
    // past the text.
    if (pos + length > text.size()) return false;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char cont = byte(pos + i);
        if ((cont & 0xC0) != 0x80) return false;
        out = (out << 6) | (cont & 0x3F);
    }
    // C0 80 decodes to 0, below the two-byte minimum 0x80, so it is refused as overlong; ED A0 80
    // gives 0xD800, a surrogate.
    if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return false;
    pos += length;
    return true;
}

size_t invalid_utf8_at(std::string_view text) {
    size_t pos = 0;
    char32_t ignored;
    while (pos < text.size()) {
        // A failed decode leaves pos on the sequence's lead byte, so "a" followed by a cut E2 82
        // yields 1.
        if (!next_code_point(text, pos, ignored)) return pos;
    }
    return std::string::npos;
}

// Does not check cp: a surrogate would be written as bytes that next_code_point refuses. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace vantrel
