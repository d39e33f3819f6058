/*
 * Tests writing values and records as JSON, parsing text into sorted or text-ordered values,
 * decoding into records, and copying one record into another by way of JSON. The sample records
 * are tied to the library by Fields specializations, whose Visit hands a visitor the name and
 * reference of each member, so one description serves both writing and reading. Error texts are
 * compared in full, which makes their wording part of the contract. The memory tests share one set
 * of generated texts and run them against budgets derived from the text size or from the measured
 * heap.
 */
#include "util/json.h"
#include "util/json_budget.h"

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::util::json {

namespace {

struct Inner {
    std::string Name;
    int64_t Count = 0;
};

// Holds one member of each kind the encoder treats differently. Members that are optional can tell
// absent from empty, which the plain ones cannot.
struct Outer {
    std::string Title;
    bool Flag = false;
    std::optional<std::vector<std::string>> Tags;
    std::map<std::string, std::string> Labels;
    int Level = 0;
    double Score = 0;
    Inner Child;
    std::optional<Inner> Extra;
    Value Any;
    std::optional<std::string> Note;
};

// Two members whose names differ only in letter case.
struct Twins {
    std::string Upper;
    std::string Lower;
};

// The members cover several widths, so a range error can be traced to the type of its target.
struct Numbers {
    int I = 0;
    int64_t I64 = 0;
    uint32_t U = 0;
    uint8_t U8 = 0;
    int8_t I8 = 0;
    float F = 0;
    double D = 0;
    std::vector<int> List;
    std::map<std::string, int> Map;
};

// Source of the copy tests. City and Pets have no counterpart in Badge and must be ignored there.
struct Person {
    std::string Name;
    int64_t Age = 0;
    std::string City;
    std::vector<std::string> Pets;
};

// Target of the copy tests. Its first name differs from Person's only in case, and Role and Active
// have no source, so they show whether a copy leaves unmatched members alone.
struct Badge {
    std::string NAME;
    int64_t age = 0;
    std::string Role = "keep";
    bool Active = false;
};

struct WithRaw {
    std::string Id;
    OrderedValue Payload;
};

}  // namespace

// A specialization must stand in a namespace that encloses the template, so these sit outside the
// unnamed namespace that holds the records, and are followed by a second unnamed one for the
// tests.
template <>
struct Fields<Inner> {
    static constexpr std::string_view kName = "Inner";
    // Used in messages where the record itself is the mismatched target, as in "of type
    // test.Inner". A record without this constant, such as Outer, is reported there by its kName.
    // The part before the field path comes from kName in both cases.
    static constexpr std::string_view kGoType = "test.Inner";
    // R can be deduced as a const record too, so the same function can serve a visitor that reads
    // members and one that fills them.
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("name", r.Name);
        // With kOmitEmpty a zero count vanishes from the output, while the unflagged name is
        // written even when empty.
        v("count", r.Count, kOmitEmpty);
    }
};

template <>
struct Fields<Outer> {
    static constexpr std::string_view kName = "Outer";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        // The order of these calls is the order of members in the output, so moving a line changes
        // the text that the encoding tests expect.
        v("title", r.Title);
        v("flag", r.Flag, kOmitEmpty);
        v("tags", r.Tags, kOmitEmpty);
        v("labels", r.Labels, kOmitEmpty);
        v("level", r.Level, kOmitEmpty);
        v("score", r.Score, kOmitEmpty);
        // The flag has no effect here: a plain record does not count as empty, so a default Child
        // is still written as {"name":""}.
        v("child", r.Child, kOmitEmpty);
        v("extra", r.Extra, kOmitEmpty);
        v("any", r.Any, kOmitEmpty);
        v("note", r.Note, kOmitEmpty);
    }
};

template <>
struct Fields<Twins> {
    static constexpr std::string_view kName = "Twins";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        // Order decides ties: a name that matches neither member exactly, such as "NAME", goes to
        // the one visited first, which is Upper.
        v("Name", r.Upper);
        v("name", r.Lower);
    }
};

template <>
struct Fields<Numbers> {
    static constexpr std::string_view kName = "Numbers";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("i", r.I);
        v("i64", r.I64);
        // In error texts this 32-bit member is called uint, not uint32.
        v("u", r.U);
        v("u8", r.U8);
        v("i8", r.I8);
        v("f", r.F);
        v("d", r.D);
        v("list", r.List);
        v("map", r.Map);
    }
};

template <>
struct Fields<Person> {
    static constexpr std::string_view kName = "Person";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("name", r.Name);
        v("age", r.Age);
        v("city", r.City);
        v("pets", r.Pets);
    }
};

template <>
struct Fields<Badge> {
    static constexpr std::string_view kName = "Badge";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        // Differs from Person's "name" in case only, so a copy depends on the case-insensitive
        // match.
        v("NAME", r.NAME);
        v("age", r.age);
        v("role", r.Role);
        v("active", r.Active);
    }
};

template <>
struct Fields<WithRaw> {
    static constexpr std::string_view kName = "WithRaw";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("id", r.Id);
        v("payload", r.Payload);
    }
};

namespace {

// A failure is recorded without stopping the test, and the empty string returned then makes the
// caller's comparison fail as well.
std::string marshalOk(const Value& v) {
    auto out = Marshal(v);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Text());
    return out ? *out : "";
}

std::string quoteText(std::string_view s) {
    std::string out;
    AppendQuoted(out, s);
    return out;
}

// A long string takes the pre-sized path; escapes beyond its slack still come out whole, and
// appending to text already written keeps that text.
TEST(JsonMarshalTest, LongStringsAndAppendedValues) {
    const std::string escaped(size_t{3} << 20, '<');
    std::string want = "\"";
    for (size_t i = 0; i < escaped.size(); ++i) {
        want += "\\u003c";
    }
    want += "\"";
    EXPECT_EQ(quoteText(escaped), want);

    Value v = Value::object();
    v["s"] = std::string(size_t{2} << 20, 'x');
    v["n"] = 1;
    // The opening bracket is there before the call, so the final comparison fails if MarshalAppend
    // clears or overwrites its target.
    std::string out = "[";
    ASSERT_TRUE(MarshalAppend(out, v).has_value());
    out += "]";
    EXPECT_EQ(out, "[" + marshalOk(v) + "]");
}

TEST(JsonMarshalTest, MapKeysComeOutSorted) {
    // Keys sort by byte, not alphabetically: "B" is 0x42 and comes before "a", which is 0x61.
    Value v = Value::object();
    v["b"] = 1;
    v["a"] = 2;
    v["B"] = 3;
    EXPECT_EQ(marshalOk(v), R"({"B":3,"a":2,"b":1})");

    std::map<std::string, int> m{{"b", 1}, {"a", 2}};
    EXPECT_EQ(*Marshal(m), R"({"a":2,"b":1})");
}

TEST(JsonMarshalTest, StringEscapes) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"a&b", R"("a\u0026b")"},
        {"<script>", R"("\u003cscript\u003e")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("\x01\b\f\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x7f", "\"\x7f\""},
        {"中文/ok", "\"中文/ok\""},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
        {"a\xff"
         "b",
         R"("a\ufffdb")"},                                      // stray byte
        {"\xe4\xb8", R"("\ufffd\ufffd")"},                      // cut sequence
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // emoji
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(quoteText(c.in), c.want);
        // The same text has to come out whether it is quoted directly or written as a value.
        EXPECT_EQ(marshalOk(Value(c.in)), c.want);
    }
}

TEST(JsonMarshalTest, ObjectKeysAreEscapedToo) {
    Value v = Value::object();
    v["<k&>"] = "v";
    EXPECT_EQ(marshalOk(v), R"({"\u003ck\u0026\u003e":"v"})");
}

TEST(JsonMarshalTest, FloatFormat) {
    struct Case {
        double in;
        std::string want;
    };
    // Plain decimals are used from 1e-6 up to, but not including, 1e21, and exponents outside
    // that. The digits are the fewest that read back as the same double: 9007199254740993 is 2^53
    // + 1, which no double holds, so it prints as 9007199254740992. Zeros fill up the places after
    // the last needed digit, as in 12345678901234567000, and negative zero keeps its sign.
    const Case cases[] = {
        {1, "1"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {-2.5, "-2.5"},
        {0, "0"},
        {-0.0, "-0"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {1e-7, "1e-7"},
        {1e-6, "0.000001"},
        {1.5e-10, "1.5e-10"},
        {123456789.125, "123456789.125"},
        {1.234567e+06, "1234567"},
        {12345678901234567890.0, "12345678901234567000"},
        {1.5e+22, "1.5e+22"},
        {-1e+300, "-1e+300"},
        {9007199254740993.0, "9007199254740992"},
        {123.456, "123.456"},
        {-0.000123, "-0.000123"},
        {0.000001234, "0.000001234"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(FormatFloat(c.in), c.want);
        EXPECT_EQ(marshalOk(Value(c.in)), c.want);
    }
}

// The variables document writes at least two exponent digits; everything else is the same.
TEST(JsonMarshalTest, TwoDigitExponents) {
    // Only one-digit exponents change: 1e-7 becomes 1e-07, whereas e-10 and e+300 are wide enough
    // already. The limits for switching to an exponent stay the same.
    const std::pair<double, std::string> cases[] = {
        {1e-7, "1e-07"},     {-1.5e-10, "-1.5e-10"},
        {1e21, "1e+21"},     {1.5e+300, "1.5e+300"},
        {5e-324, "5e-324"},  {1e-6, "0.000001"},
        {0.5, "0.5"},        {1e20, "100000000000000000000"},
        {2.5e-9, "2.5e-09"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(FormatFloat(in, ExponentDigits::kAtLeastTwo), want);
        // Wrapping the number in an array shows that the option reaches numbers inside containers,
        // not just a top-level one.
        auto text = Marshal(Value::array({in}), ExponentDigits::kAtLeastTwo);
        ASSERT_TRUE(text) << text.error().Text();
        EXPECT_EQ(*text, "[" + want + "]");
    }
    auto nan =
        Marshal(Value(std::numeric_limits<double>::quiet_NaN()), ExponentDigits::kAtLeastTwo);
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().Text(), "json: unsupported value: NaN");
}

TEST(JsonMarshalTest, IntegersStayExact) {
    // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit a
    // signed 64-bit literal. Both extremes would lose digits if they passed through a double.
    Value v = Value::array({int64_t{-9223372036854775807 - 1}, uint64_t{18446744073709551615U}, 0});
    EXPECT_EQ(marshalOk(v), "[-9223372036854775808,18446744073709551615,0]");
}

TEST(JsonMarshalTest, NonFiniteFloatsFail) {
    const std::pair<double, std::string> cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
    };
    for (const auto& [in, want] : cases) {
        // The bad number sits two levels down, and the error still names just the value, without a
        // path to it.
        Value v = Value::object();
        v["x"] = Value::array({1, in});
        auto out = Marshal(v);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().Text(), want);
    }
}

TEST(JsonMarshalTest, RawFragmentIsValidatedAndCompacted) {
    OrderedValue v = OrderedValue::object();
    v["z"] = Raw(" { \"b\" : [ 1 , 2.50 ], \"a\" : \"<x> \\u0041\" } ");
    v["a"] = Raw("");
    auto out = Marshal(v);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, R"({"z":{"b":[1,2.50],"a":"\u003cx\u003e \u0041"},"a":null})");

    // A broken fragment makes the whole call fail, and the syntax error is carried behind a fixed
    // prefix.
    const std::pair<std::string, std::string> bad[] = {
        {"{\"a\" 1}",
         "json: error calling MarshalJSON for type json.RawMessage: invalid character '1' after "
         "object key"},
        {"[1,",
         "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input"},
        {"1 2",
         "json: error calling MarshalJSON for type json.RawMessage: invalid character '2' after "
         "top-level value"},
    };
    for (const auto& [raw, want] : bad) {
        SCOPED_TRACE(raw);
        WithRaw rec{"x", Raw(raw)};
        auto failed = Marshal(rec);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().Text(), want);
    }
}

TEST(JsonMarshalTest, RawInsideRecordKeepsItsText) {
    WithRaw rec{"r1", Raw("[true,\n null]")};
    EXPECT_EQ(*Marshal(rec), R"({"id":"r1","payload":[true,null]})");
}

TEST(JsonMarshalTest, IndentLayout) {
    OrderedValue v = OrderedValue::object();
    v["name"] = "x";
    v["list"] = OrderedValue::array({1, OrderedValue::object(), OrderedValue::array()});
    v["obj"] = OrderedValue::object();
    v["obj"]["k"] = "a,b:{c}";
    // The prefix starts every line but the first, so the text can be placed after something
    // already on that line. Empty containers stay on one line, and the comma, colon and braces
    // inside the string must not be taken for layout.
    auto out = MarshalIndent(v, ">", "  ");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out,
              "{\n"
              ">  \"name\": \"x\",\n"
              ">  \"list\": [\n"
              ">    1,\n"
              ">    {},\n"
              ">    []\n"
              ">  ],\n"
              ">  \"obj\": {\n"
              ">    \"k\": \"a,b:{c}\"\n"
              ">  }\n"
              ">}");
    EXPECT_EQ(*MarshalIndent(Value::object(), "", " "), "{}");
    EXPECT_EQ(*MarshalIndent(Value("s"), "  ", " "), "\"s\"");
}

TEST(JsonMarshalTest, IndentRecordWithOneBlank) {
    Outer rec;
    rec.Title = "t";
    rec.Tags = std::vector<std::string>{"a"};
    auto out = MarshalIndent(rec, "", " ");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out,
              "{\n \"title\": \"t\",\n \"tags\": [\n  \"a\"\n ],\n \"child\": {\n  \"name\": "
              "\"\"\n }\n}");
}

TEST(JsonRecordTest, EncodeKeepsDeclarationOrderAndOmitsEmpty) {
    Outer rec;
    // The two members left are title, which has no omit flag, and child, which is a record and so
    // not empty.
    EXPECT_EQ(*Marshal(rec), R"({"title":"","child":{"name":""}})");

    rec.Title = "<T>";
    rec.Flag = true;
    rec.Tags = std::vector<std::string>{"z", "a"};
    rec.Labels = {{"b", "2"}, {"a", "1"}};
    rec.Level = -3;
    rec.Score = 0.25;
    rec.Child = {"kid", 2};
    // An optional that holds a default record is written, since only a missing value counts as
    // empty. Its zero count is still dropped, which leaves {"name":""}.
    rec.Extra = Inner{};
    rec.Any = Value::object();
    rec.Any["y"] = nullptr;
    rec.Note = "";
    EXPECT_EQ(*Marshal(rec),
              R"({"title":"\u003cT\u003e","flag":true,"tags":["z","a"],"labels":{"a":"1","b":"2"},)"
              R"("level":-3,"score":0.25,"child":{"name":"kid","count":2},"extra":{"name":""},)"
              R"("any":{"y":null},"note":""})");
}

TEST(JsonRecordTest, EmptyValueFollowsGoRules) {
    // An optional list is empty both without a value and with no elements. An optional string or
    // number is empty only without a value, so a set "" or 0 is kept.
    EXPECT_TRUE(IsEmptyValue(std::optional<std::vector<int>>()));
    EXPECT_TRUE(IsEmptyValue(std::optional<std::vector<int>>(std::vector<int>{})));
    EXPECT_FALSE(IsEmptyValue(std::optional<std::vector<int>>(std::vector<int>{0})));
    EXPECT_FALSE(IsEmptyValue(std::optional<std::string>("")));
    EXPECT_FALSE(IsEmptyValue(std::optional<int>(0)));
    EXPECT_TRUE(IsEmptyValue(0.0));
    EXPECT_TRUE(IsEmptyValue(uint16_t{0}));
    EXPECT_TRUE(IsEmptyValue(Value()));
    // An object without members is not empty, unlike a null value, so a record's untyped member
    // set to {} gets written.
    EXPECT_FALSE(IsEmptyValue(Value::object()));
    EXPECT_TRUE(IsEmptyValue(std::map<std::string, int>()));
    EXPECT_FALSE(IsEmptyValue(Inner{}));
}

TEST(JsonRecordTest, EncodeScalarsAndContainers) {
    EXPECT_EQ(*Marshal(std::optional<int>()), "null");
    EXPECT_EQ(*Marshal(std::optional<std::vector<int>>()), "null");
    EXPECT_EQ(*Marshal(std::vector<int>{}), "[]");
    EXPECT_EQ(*Marshal(std::vector<bool>{true, false}), "[true,false]");
    // The float is printed with the digits a float needs. Widened to double first, it would come
    // out as 0.10000000149011612.
    EXPECT_EQ(*Marshal(0.1F), "0.1");
    EXPECT_EQ(*Marshal(uint64_t{18446744073709551615U}), "18446744073709551615");
    EXPECT_EQ(*Marshal(int8_t{-5}), "-5");
    EXPECT_EQ(*Marshal(std::string("x")), "\"x\"");
    EXPECT_EQ(marshalOk(Value::binary({1, 2, 3, 4})), "\"AQIDBA==\"");
    // Binary becomes padded base64 in the standard alphabet. The bytes fb ff split into the
    // six-bit groups 62, 63 and 60, which are +, / and 8, and one = fills the block; the URL-safe
    // alphabet would give - and _ instead.
    EXPECT_EQ(marshalOk(Value::binary({0xfb, 0xff})), "\"+/8=\"");
    EXPECT_EQ(*Marshal(std::map<std::string, std::vector<Inner>>{{"k", {{"n", 1}}}}),
              R"({"k":[{"name":"n","count":1}]})");
}

TEST(JsonParseTest, SyntaxErrorMessages) {
    struct Case {
        std::string in;
        std::string want;
    };
    // Text that stops too early gets one common message; otherwise the first character that cannot
    // follow is named together with what was being read. In "01" the zero is already a whole
    // number, so the 1 counts as trailing text. A byte above 7f is shown as the code point of the
    // same value, not decoded as UTF-8: e4 appears as ä.
    const Case cases[] = {
        {"", "unexpected end of JSON input"},
        {"   ", "unexpected end of JSON input"},
        {"abc", "invalid character 'a' looking for beginning of value"},
        {"{\"a\" 1}", "invalid character '1' after object key"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"{\"a\":1}x", "invalid character 'x' after top-level value"},
        {"{\"a\":1} x y", "invalid character 'x' after top-level value"},
        {"tru", "unexpected end of JSON input"},
        {"trux", "invalid character 'x' in literal true (expecting 'e')"},
        {"fx", "invalid character 'x' in literal false (expecting 'a')"},
        {"nul", "unexpected end of JSON input"},
        {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
        {"{", "unexpected end of JSON input"},
        {"{\"a\":", "unexpected end of JSON input"},
        {"[1,2", "unexpected end of JSON input"},
        {"\"abc", "unexpected end of JSON input"},
        {"{1:2}", "invalid character '1' looking for beginning of object key string"},
        {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
        {"[1 2]", "invalid character '2' after array element"},
        {"[1}", "invalid character '}' after array element"},
        {"{\"X\": \"foo\", \"Y\"}", "invalid character '}' after object key"},
        {"\"a\tb\"", "invalid character '\\t' in string literal"},
        {"\"a\x01\"", "invalid character '\\x01' in string literal"},
        {"\"\\x\"", "invalid character 'x' in string escape code"},
        {"\"\\'\"", "invalid character '\\'' in string escape code"},
        {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
        {"-", "unexpected end of JSON input"},
        {"-a", "invalid character 'a' in numeric literal"},
        {"01", "invalid character '1' after top-level value"},
        {"1.", "unexpected end of JSON input"},
        {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
        {"1e", "unexpected end of JSON input"},
        {"1e+x", "invalid character 'x' in exponent of numeric literal"},
        {"{\"F3\": -}", "invalid character '}' in numeric literal"},
        {"\x01 42", "invalid character '\\x01' looking for beginning of value"},
        {" 42 \x01", "invalid character '\\x01' after top-level value"},
        {"'a'", "invalid character '\\'' looking for beginning of value"},
        {"\\", "invalid character '\\\\' looking for beginning of value"},
        {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
        {"\xe4\xb8\xad", "invalid character 'ä' looking for beginning of value"},
        {"\x80", "invalid character '\\u0080' looking for beginning of value"},
        {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
        {"[\n", "unexpected end of JSON input"},
        {"NaN", "invalid character 'N' looking for beginning of value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto parsed = Parse(c.in);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().Text(), c.want);
        // Both parsers have to report the same error, whichever kind of value they build.
        auto ordered = ParseOrdered(c.in);
        ASSERT_FALSE(ordered.has_value());
        EXPECT_EQ(ordered.error().Text(), c.want);
    }
}

TEST(JsonParseTest, NumbersBecomeDoubles) {
    // Whole numbers become doubles too, so 7 is not stored as an integer and the large one is
    // rounded to what a double holds. A number too small for a double, such as 1e-400, quietly
    // becomes 0.
    auto v = Parse(R"({"big":12345678901234567890,"i":7,"neg":-0.5,"e":1E2,"tiny":1e-400})");
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    for (const auto& [key, member] : v->items()) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(member.is_number_float());
    }
    EXPECT_EQ((*v)["big"].get<double>(), 1.2345678901234567e+19);
    EXPECT_EQ(marshalOk(*v), R"({"big":12345678901234567000,"e":100,"i":7,"neg":-0.5,"tiny":0})");
}

TEST(JsonParseTest, NumberBeyondDoubleRangeFails) {
    // Too large is an error, unlike too small: 1e400 is beyond the largest double, about 1.8e308.
    // The message repeats the number as it was written.
    auto v = Parse("[1, 1e400]");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(),
              "json: cannot unmarshal number 1e400 into Go value of type float64");
}

TEST(JsonParseTest, StringsAreUnquotedLikeTheDecoder) {
    struct Case {
        std::string in;
        std::string want;
    };
    // The escapes d83d and de00 join into the one character U+1F600. Half a pair on its own
    // becomes U+FFFD, and the escape after it is still read by itself, so the A in the last
    // surrogate row survives.
    const Case cases[] = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u4e2d\u6587")", "中文"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\ud83d")", "\xef\xbf\xbd"},
        {R"("\ude00x")", "\xef\xbf\xbdx"},
        {R"("\ud83d\u0041")",
         "\xef\xbf\xbd"
         "A"},
        {"\"\xff\xe4\xb8\xad\"", "\xef\xbf\xbd中"},  // invalid bytes (e.g. GBK text) replaced
        {"\"\xc4\xe3\"", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto v = Parse(c.in);
        ASSERT_TRUE(v.has_value()) << v.error().Text();
        EXPECT_EQ(v->get<std::string>(), c.want);
    }
}

// Texts of the shapes that build far more than their size, and one that does not.
struct Shape {
    const char* name;
    std::string text;
    bool fits_four_times;  // builds at most 4 times its text's size
};

// The list takes two bytes of text per element and the nesting two per level, so a budget of four
// times the text leaves eight bytes for each, too little for a value. The escaped string goes the
// other way: 600004 bytes of text shrink to 100000 characters. The 5000 levels stay below the
// parser's depth limit, so only memory can make that shape fail.
std::vector<Shape> decodeShapes() {
    std::string ones = "[";
    std::string deep;
    std::string members = "{";
    for (int i = 0; i < 100000; ++i) {
        ones += i == 0 ? "1" : ",1";
        members += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
    }
    ones += "]";
    members += "}";
    deep = std::string(5000, '[') + std::string(5000, ']');
    std::string escaped;
    for (int i = 0; i < 100000; ++i) {
        escaped += "\\u0041";
    }
    return {
        {"list of small numbers", ones, false},
        {"deep nesting", deep, false},
        {"many tiny members", members, false},
        {"escaped string", "[\"" + escaped + "\"]", true},
        {"long strings",
         R"({"a":")" + std::string(1 << 20, 'x') + R"(","b":[")" + std::string(1 << 20, 'y') +
             R"("]})",
         true},
    };
}

TEST(JsonParseTest, DecodingIsBoundedByWhatItBuilds) {
    for (const auto& shape : decodeShapes()) {
        SCOPED_TRACE(shape.name);
        const size_t budget = 4 * shape.text.size();
        auto v = Parse(shape.text, budget);
        auto ordered = ParseOrdered(shape.text, budget);
        EXPECT_EQ(v.has_value(), shape.fits_four_times);
        EXPECT_EQ(ordered.has_value(), shape.fits_four_times);
        if (!v) {
            EXPECT_EQ(v.error().Text(), "json: decoding takes more than " + std::to_string(budget) +
                                            " bytes of memory (" +
                                            std::to_string(shape.text.size()) + " bytes of text)");
            // The typed error lets a caller tell a budget failure from a syntax error without
            // comparing texts. The check must stop the test when it is null, as the next line
            // reads through the pointer.
            ASSERT_NE(v.error().As<TooLarge>(), nullptr);
            EXPECT_EQ(v.error().As<TooLarge>()->budget, budget);
        }
        // The default budget: twice the text and 16 MiB more, which these all fit in.
        EXPECT_EQ(DecodeBudget(shape.text.size()), 2 * shape.text.size() + (size_t{16} << 20));
        EXPECT_TRUE(Parse(shape.text).has_value());
    }
    EXPECT_TRUE(Parse(R"({"a":[1,2,{"b":null}]})", 1024).has_value());
}

// An object of many members keeps text order, the first place and last value of a repeated
// name, and decodes in linear time.
TEST(JsonParseTest, ManyMembersKeepTheirOrderInLinearTime) {
    std::string text = R"({"b":1,"a":2)";
    for (int i = 0; i < 200000; ++i) {
        text += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    }
    text += R"(,"b":3,"m7":-7})";
    const auto started = std::chrono::steady_clock::now();
    // The largest possible budget takes the memory limit out of play, so only order and time are
    // tested.
    auto v = ParseOrdered(text, std::numeric_limits<size_t>::max());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    // The bound is loose enough for a slow machine, yet a scan of all earlier members for each new
    // one would need about 2 * 10^10 comparisons.
    EXPECT_LT(took, std::chrono::seconds(5));
    // These are b, a and the 200000 numbered members; the second "b" and the second "m7" replace
    // values and add nothing.
    ASSERT_EQ(v->size(), 200002U);
    auto it = v->begin();
    EXPECT_EQ(it.key(), "b");
    EXPECT_EQ(it.value(), 3.0);
    ++it;
    EXPECT_EQ(it.key(), "a");
    ++it;
    EXPECT_EQ(it.key(), "m0");
    EXPECT_EQ((*v)["m7"], -7.0);
    EXPECT_EQ((*v)["m199999"], 199999.0);
}

// The count never falls short of the heap the values take, nor runs far above it.
TEST(JsonParseTest, DecodingCountsWhatTheHeapHolds) {
#if defined(__SANITIZE_ADDRESS__)
    // The C library's heap statistics are what this reads; AddressSanitizer's allocator keeps none.
    GTEST_SKIP() << "heap statistics are not kept under AddressSanitizer";
#endif
    for (const auto& shape : decodeShapes()) {
        SCOPED_TRACE(shape.name);
        // Blocks from the heap and those mapped apart (large ones).
        auto in_use = [] {
            const auto info = mallinfo2();
            return info.uordblks + info.hblkhd;
        };
        // Declared outside the block so that the measured value is freed before the parses below
        // run.
        size_t held = 0;
        {
            const size_t before = in_use();
            auto v = Parse(shape.text, std::numeric_limits<size_t>::max());
            ASSERT_TRUE(v.has_value());
            // Taken while v is still alive, so the difference is what the finished value keeps and
            // not what parsing used in passing.
            held = in_use() - before;
        }
        // These two calls bracket the count: one byte less than the heap really holds has to be
        // refused, and three times as much has to be enough.
        EXPECT_FALSE(Parse(shape.text, held - 1).has_value()) << "held " << held;
        EXPECT_TRUE(Parse(shape.text, 3 * held).has_value()) << "held " << held;
    }
}

TEST(JsonParseTest, BuildsNestedValues) {
    auto v =
        Parse(R"( { "b" : [ true , false , null , { } , [ ] , "s" ] , "a" : { "k" : "v" } } )");
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(marshalOk(*v), R"({"a":{"k":"v"},"b":[true,false,null,{},[],"s"]})");

    // The last value of a repeated name wins.
    auto dup = Parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(dup.has_value());
    EXPECT_EQ(marshalOk(*dup), R"({"a":2})");

    auto ordered = ParseOrdered(R"({"b":1,"a":{"z":1,"y":2}})");
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(*Marshal(*ordered), R"({"b":1,"a":{"z":1,"y":2}})");
}

TEST(JsonParseTest, NestingLimit) {
    // Exactly 10000 levels are accepted, and one more fails at the opening bracket that goes too
    // deep.
    std::string ok = std::string(10000, '[') + std::string(10000, ']');
    auto deep = Parse(ok);
    ASSERT_TRUE(deep.has_value());
    std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
    auto failed = Parse(too_deep);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), "invalid character '[' exceeded max depth");
}

TEST(JsonDecodeTest, MatchesMembersIgnoringCase) {
    Outer rec;
    // Names match in any case at both levels, and a member the record does not know is skipped
    // with everything inside it.
    auto ok = Unmarshal(
        R"({"TITLE":"t","Flag":true,"tAgS":["x"],"labels":{"k":"v"},"unknown":[1,{"a":2}],)"
        R"("child":{"NAME":"kid","Count":3},"extra":{"name":"e"},"any":{"n":1,"s":[2]},"note":"n"})",
        rec);
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_EQ(rec.Title, "t");
    EXPECT_TRUE(rec.Flag);
    EXPECT_EQ(rec.Tags, std::vector<std::string>{"x"});
    EXPECT_EQ(rec.Labels, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(rec.Child.Name, "kid");
    EXPECT_EQ(rec.Child.Count, 3);
    ASSERT_TRUE(rec.Extra.has_value());
    EXPECT_EQ(rec.Extra->Name, "e");
    EXPECT_EQ(*Marshal(rec.Any), R"({"n":1,"s":[2]})");
    EXPECT_TRUE(rec.Any["n"].is_number_float());
    EXPECT_EQ(rec.Note, "n");
}

TEST(JsonDecodeTest, ExactNamePreferredOverCaseFold) {
    // An exact name wins wherever it stands in the text, so the first two rows give the same
    // result. With "nAme" and "name" together, the first has no exact match and goes to Upper, and
    // the second goes to Lower.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {R"({"name":"l","Name":"u"})", "u", "l"},
        {R"({"Name":"u","name":"l"})", "u", "l"},
        {R"({"NAME":"x"})", "x", ""},  // folds to the first member
        {R"({"nAme":"x","name":"l"})", "x", "l"},
    };
    for (const auto& [in, upper, lower] : cases) {
        SCOPED_TRACE(in);
        Twins t;
        ASSERT_TRUE(Unmarshal(in, t).has_value());
        EXPECT_EQ(t.Upper, upper);
        EXPECT_EQ(t.Lower, lower);
    }
}

TEST(JsonDecodeTest, MembersApplyInTextOrder) {
    Inner in;
    // Both names lead to the same member, exactly and by case, and the later one overwrites the
    // earlier.
    ASSERT_TRUE(Unmarshal(R"({"name":"first","NAME":"second"})", in).has_value());
    EXPECT_EQ(in.Name, "second");
}

TEST(JsonDecodeTest, TypeMismatchMessages) {
    struct Case {
        std::string in;
        std::string want;
    };
    // The message names the innermost record but gives the path from the top, as in
    // Inner.child.count. A bad element is reported under its list or map with the element's type,
    // so [1] in tags says string and not []string. A number of the right kind that does not fit is
    // quoted, as in "number 1.5"; a wrong kind is only named.
    const Case cases[] = {
        {R"({"title":1})",
         "json: cannot unmarshal number into Go struct field Outer.title of type string"},
        {R"({"flag":"yes"})",
         "json: cannot unmarshal string into Go struct field Outer.flag of type bool"},
        {R"({"tags":"a"})",
         "json: cannot unmarshal string into Go struct field Outer.tags of type []string"},
        {R"({"tags":[1]})",
         "json: cannot unmarshal number into Go struct field Outer.tags of type string"},
        {R"({"labels":[]})",
         "json: cannot unmarshal array into Go struct field Outer.labels of type "
         "map[string]string"},
        {R"({"labels":{"a":true}})",
         "json: cannot unmarshal bool into Go struct field Outer.labels of type string"},
        {R"({"level":1.5})",
         "json: cannot unmarshal number 1.5 into Go struct field Outer.level of type int"},
        {R"({"level":"1"})",
         "json: cannot unmarshal string into Go struct field Outer.level of type int"},
        {R"({"score":{}})",
         "json: cannot unmarshal object into Go struct field Outer.score of type float64"},
        {R"({"child":[]})",
         "json: cannot unmarshal array into Go struct field Outer.child of type test.Inner"},
        {R"({"child":{"count":"3"}})",
         "json: cannot unmarshal string into Go struct field Inner.child.count of type int64"},
        {R"({"extra":{"name":false}})",
         "json: cannot unmarshal bool into Go struct field Inner.extra.name of type string"},
        {R"({"note":2})",
         "json: cannot unmarshal number into Go struct field Outer.note of type string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Outer rec;
        auto ok = Unmarshal(c.in, rec);
        ASSERT_FALSE(ok.has_value());
        EXPECT_EQ(ok.error().Text(), c.want);
    }
}

TEST(JsonDecodeTest, TopLevelMismatch) {
    Outer rec;
    // At the top level there is no field to name, so the message speaks of a Go value. The same
    // holds for an element of a top-level map.
    auto ok = Unmarshal("[1]", rec);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().Text(), "json: cannot unmarshal array into Go value of type Outer");

    std::vector<std::string> list;
    ok = Unmarshal(R"({"a":1})", list);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().Text(), "json: cannot unmarshal object into Go value of type []string");

    std::map<std::string, int> m;
    ok = Unmarshal(R"({"a":"x"})", m);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().Text(), "json: cannot unmarshal string into Go value of type int");

    Value any;
    ASSERT_TRUE(Unmarshal("[1,\"a\"]", any).has_value());
    EXPECT_EQ(marshalOk(any), "[1,\"a\"]");
}

TEST(JsonDecodeTest, FirstMismatchReportedAfterTheRestIsFilled) {
    Outer rec;
    // A mismatch does not stop decoding: the members after it are still filled, the failing ones
    // keep their old values, and of the two errors the first is returned. After a failure the
    // record may therefore be partly changed.
    auto ok = Unmarshal(R"({"title":true,"level":"x","note":"kept","child":{"name":"c"}})", rec);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().Text(),
              "json: cannot unmarshal bool into Go struct field Outer.title of type string");
    EXPECT_EQ(rec.Note, "kept");
    EXPECT_EQ(rec.Child.Name, "c");
    EXPECT_EQ(rec.Level, 0);
}

TEST(JsonDecodeTest, NumberRanges) {
    struct Case {
        std::string in;
        std::string want;  // empty: accepted
    };
    // The accepted row sits on the limits of the narrower types, and the rows after it go just
    // past them. For i64 it uses -2^53, which a double holds exactly. The message prints the
    // number from its value, not its text: 1e30 comes back as 1e+30. For the float, 1e39 is above
    // the maximum of about 3.4e38.
    const Case cases[] = {
        {R"({"i":2147483647,"i64":-9007199254740992,"u":4294967295,"u8":255,"i8":-128})", ""},
        {R"({"i":2147483648})",
         "json: cannot unmarshal number 2147483648 into Go struct field Numbers.i of type int"},
        {R"({"u":-1})",
         "json: cannot unmarshal number -1 into Go struct field Numbers.u of type uint"},
        {R"({"u8":256})",
         "json: cannot unmarshal number 256 into Go struct field Numbers.u8 of type uint8"},
        {R"({"i8":-129})",
         "json: cannot unmarshal number -129 into Go struct field Numbers.i8 of type int8"},
        {R"({"i64":1e30})",
         "json: cannot unmarshal number 1e+30 into Go struct field Numbers.i64 of type int64"},
        {R"({"f":1e39})",
         "json: cannot unmarshal number 1e+39 into Go struct field Numbers.f of type float32"},
        {R"({"list":[1,2.5]})",
         "json: cannot unmarshal number 2.5 into Go struct field Numbers.list of type int"},
        {R"({"map":{"a":"b"}})",
         "json: cannot unmarshal string into Go struct field Numbers.map of type int"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Numbers n;
        auto ok = Unmarshal(c.in, n);
        // Only the first row is accepted, so its expected values can be written out here.
        if (c.want.empty()) {
            ASSERT_TRUE(ok.has_value()) << ok.error().Text();
            EXPECT_EQ(n.I, 2147483647);
            EXPECT_EQ(n.I64, -9007199254740992);
            EXPECT_EQ(n.U, 4294967295U);
            EXPECT_EQ(n.U8, 255);
            EXPECT_EQ(n.I8, -128);
        } else {
            ASSERT_FALSE(ok.has_value());
            EXPECT_EQ(ok.error().Text(), c.want);
        }
    }
}

TEST(JsonDecodeTest, IntegersFromIntegerValuesAreExact) {
    Value v = Value::object();
    // This is 2^53 + 1, which a double would round to 9007199254740992, so decoding has to take
    // the stored integer directly.
    v["i64"] = int64_t{9007199254740993};
    Numbers n;
    ASSERT_TRUE(Decode(v, n).has_value());
    EXPECT_EQ(n.I64, 9007199254740993);
}

TEST(JsonDecodeTest, NullHandling) {
    // Every member named in the text starts with a value, which shows what null does to it: plain
    // scalars and records keep theirs, optionals and maps are emptied, and the untyped member
    // becomes null.
    Outer rec;
    rec.Title = "t";
    rec.Level = 4;
    rec.Tags = std::vector<std::string>{"x"};
    rec.Labels = {{"a", "b"}};
    rec.Extra = Inner{"e", 1};
    rec.Any = 5;
    rec.Child.Name = "c";
    auto ok = Unmarshal(
        R"({"title":null,"level":null,"tags":null,"labels":null,"extra":null,"any":null,"child":null})",
        rec);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(rec.Title, "t");
    EXPECT_EQ(rec.Level, 4);
    EXPECT_EQ(rec.Child.Name, "c");
    EXPECT_FALSE(rec.Tags.has_value());
    EXPECT_TRUE(rec.Labels.empty());
    EXPECT_FALSE(rec.Extra.has_value());
    EXPECT_TRUE(rec.Any.is_null());
}

TEST(JsonDecodeTest, ListsAndMapsMergeLikeTheDecoder) {
    // The list shrinks to the length of the text but reuses its elements, so the count of 1
    // survives under the new name.
    std::vector<Inner> list{{"a", 1}, {"b", 2}, {"c", 3}};
    ASSERT_TRUE(Unmarshal(R"([{"name":"x"}])", list).has_value());
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].Name, "x");
    EXPECT_EQ(list[0].Count, 1);  // decoded into the existing element

    // Maps behave differently: a key missing from the text keeps its entry, and a key in the text
    // starts from a fresh element, which resets the count from 2 to 0.
    std::map<std::string, Inner> m{{"keep", {"k", 1}}, {"over", {"o", 2}}};
    ASSERT_TRUE(Unmarshal(R"({"over":{"name":"n"}})", m).has_value());
    EXPECT_EQ(m["keep"].Name, "k");
    EXPECT_EQ(m["over"].Name, "n");
    EXPECT_EQ(m["over"].Count, 0);  // a fresh element

    // This list is packed and offers no plain reference to an element, so it cannot be filled in
    // place like the others. It also grows here, from one to three.
    std::vector<bool> flags{false};
    ASSERT_TRUE(Unmarshal("[true,false,true]", flags).has_value());
    EXPECT_EQ(flags, (std::vector<bool>{true, false, true}));
}

TEST(JsonCopyTest, CopiesMatchingMembersIgnoringCase) {
    Person src{"Ann", 42, "Oslo", {"cat"}};
    Badge dst;
    // Set to something other than its default, so that a copy which resets unmatched members would
    // show.
    dst.Active = true;
    auto ok = CopyByJson(&dst, &src);
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_EQ(dst.NAME, "Ann");
    EXPECT_EQ(dst.age, 42);
    EXPECT_EQ(dst.Role, "keep");
    EXPECT_TRUE(dst.Active);
}

TEST(JsonCopyTest, FromUntypedValue) {
    Value src = Value::object();
    src["URL"] = "http://x";
    src["name"] = "n";
    // A double is accepted for an integer member as long as it is whole. The "URL" member matches
    // nothing and is ignored.
    src["count"] = 2.0;
    Inner dst;
    ASSERT_TRUE(CopyByJson(&dst, &src).has_value());
    EXPECT_EQ(dst.Name, "n");
    EXPECT_EQ(dst.Count, 2);
}

TEST(JsonCopyTest, Errors) {
    Person person;
    Badge badge;
    // The types are spelled out because they cannot be deduced from nullptr. With both pointers
    // null, the target is the one reported.
    auto both = CopyByJson<Badge, Person>(nullptr, nullptr);
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().Text(), "dst cannot be nil");

    auto no_src = CopyByJson<Badge, Person>(&badge, nullptr);
    ASSERT_FALSE(no_src.has_value());
    EXPECT_EQ(no_src.error().Text(), "src cannot be nil");

    Value nan = Value::object();
    // NaN cannot be written as JSON, so the copy fails in its first half, and the prefix of the
    // message says which half it was.
    nan["age"] = std::nan("");
    auto bad_src = CopyByJson(&badge, &nan);
    ASSERT_FALSE(bad_src.has_value());
    EXPECT_EQ(bad_src.error().Text(), "unable to marshal src: json: unsupported value: NaN");

    Value wrong = Value::object();
    // The object keeps its keys sorted, so "age" fails before "name" is reached. The name is
    // copied all the same, which means a failed copy can leave the target partly changed.
    wrong["age"] = "old";
    wrong["name"] = "kept";
    auto bad_dst = CopyByJson(&person, &wrong);
    ASSERT_FALSE(bad_dst.has_value());
    EXPECT_EQ(bad_dst.error().Text(),
              "unable to unmarshal into dst: json: cannot unmarshal string into Go struct field "
              "Person.age of type int64");
    EXPECT_EQ(person.Name, "kept");
}

}  // namespace

}  // namespace kestrune::util::json
