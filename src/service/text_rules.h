// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>

#include <optional>
#include <string>

namespace vantrel {

// What reading "integer text" gave: optional Unicode white space around an
// optional ASCII sign and decimal digits of any script, with at most one
// underscore between two digits.
struct IntegerText {
    enum class Kind { Value, NotInteger, OutOfRange };
    Kind kind = Kind::NotInteger;
    // The number for Value; for OutOfRange the nearest 64-bit end, by sign.
    long long value = 0;

    bool ok() const { return kind == Kind::Value; }
};
IntegerText read_integer_text(const QString& text);
// UTF-8 text, decoded as it is: a leading U+FEFF stays a character (and so
// fails the rule), as it does when typed into the delay box.
IntegerText read_integer_text(const std::string& utf8);

// Why a reading is not a usable number, worded to end a Korean sentence about the text:
// "정수가 아닙니다" or "정수의 범위(…)를 벗어났습니다". Empty for a value.
QString integer_text_fault(const IntegerText& read);

// The number, or nullopt when the text is not integer text or the value lies
// beyond 64 bits.
std::optional<long long> parse_integer_text(const QString& text);
std::optional<long long> parse_integer_text(const std::string& utf8);

// UTF-8 to QString without dropping a leading byte-order mark.
QString utf8_keeping_bom(const std::string& utf8);

// Removes leading and trailing white space as the name field needs it
// (the integer-text set plus the information separators U+001C..U+001F).
QString trim_name(const QString& text);

// A whole number as ASCII digits with a leading "-" when negative.
QString plain_decimal(long long value);

}  // namespace vantrel
