// SPDX-License-Identifier: Apache-2.0
#include "service/ascii_text.h"

#include <algorithm>

namespace vantrel {
namespace {

// Folds A to Z on both sides of the prefix comparison, so "H" equals "h" while bytes above 127
// pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    // Checked first, since std::equal reads prefix.size() characters from text.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char p, char c) { return ascii_lower(p) == ascii_lower(c); });
}

}  // namespace vantrel
