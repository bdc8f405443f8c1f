// SPDX-License-Identifier: Apache-2.0
// Texts from outside are cut before anyone shows them; JSON nesting is judged before parsing.
#include "service/api_error.h"
#include "service/outside_text.h"
#include "service/service_json.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

// Tests the limits put on text from elsewhere. readable_excerpt caps characters and lines and
// appends kCutMark, ApiError cuts its message the same way, and nesting_within judges bracket
// depth on the raw text. The repeat helper builds inputs at and beyond those limits.
std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(ReadableExcerpt, CutsLongTextsOnACharacterBoundaryAndMarksThem) {
    const std::string mark(kCutMark);
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // The limit counts characters, not bytes: 가 takes three bytes, yet kMaxShownChars of them pass
    // whole. In the line case the break after the last shown line goes too, so the mark follows
    // the text directly.
    const Case cases[] = {
        {"short text", "세션이 없습니다.", "세션이 없습니다."},
        {"exactly the limit", repeat("가", kMaxShownChars), repeat("가", kMaxShownChars)},
        {"one character more", repeat("가", kMaxShownChars + 1),
         repeat("가", kMaxShownChars) + mark},
        {"a megabyte", repeat("ab", 500000), repeat("ab", kMaxShownChars / 2) + mark},
        {"too many lines", repeat("줄\n", 20), repeat("줄\n", kMaxShownLines - 1) + "줄" + mark},
        {"bytes that are not UTF-8", "a\xff\xc0z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"cut before", "앞부분" + mark, "앞부분" + mark},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readable_excerpt(c.text), c.expected) << c.what;
        // A cut text is the limit plus the mark, hence longer than the limit; a second pass must
        // still neither cut it again nor add another mark.
        EXPECT_EQ(readable_excerpt(readable_excerpt(c.text)), readable_excerpt(c.text)) << c.what;
    }
}

TEST(ReadableExcerpt, ApiErrorMessagesAreCut) {
    EXPECT_EQ(std::string(ApiError(repeat("x", 100000)).what()),
              repeat("x", kMaxShownChars) + std::string(kCutMark));
}

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
    const std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_TRUE(nesting_within(at_limit));
    EXPECT_FALSE(nesting_within("[" + at_limit + "]"));
    EXPECT_TRUE(nesting_within(R"({"a": ")" + std::string(1000, '[') + R"("})"));
    // The escaped quote does not end the string, so its four brackets do not count and the depth
    // stays 2.
    EXPECT_TRUE(nesting_within(R"(["\"[[[[", {"b": "\\"}])", 2));
    // Here the backslash is the escaped character and the quote does end the string, so the
    // brackets behind it count and reach 3.
    EXPECT_FALSE(nesting_within(R"([{"b": "\\"}, [[1]]])", 2));
    // Each closing bracket gives its level back, so groups side by side do not add up.
    EXPECT_TRUE(nesting_within("[[]][[]][[]]", 2));
}

}  // namespace
}  // namespace vantrel
