#include "util/text.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrune::util {
namespace {

TEST(TextTest, CaseMappingTouchesOnlyASCIILetters) {
    EXPECT_EQ(ToLowerASCII("Content-TYPE: ÄB"), "content-type: Äb");
    EXPECT_EQ(ToUpperASCII("cluster-1 é"), "CLUSTER-1 é");
    EXPECT_TRUE(EqualFold("X-Api-KEY", "x-api-key"));
    EXPECT_FALSE(EqualFold("abc", "abcd"));
    EXPECT_FALSE(EqualFold("é", "É"));  // two-byte letters are compared as bytes
}

TEST(TextTest, SpacesAndTrimming) {
    for (char c : std::string(" \t\n\v\f\r")) {
        EXPECT_TRUE(IsSpace(c)) << int(c);
    }
    EXPECT_FALSE(IsSpace('\0'));
    EXPECT_FALSE(IsSpace('\x85'));
    EXPECT_FALSE(IsJSONSpace('\v'));
    EXPECT_FALSE(IsJSONSpace('\f'));
    EXPECT_TRUE(IsJSONSpace('\r'));

    const struct {
        std::string_view in, cutset, want;
    } cases[] = {
        {" \t a b \r\n", " \t\n\v\f\r", "a b"},
        {"\v\f", " \t\n\v\f\r", ""},
        {"", " ", ""},
        {" x\n", " \t", "x\n"},  // only the cutset is trimmed
        {"xx", "", "xx"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Trim(c.in, c.cutset), c.want) << c.in;
    }
    EXPECT_EQ(TrimSpace("\n\t value\v"), "value");
}

TEST(TextTest, CanonicalHeaderKey) {
    const struct {
        std::string_view in, want;
    } cases[] = {
        {"x-request-id", "X-Request-Id"},
        {"CONTENT-TYPE", "Content-Type"},
        {"x--a", "X--A"},
        {"1st-header", "1st-Header"},
        {"with space", "with space"},  // not a token: left alone
        {"x_y-z", "X_y-Z"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
    }
}

}  // namespace
}  // namespace kestrune::util
