/*
 * Table-driven checks of the logger's text output: which values need quotes, how JSON values turn
 * into text in Go's default style, and how a time point is printed with its local offset. Only the
 * time cases depend on process state, since each row switches TZ and puts it back.
 */
#include "logger/text_format.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace kestrune::logger {
namespace {

// Characters decide, not meaning: 1e+06 stays bare because plus is among the allowed marks, while
// a colon, a comma or a non-ASCII letter forces quotes. Empty text stays bare too.
TEST(NeedsQuotingTest, OnlyLettersDigitsAndFewMarksGoBare) {
    const struct {
        const char* text;
        bool quote;
    } cases[] = {
        {"", false},      {"abcXYZ019", false}, {"a-b.c/d@e^f_g+h", false},
        {"a b", true},    {"a=b", true},        {"a:b", true},
        {"a\"b", true},   {"中文", true},       {"<nil>", true},
        {"a,b", true},    {"\t", true},         {"é", true},
        {"1e+06", false}, {"-0.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NeedsQuoting(c.text), c.quote);
    }
}

// The largest uint64_t would change if it went through int64_t or double. Object keys come out
// sorted, at the top level as well: b is given before a, and a is printed first.
TEST(ValueTextTest, GoDefaultForms) {
    const struct {
        util::json::Value value;
        const char* want;
    } cases[] = {
        {"text", "text"},
        {"", ""},
        {42, "42"},
        {-7, "-7"},
        {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
        {2.0, "2"},
        {1e6, "1e+06"},
        {true, "true"},
        {nullptr, "<nil>"},
        {util::json::Value::parse(R"([1,"a b",[],null])"), "[1 a b [] <nil>]"},
        {util::json::Value::parse(R"({"b":{"c":false},"a":1.5})"), "map[a:1.5 b:map[c:false]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(ValueText(c.value), c.want);
    }
}

// Fractions of a second are floored, not cut towards zero: one millisecond before the epoch prints
// as 23:59:59 of the day before.
TEST(FormatTimeTest, LocalTimeWithOffset) {
    using namespace std::chrono;
    const auto t = testing::FixedTime();
    const struct {
        const char* tz;
        system_clock::time_point tp;
        const char* want;
    } cases[] = {
        {"CST-8", t, "2021-12-14T11:50:00+08:00"},
        {"CST-8", t + milliseconds(999), "2021-12-14T11:50:00+08:00"},
        {"UTC0", t, "2021-12-14T03:50:00Z"},
        {"EST5", t, "2021-12-13T22:50:00-05:00"},
        {"IST-5:30", t, "2021-12-14T09:20:00+05:30"},
        {"NPT-5:45", t, "2021-12-14T09:35:00+05:45"},
        {"NST3:30", t, "2021-12-14T00:20:00-03:30"},
        {"UTC0", system_clock::time_point{} - milliseconds(1), "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        testing::ScopedTZ tz(c.tz);
        EXPECT_EQ(FormatTime(c.tp), c.want);
    }
}

}  // namespace
}  // namespace kestrune::logger
