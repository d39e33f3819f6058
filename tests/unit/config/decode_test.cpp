/*
 * Feeds small trees through DecodeTree into a local record and checks either the decoded member or
 * the exact error text. The Fields specializations tell the json layer which keys belong to which
 * members, and the two helpers parse, decode and hand back the record or the message for the case
 * tables. ParseInt is also tested directly, without a tree, and the last test repeats the idea on
 * the shared Config record.
 */
#include "config/decode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/records.h"
#include "util/json.h"

namespace kestrune::config {
namespace {

using util::json::Value;

// Gives the tests a second level, so that key paths such as Nested.Port show up in matching and in
// errors.
struct Inner {
    int64_t Port = 0;
};

// Holds one member for each kind of target the tables try. Small is narrower than Uint, so 70000
// fits one and overflows the other. List and Opt can be unset, which lets the tests tell a missing
// value from an empty list or a zero.
struct Sample {
    std::string Text;
    int64_t Int = 0;
    uint64_t Uint = 0;
    uint16_t Small = 0;
    bool Flag = false;
    StringList List;
    std::optional<int64_t> Opt;
    Inner Nested;
};

}  // namespace
}  // namespace kestrune::config

namespace kestrune::util::json {
// A specialization has to be declared in a namespace that encloses the primary template, which is
// why the config namespace is closed and opened again around these two. They must also come before
// the first DecodeTree call that would instantiate them.
template <>
struct Fields<config::Inner> {
    static constexpr std::string_view kName = "Inner";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Port", r.Port);
    }
};
template <>
struct Fields<config::Sample> {
    static constexpr std::string_view kName = "Sample";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        // R is deduced, so the same member list also accepts a const record. The strings are the
        // exact key spellings, and they are the names the error texts quote.
        v("Text", r.Text);
        v("Int", r.Int);
        v("Uint", r.Uint);
        v("Small", r.Small);
        v("Flag", r.Flag, kOmitEmpty);
        v("List", r.List);
        v("Opt", r.Opt);
        v("Nested", r.Nested);
    }
};
}  // namespace kestrune::util::json

namespace kestrune::config {
namespace {

Value tree(const char* json) {
    return Value::parse(json);
}

// Decodes a one-member tree into a fresh Sample.
Sample decodeOk(const char* json) {
    Sample s;
    auto done = DecodeTree(tree(json), s);
    // This has to be an EXPECT, because ASSERT returns without a value and will not compile in a
    // function returning Sample. After a failure the sample still goes back, so the caller's own
    // check runs on whatever it holds.
    EXPECT_TRUE(done.has_value()) << json << ": " << (done ? "" : done.error().Text());
    return s;
}

// Returns a marker text when decoding succeeds, so a case that should have failed shows up as a
// readable mismatch.
std::string decodeError(const char* json) {
    Sample s;
    auto done = DecodeTree(tree(json), s);
    return done ? std::string("<no error>") : done.error().Text();
}

TEST(DecodeTest, TextFieldConversions) {
    struct Case {
        const char* json;
        const char* want;
    };
    // Booleans turn into 1 and 0, and a whole double loses its fraction, so 3.0 gives 3. The value
    // 1e21 is written out in full digits instead of with an exponent, and null gives empty text.
    const Case cases[] = {
        {R"({"Text":"plain"})", "plain"},
        {R"({"Text":8080})", "8080"},
        {R"({"Text":-12})", "-12"},
        {R"({"Text":18446744073709551615})", "18446744073709551615"},
        {R"({"Text":3.0})", "3"},
        {R"({"Text":0.25})", "0.25"},
        {R"({"Text":1e21})", "1000000000000000000000"},
        {R"({"Text":true})", "1"},
        {R"({"Text":false})", "0"},
        {R"({"Text":null})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decodeOk(c.json).Text, c.want);
    }
}

TEST(DecodeTest, SignedFieldConversions) {
    struct Case {
        const char* json;
        int64_t want;
    };
    // Numbers are cut towards zero: 42.9 gives 42 and -42.9 gives -42. Text is read by its prefix,
    // so 0x1F is 31, both 017 and 0o17 are octal 15, and 0b101 is 5; single underscores may
    // separate digits. Empty text counts as 0. The last two rows sit at both ends of the 64-bit
    // range.
    const Case cases[] = {
        {R"({"Int":42})", 42},
        {R"({"Int":-42})", -42},
        {R"({"Int":42.9})", 42},
        {R"({"Int":-42.9})", -42},
        {R"({"Int":"42"})", 42},
        {R"({"Int":"-42"})", -42},
        {R"({"Int":"+7"})", 7},
        {R"({"Int":"0x1F"})", 31},
        {R"({"Int":"0X1f"})", 31},
        {R"({"Int":"017"})", 15},
        {R"({"Int":"0o17"})", 15},
        {R"({"Int":"0b101"})", 5},
        {R"({"Int":"1_000"})", 1000},
        {R"({"Int":"0"})", 0},
        {R"({"Int":""})", 0},
        {R"({"Int":true})", 1},
        {R"({"Int":false})", 0},
        {R"({"Int":"-9223372036854775808"})", INT64_MIN},
        {R"({"Int":"9223372036854775807"})", INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decodeOk(c.json).Int, c.want);
    }
}

TEST(DecodeTest, UnsignedFieldConversions) {
    struct Case {
        const char* json;
        uint64_t want_uint;
        uint16_t want_small;
    };
    // Small takes the same input forms as Uint but with a 16-bit limit. The value 65535.5 passes
    // because its whole part, 65535, still fits.
    const Case cases[] = {
        {R"({"Uint":7,"Small":7})", 7, 7},
        {R"({"Uint":"0x10","Small":"0x10"})", 16, 16},
        {R"({"Uint":"18446744073709551615","Small":"65535"})", UINT64_MAX, 65535},
        {R"({"Uint":18446744073709551615,"Small":65535.5})", UINT64_MAX, 65535},
        {R"({"Uint":"","Small":true})", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto s = decodeOk(c.json);
        EXPECT_EQ(s.Uint, c.want_uint);
        EXPECT_EQ(s.Small, c.want_small);
    }
}

TEST(DecodeTest, BoolFieldConversions) {
    struct Case {
        const char* json;
        bool want;
    };
    // Text must be one of a fixed set of spellings, while a number is true whenever it is not
    // zero. That is why 0.5 is true although it would be cut to 0 as an integer.
    const Case cases[] = {
        {R"({"Flag":true})", true},     {R"({"Flag":"1"})", true},
        {R"({"Flag":"t"})", true},      {R"({"Flag":"T"})", true},
        {R"({"Flag":"TRUE"})", true},   {R"({"Flag":"true"})", true},
        {R"({"Flag":"True"})", true},   {R"({"Flag":"0"})", false},
        {R"({"Flag":"f"})", false},     {R"({"Flag":"F"})", false},
        {R"({"Flag":"FALSE"})", false}, {R"({"Flag":"false"})", false},
        {R"({"Flag":"False"})", false}, {R"({"Flag":""})", false},
        {R"({"Flag":2})", true},        {R"({"Flag":0})", false},
        {R"({"Flag":0.5})", true},      {R"({"Flag":0.0})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decodeOk(c.json).Flag, c.want);
    }
}

TEST(DecodeTest, ListFieldConversions) {
    using List = std::vector<std::string>;
    struct Case {
        const char* json;
        StringList want;
    };
    // Text is split at commas without trimming and empty pieces are kept, so "a,,b," gives four
    // entries. A lone scalar becomes a list of one. Empty text, an empty array and an empty map
    // give an empty list, whereas null or a missing key leaves the list unset.
    const Case cases[] = {
        {R"({"List":["a","b"]})", List{"a", "b"}},
        {R"({"List":"a:1,b:2"})", List{"a:1", "b:2"}},
        {R"({"List":"a,,b,"})", List{"a", "", "b", ""}},
        {R"({"List":" a , b "})", List{" a ", " b "}},
        {R"({"List":""})", List{}},
        {R"({"List":[]})", List{}},
        {R"({"List":{}})", List{}},
        {R"({"List":5})", List{"5"}},
        {R"({"List":true})", List{"1"}},
        {R"({"List":[1,2.5,false,null]})", List{"1", "2.5", "0", ""}},
        {R"({"List":null})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decodeOk(c.json).List, c.want);
    }
}

TEST(DecodeTest, KeysMatchIgnoringCaseAndUnknownKeysAreIgnored) {
    const auto s = decodeOk(R"({"text":"a","INT":1,"nested":{"pOrT":"80"},"Unknown":{"x":1}})");
    EXPECT_EQ(s.Text, "a");
    EXPECT_EQ(s.Int, 1);
    EXPECT_EQ(s.Nested.Port, 80);
    EXPECT_FALSE(s.Opt.has_value());
}

TEST(DecodeTest, ExactSpellingWinsOverOtherCase) {
    // The exact key stands in the middle both in the input and in byte order, so a decoder that
    // simply took the first or the last match would fail here.
    EXPECT_EQ(decodeOk(R"({"TEXT":"upper","Text":"exact","text":"lower"})").Text, "exact");
}

TEST(DecodeTest, OptionalIsSetOnlyByAValue) {
    // Null leaves the optional empty, but the text 0 sets it, because zero is a value and not an
    // absence.
    EXPECT_FALSE(decodeOk(R"({"Opt":null})").Opt.has_value());
    EXPECT_EQ(decodeOk(R"({"Opt":"0"})").Opt, std::optional<int64_t>(0));
    EXPECT_EQ(decodeOk(R"({"Opt":12})").Opt, std::optional<int64_t>(12));
}

TEST(DecodeTest, FailuresNameTheKeyPath) {
    struct Case {
        const char* json;
        const char* want;
    };
    // Failures are gathered instead of stopping at the first, and the last row pins their order:
    // Flag, Int, Small, which is neither the input order nor the member order. A number that is
    // too large is said to overflow, while the same number as text is a range error from the
    // parser. A map given for a list is treated as its single element, so the error names List[0].
    const Case cases[] = {
        {R"({"Nested":{"Port":"abc"}})",
         "1 error(s) decoding:\n\n* cannot parse 'Nested.Port' as int: strconv.ParseInt: parsing "
         "\"abc\": invalid syntax"},
        {R"({"Int":"99999999999999999999"})",
         "1 error(s) decoding:\n\n* cannot parse 'Int' as int: strconv.ParseInt: parsing "
         "\"99999999999999999999\": value out of range"},
        {R"({"Int":"1__0"})",
         "1 error(s) decoding:\n\n* cannot parse 'Int' as int: strconv.ParseInt: parsing "
         "\"1__0\": invalid syntax"},
        {R"({"Int":"08"})",
         "1 error(s) decoding:\n\n* cannot parse 'Int' as int: strconv.ParseInt: parsing "
         "\"08\": invalid syntax"},
        {R"({"Int":{"a":1}})",
         "1 error(s) decoding:\n\n* 'Int' expected type 'int', got unconvertible type "
         "'map[string]interface {}', value: 'map[a:1]'"},
        {R"({"Int":1e30})", "1 error(s) decoding:\n\n* cannot parse 'Int', 1e+30 overflows int"},
        {R"({"Uint":-1})", "1 error(s) decoding:\n\n* cannot parse 'Uint', -1 overflows uint"},
        {R"({"Uint":"-1"})",
         "1 error(s) decoding:\n\n* cannot parse 'Uint' as uint: strconv.ParseUint: parsing "
         "\"-1\": invalid syntax"},
        {R"({"Small":70000})",
         "1 error(s) decoding:\n\n* cannot parse 'Small', 70000 overflows uint16"},
        {R"({"Small":"70000"})",
         "1 error(s) decoding:\n\n* cannot parse 'Small' as uint: strconv.ParseUint: parsing "
         "\"70000\": value out of range"},
        {R"({"Flag":"yes"})",
         "1 error(s) decoding:\n\n* cannot parse 'Flag' as bool: strconv.ParseBool: parsing "
         "\"yes\": invalid syntax"},
        {R"({"Flag":[true]})",
         "1 error(s) decoding:\n\n* 'Flag' expected type 'bool', got unconvertible type "
         "'[]interface {}', value: '[true]'"},
        {R"({"Text":["a","b"]})",
         "1 error(s) decoding:\n\n* 'Text' expected type 'string', got unconvertible type "
         "'[]interface {}', value: '[a b]'"},
        {R"({"List":[["x"]]})",
         "1 error(s) decoding:\n\n* 'List[0]' expected type 'string', got unconvertible type "
         "'[]interface {}', value: '[x]'"},
        {R"({"List":{"k":"v"}})",
         "1 error(s) decoding:\n\n* 'List[0]' expected type 'string', got unconvertible type "
         "'map[string]interface {}', value: 'map[k:v]'"},
        {R"({"Nested":"x"})", "1 error(s) decoding:\n\n* 'Nested' expected a map, got 'string'"},
        {R"({"Nested":[1]})", "1 error(s) decoding:\n\n* 'Nested' expected a map, got 'slice'"},
        {R"({"Small":"x","Int":"y","Flag":"z"})",
         "3 error(s) decoding:\n\n"
         "* cannot parse 'Flag' as bool: strconv.ParseBool: parsing \"z\": invalid syntax\n"
         "* cannot parse 'Int' as int: strconv.ParseInt: parsing \"y\": invalid syntax\n"
         "* cannot parse 'Small' as uint: strconv.ParseUint: parsing \"x\": invalid syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decodeError(c.json), c.want);
    }
}

TEST(DecodeTest, NegativeIntegerFromAYamlOrTomlTreeIntoUnsignedFails) {
    Value input = Value::object();
    // The tree is built by hand with a signed integer, bypassing the JSON parser. The -5 must be
    // refused, not wrapped round to a huge unsigned number.
    input["Uint"] = int64_t{-5};
    Sample s;
    auto done = DecodeTree(input, s);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(),
              "1 error(s) decoding:\n\n* cannot parse 'Uint', -5 overflows uint");
    // A member whose value is refused keeps the value it had before the call.
    EXPECT_EQ(s.Uint, 0U);
}

TEST(DecodeTest, ParseIntFollowsGoBaseZeroRules) {
    struct Case {
        const char* text;
        int bits;
        // Left unset when the text must be refused.
        std::optional<int64_t> want;
    };
    // The bit width sets a signed range: -0x80 is -128, the lowest 8-bit value, while 0x80 is 128,
    // one past the highest. An underscore may follow a base prefix, as in 0_7 and 0x_1, but may
    // not begin or end the text. A lone prefix or sign has no digits and fails, and blanks are not
    // trimmed.
    const Case cases[] = {
        {"0", 64, 0},
        {"-0x80", 8, -128},
        {"0x80", 8, std::nullopt},
        {"0_7", 64, 7},
        {"0x_1", 64, 1},
        {"_1", 64, std::nullopt},
        {"1_", 64, std::nullopt},
        {"0x", 64, std::nullopt},
        {"-", 64, std::nullopt},
        {" 1", 64, std::nullopt},
        {"1.0", 64, std::nullopt},
        {"-9223372036854775809", 64, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = ParseInt(c.text, c.bits);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << got.error().Text();
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
}

TEST(DecodeTest, SharedRecordsDecodeCaseInsensitively) {
    Config cfg;
    // The keys are in lower case at each level, and several values have another type than their
    // member: the port is text, usegzip is a number and hooklevels is a comma list.
    auto done = DecodeTree(tree(R"({
        "runmode": "release",
        "http": {"port": "8080", "maxcontentlength": 1048576},
        "log": {"level": 4, "hook": "gorm", "hooklevels": "error,warn", "rotationcount": "3"},
        "mongo": {"heartbeatinterval": "10"},
        "minio": {"usessl": "true"},
        "tsdb": {"influx2": {"usegzip": 1, "timeout": "30"}}
    })"),
                           cfg);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(cfg.RunMode, "release");
    EXPECT_EQ(cfg.HTTP.Port, 8080);
    EXPECT_EQ(cfg.HTTP.MaxContentLength, 1048576);
    EXPECT_EQ(cfg.Log.Level, 4);
    EXPECT_TRUE(cfg.Log.Hook.IsGorm());
    EXPECT_EQ(cfg.Log.HookLevels, (std::vector<std::string>{"error", "warn"}));
    EXPECT_EQ(cfg.Log.RotationCount, 3U);
    EXPECT_EQ(cfg.Mongo.HeartbeatInterval, 10);
    EXPECT_TRUE(cfg.Minio.UseSSl);
    EXPECT_EQ(cfg.TSDB.Influx2.UseGZip, std::optional<bool>(true));
    EXPECT_EQ(cfg.TSDB.Influx2.Timeout, std::optional<uint64_t>(30));
    // Keys missing from the tree leave an optional unset and a plain number at zero.
    EXPECT_FALSE(cfg.TSDB.Influx2.LogLevel.has_value());
    EXPECT_EQ(cfg.HTTP.MaxLoggerLength, 0);
}

}  // namespace
}  // namespace kestrune::config
