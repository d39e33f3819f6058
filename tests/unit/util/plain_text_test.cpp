#include "util/plain_text.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kestrune::util {
namespace {

TEST(GoQuoteTest, EscapesLikeGo) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x01\x1f", 3), R"("\x00\x01\x1f")"},
        {"\x7f", R"("\x7f")"},
        {"%s {}", R"("%s {}")"},
        {"中文，标点", "\"中文，标点\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // U+1F600 is printable
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // U+FFFD itself is printable
        {"\xff", R"("\xff")"},                          // not UTF-8
        {"a\xe4\xb8", R"("a\xe4\xb8")"},                // cut-off sequence
        {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"\xc2\x85", R"("\u0085")"},                    // C1 control
        {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
        {"\xc2\xad", R"("\u00ad")"},                    // soft hyphen
        {"\xe2\x80\x8b", R"("\u200b")"},                // zero-width space
        {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
        {"\xe3\x80\x80", R"("\u3000")"},                // ideographic space
        {"\xef\xbb\xbf", R"("\ufeff")"},                // byte-order mark
        {"\xee\x80\x80", R"("\ue000")"},                // private use
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag
        {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        std::string out = "x";
        AppendQuotedText(out, c.in);
        EXPECT_EQ(out, "x" + c.want);
    }
}

TEST(FormatGoFloatTest, ShortestWithExponentOutsideTheUsualRange) {
    const struct {
        double value;
        const char* want;
    } cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {3, "3"},
        {0.5, "0.5"},
        {-2.5, "-2.5"},
        {100, "100"},
        {123456, "123456"},
        {123456.7, "123456.7"},
        {1e6, "1e+06"},
        {1234567, "1.234567e+06"},
        {1e21, "1e+21"},
        {1e100, "1e+100"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(FormatPlainFloat(c.value), c.want);
    }
}

TEST(GoQuoteTest, QuoteWrapsAppend) {
    EXPECT_EQ(QuotedText("plain"), "\"plain\"");
    EXPECT_EQ(QuotedText("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(QuotedText("tab\tnl\n\x01"), "\"tab\\tnl\\n\\x01\"");
    EXPECT_EQ(QuotedText("配置"), "\"配置\"");
    EXPECT_EQ(QuotedText("\xff"), "\"\\xff\"");
}

// Runs of bad bytes collapse into one replacement; valid text, U+FFFD itself included, stays.
TEST(ToValidUTF8Test, DropsInvalidRuns) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"中文", "中文"},
        {"a\xff\xfe"
         "b",
         "a?b"},
        {"a\xff"
         "b\xfe",
         "a?b?"},
        {"\xe4\xb8", "?"},                 // cut sequence
        {"\xc0\xaf", "?"},                 // overlong
        {"\xed\xa0\x80x", "?x"},           // surrogate
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // U+FFFD encoded properly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ToValidUTF8(c.in, "?"), c.want);
    }
    EXPECT_EQ(ToValidUTF8("x\xffy", ""), "xy");
}

}  // namespace
}  // namespace kestrune::util
