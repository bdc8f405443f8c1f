// SPDX-License-Identifier: Apache-2.0
#include "service/text_rules.h"

#include <QStringDecoder>

#include <limits>

namespace vantrel {
namespace {

bool is_integer_space(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_name_space(char16_t c) { return is_integer_space(c) || (c >= 0x1C && c <= 0x1F); }

// Decimal digit value of a code point of any script, or -1. Works on code
// points so that digits outside the BMP (e.g. mathematical digits) count too.
int decimal_digit(char32_t cp) {
    if (QChar::category(cp) != QChar::Number_DecimalDigit) return -1;
    return QChar::digitValue(cp);
}

}  // namespace

IntegerText read_integer_text(const QString& text) {
    using Kind = IntegerText::Kind;
    const std::u32string cps = text.toStdU32String();
    size_t begin = 0;
    size_t end = cps.size();
    while (begin < end && cps[begin] <= 0xFFFF && is_integer_space(char16_t(cps[begin]))) ++begin;
    while (end > begin && cps[end - 1] <= 0xFFFF && is_integer_space(char16_t(cps[end - 1]))) --end;
    if (begin == end) return {};

    bool negative = false;
    if (cps[begin] == U'+' || cps[begin] == U'-') {
        negative = cps[begin] == U'-';
        ++begin;
    }
    if (begin == end) return {};

    // Accumulate as a negative number so that INT64_MIN is representable.
    // Past the range the digits are still checked: "1e99…" is no number at
    // all, while a long run of digits is a number that is too large.
    long long value = 0;
    bool overflow = false;
    bool previous_was_digit = false;
    for (size_t i = begin; i < end; ++i) {
        const char32_t cp = cps[i];
        if (cp == U'_') {
            // One underscore, only between two digits.
            if (!previous_was_digit || i + 1 >= end || decimal_digit(cps[i + 1]) < 0) return {};
            previous_was_digit = false;
            continue;
        }
        const int digit = decimal_digit(cp);
        if (digit < 0) return {};
        previous_was_digit = true;
        if (overflow) continue;
        if (value < (std::numeric_limits<long long>::min() + digit) / 10) {
            overflow = true;
            continue;
        }
        value = value * 10 - digit;
    }
    constexpr long long lo = std::numeric_limits<long long>::min();
    constexpr long long hi = std::numeric_limits<long long>::max();
    if (overflow) return {Kind::OutOfRange, negative ? lo : hi};
    if (negative) return {Kind::Value, value};
    if (value == lo) return {Kind::OutOfRange, hi};
    return {Kind::Value, -value};
}

QString utf8_keeping_bom(const std::string& utf8) {
    // Stateless: a sequence cut short at the end becomes U+FFFD instead of
    // waiting in the decoder for bytes that never come, and vanishing.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    return decoder(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
}

IntegerText read_integer_text(const std::string& utf8) { return read_integer_text(utf8_keeping_bom(utf8)); }

std::optional<long long> parse_integer_text(const QString& text) {
    const IntegerText read = read_integer_text(text);
    if (!read.ok()) return std::nullopt;
    return read.value;
}

std::optional<long long> parse_integer_text(const std::string& utf8) {
    return parse_integer_text(utf8_keeping_bom(utf8));
}

QString trim_name(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_name_space(text.at(begin).unicode())) ++begin;
    while (end > begin && is_name_space(text.at(end - 1).unicode())) --end;
    return text.mid(begin, end - begin);
}

QString plain_decimal(long long value) { return QString::number(value); }

QString integer_text_fault(const IntegerText& read) {
    switch (read.kind) {
    case IntegerText::Kind::Value: return {};
    case IntegerText::Kind::OutOfRange:
        return QStringLiteral("정수의 범위(-9223372036854775808 ~ 9223372036854775807)를 벗어났습니다");
    case IntegerText::Kind::NotInteger: break;
    }
    return QStringLiteral("정수가 아닙니다");
}

}  // namespace vantrel
