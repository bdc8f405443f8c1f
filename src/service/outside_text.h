// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// Texts that come from outside (a service's `detail`, a library's message quoting what it
// read) can be megabytes long; a dialog laying out such a text freezes the window and nobody
// can read it. They are cut to this many characters and lines before anyone shows them.
inline constexpr size_t kMaxShownChars = 300;
inline constexpr size_t kMaxShownLines = 10;

// Appended where a text was cut, so the reader knows there was more.
inline constexpr std::string_view kCutMark = "…(이하 생략)";

// The text as it may be shown: unchanged when short enough, else cut on a character boundary
// and marked. Bytes that are not UTF-8 become U+FFFD, so the result is always valid UTF-8.
std::string readable_excerpt(std::string_view text);

}  // namespace vantrel
