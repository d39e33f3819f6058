/*
 * Tests that a bounded text is valid UTF-8, fits a limit counted in bytes, and ends in an ellipsis
 * when it was cut. A table covers the edges and a long mixed text covers the cut at scale; both
 * check the result's validity by running it through a second UTF-8 helper.
 */
#include "util/bounded_text.h"

#include <string>

#include <gtest/gtest.h>

#include "util/plain_text.h"

namespace kestrune::util {
namespace {

// Replacing invalid bytes changes a text only if it has some, so an unchanged text is valid.
bool validUTF8(const std::string& s) {
    return ToValidUTF8(s, "?") == s;
}

TEST(BoundedText, ValidAndBounded) {
    struct Case {
        const char* name;
        std::string in;
        std::size_t max;
        std::string want;
    };
    const std::string han = "错误";  // two characters of three bytes each
    // The ellipsis itself takes three bytes of the bound: "abcdefg" at 6 keeps "abc" and adds it.
    // When the bound is below three, not even the ellipsis fits and the result is empty.
    const Case cases[] = {
        {"short text unchanged", "请求不成功:{\"a\":1}", 100, "请求不成功:{\"a\":1}"},
        {"exactly at the bound", "abcdef", 6, "abcdef"},
        {"one over the bound", "abcdefg", 6, "abc…"},
        {"empty", "", 10, ""},
        {"U+FFFD already present stays",
         "a\xEF\xBF\xBD"
         "b",
         10,
         "a\xEF\xBF\xBD"
         "b"},
        {"invalid byte replaced",
         "a\xFF"
         "b",
         10,
         "a\xEF\xBF\xBD"
         "b"},
        {"each invalid byte replaced", "\xC0\xAF", 10, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated sequence at the end", "ab\xE9\x94", 10, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate is invalid", "\xED\xA0\x80", 20, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // 8 bytes allowed, 5 for the text: one character of 3 fits, the second would split.
        {"cut before a multi-byte character", han + han, 8, "错…"},
        {"multi-byte text exactly at the bound", han, 6, han},
        {"replacement counts three bytes",
         "ab\xFF\xFF"
         "cd",
         8, "ab\xEF\xBF\xBD…"},
        {"bound smaller than the ellipsis", "abcdef", 2, ""},
        {"bound of the ellipsis", "abcdef", 3, "…"},
        {"emoji cut whole",
         "ab\xF0\x9F\x98\x80"
         "cd",
         6, "ab…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = BoundedText(c.in, c.max);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.size(), c.max);
        EXPECT_TRUE(validUTF8(got));
    }
}

TEST(BoundedText, LargeTextEndsWithinTheBoundAtACharacterBoundary) {
    std::string big;
    for (int i = 0; i < 200000; ++i) {
        // Both pieces come out as three bytes, since a bad byte turns into U+FFFD. Of 16384 bytes,
        // 16381 are left for text, which holds 5460 characters or 16380 bytes; with the ellipsis
        // that makes 16383, within the limits checked below.
        big += i % 7 == 0 ? "\xFF" : "错";
    }
    auto got = BoundedText(big, 16384);
    EXPECT_LE(got.size(), 16384U);
    EXPECT_GE(got.size(), 16384U - 6);
    EXPECT_TRUE(validUTF8(got));
    EXPECT_EQ(got.substr(got.size() - kEllipsis.size()), kEllipsis);
}

}  // namespace
}  // namespace kestrune::util
