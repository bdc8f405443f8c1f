#pragma once

#include <QString>

#include <optional>
#include <string>

namespace vantrel {

// Converts "integer text": optional Unicode white space around an optional
// ASCII sign and decimal digits of any script, with at most one underscore
// between two digits. Anything else, or a value beyond 64 bits, gives nullopt.
std::optional<long long> parse_integer_text(const QString& text);
std::optional<long long> parse_integer_text(const std::string& utf8);

// Removes leading and trailing white space as the name field needs it
// (the integer-text set plus the information separators U+001C..U+001F).
QString trim_name(const QString& text);

// A whole number as ASCII digits with a leading "-" when negative.
QString plain_decimal(long long value);

}  // namespace vantrel
