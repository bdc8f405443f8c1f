// SPDX-License-Identifier: Apache-2.0
#include "service/request_encoding.h"

#include "service/api_error.h"
#include "service/utf8.h"

#include <cctype>
#include <cstdint>

namespace vantrel {
namespace {

// Writes a JSON payload as ASCII body text, and query pairs as a form-encoded string. encode_body
// starts one output string that write_value fills by recursion, sending string values and member
// names through write_string, which falls back on append_u_escape for characters without a shorter
// form. An ApiError from any depth abandons the whole body, so no partial text is returned.
// encode_query shares none of this and works on raw bytes.
void append_u_escape(std::string& out, unsigned value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void write_string(std::string& out, const std::string& text) {
    out += '"';
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp;
        if (!next_code_point(text, pos, cp)) {
            // Sending a mangled text would silently change what the user typed.
            throw ApiError("요청 본문에 올바른 UTF-8이 아닌 텍스트가 있습니다.");
        }
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\b': out += "\\b"; break;
            case U'\f': out += "\\f"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            default:
                if (cp >= 0x20 && cp <= 0x7E) {
                    out += static_cast<char>(cp);
                } else if (cp <= 0xFFFF) {
                    append_u_escape(out, cp);
                } else {
                    // JSON escapes hold 16 bits, so a larger code point becomes a surrogate pair.
                    // U+1F600 leaves 0xF600: the top ten bits give 0xD83D, the low ten 0xDE00.
                    const char32_t v = cp - 0x10000;
                    append_u_escape(out, 0xD800 + (v >> 10));
                    append_u_escape(out, 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

// Recursion is bounded: payload values are built here or come from a service answer whose
// nesting was limited when it was read.
void write_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        // dump keeps a fraction on whole floats (5.0 stays "5.0") and writes NaN or infinity as
        // null.
        case Json::value_t::number_float: out += value.dump(); break;
        case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                write_value(out, element);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            // An ordered_json object is walked in insertion order, so the order of assignment in
            // the payload is the order sent.
            for (const auto& [name, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, name);
                out += ": ";
                write_value(out, member);
            }
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            throw ApiError("요청 본문에 JSON으로 쓸 수 없는 값이 있습니다.");
    }
}

}  // namespace

std::string encode_body(const Json& payload) {
    std::string out;
    write_value(out, payload);
    return out;
}

std::string encode_query(const Query& query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto encode = [](std::string& out, const std::string& text) {
        for (const char c : text) {
            // A plain char may be negative for bytes from 0x80 up, which isalnum must not be given
            // and which would spoil the table index below. As unsigned bytes, é becomes %C3%A9.
            const auto byte = static_cast<unsigned char>(c);
            // The 0x80 bound keeps a locale from letting non-ASCII letters through unescaped.
            if (std::isalnum(byte) && byte < 0x80) {
                out += c;
            } else if (c == '_' || c == '.' || c == '-' || c == '~') {
                out += c;
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : query) {
        // Every pair leaves at least its "=", so out is empty only before the first pair, even
        // when names and values are empty.
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

}  // namespace vantrel
