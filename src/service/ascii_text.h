// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

namespace vantrel {

// Whether `text` begins with `prefix`, ASCII letters matched regardless of case and every
// other byte as it is. Protocol words (schemes, header names) are ASCII, so the C locale
// has no say.
bool starts_with_no_case(std::string_view text, std::string_view prefix);

}  // namespace vantrel
