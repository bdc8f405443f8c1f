// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace vantrel::service {

inline constexpr std::size_t kMaxNameCharacters = 40;

// Why a name was refused, as the Korean sentence the person sees.
struct NameProblem {
    std::string detail;
};

// A display name as stored and shown: valid UTF-8, NFC (a Hangul syllable typed as jamo
// becomes one syllable), white space trimmed, no control or format characters (they could
// reorder or hide what the streamer reads in the shutdown notice), at most 40 characters.
// `what` names the field in the sentence ("스트리머 이름", "매니저 이름").
std::variant<std::string, NameProblem> clean_name(std::string_view raw, std::string_view what,
                                                  bool may_be_empty);

}  // namespace vantrel::service
