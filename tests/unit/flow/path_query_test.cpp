/*
 * Checks how `Get` resolves a dotted path against JSON text and what the returned `Lookup`
 * exposes. The larger tables query `kDoc`, while the later tests bring small documents of their
 * own for whitespace, multi-byte names and damaged text. A result is read as `raw` JSON text, as
 * readable `Text()` or as a decoded `Value()`. A miss gives an empty or null answer in each form,
 * so `Exists()` is what tells it from a member that holds null.
 */
#include "flow/path_query.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrune::flow {
namespace {

// Written the way the codec writes a variables document: sorted, compact.
constexpr std::string_view kDoc =
    R"({"#project":"p1","a":5,"a.b":"dotted","big":1e+21,"e":"x\u003cy\"z\\\u4e2d\ud83d\ude00",)"
    R"("f":1.5,"list":[10,{"k":"v"},[1,2]],"n":null,"name":"n1","neg":-3,"nm":"n2",)"
    R"("o":{"k":[1,2],"deep":{"x":true,"y":false}},"small":1e-07,"star*":"lit","t":"\t"})";

TEST(PathQueryTest, FindsValuesWithKindRawAndTextForms) {
    struct Case {
        std::string_view path;
        Kind kind;
        std::string raw;
        std::string text;
    };
    const Case cases[] = {
        {"#project", Kind::kString, R"("p1")", "p1"},
        {"a", Kind::kNumber, "5", "5"},
        {"neg", Kind::kNumber, "-3", "-3"},
        {"f", Kind::kNumber, "1.5", "1.5"},
        {"big", Kind::kNumber, "1e+21", "1000000000000000000000"},
        {"small", Kind::kNumber, "1e-07", "0.0000001"},
        {"n", Kind::kNull, "null", ""},
        {"o.deep.x", Kind::kTrue, "true", "true"},
        {"o.deep.y", Kind::kFalse, "false", "false"},
        {"o.k", Kind::kJSON, "[1,2]", "[1,2]"},
        {"o.deep", Kind::kJSON, R"({"x":true,"y":false})", R"({"x":true,"y":false})"},
        {"o.k.1", Kind::kNumber, "2", "2"},
        {"o.k.#", Kind::kNumber, "2", "2"},
        {"list.#", Kind::kNumber, "3", "3"},
        {"list.1.k", Kind::kString, R"("v")", "v"},
        {"list.2.0", Kind::kNumber, "1", "1"},
        {R"(a\.b)", Kind::kString, R"("dotted")", "dotted"},
        {"n?me", Kind::kString, R"("n1")", "n1"},
        {"n*", Kind::kNull, "null", ""},  // first member that matches, in document order
        {"nm*", Kind::kString, R"("n2")", "n2"},
        {R"(star\*)", Kind::kString, R"("lit")", "lit"},
        {"e", Kind::kString, R"("x\u003cy\"z\\\u4e2d\ud83d\ude00")", "x<y\"z\\中😀"},
        {"t", Kind::kString, R"("\t")", "\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        Lookup got = Get(kDoc, c.path);
        EXPECT_TRUE(got.Exists());
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.raw, c.raw);
        EXPECT_EQ(got.Text(), c.text);
    }
}

TEST(PathQueryTest, MissingPathsDoNotExist) {
    // `a.b` misses although `kDoc` has a member of that name, because an unescaped dot separates
    // steps and `a` is a number. `#` counts lists, so `o.#` and `a.#` miss too, and `t?` needs a
    // second character that `t` lacks.
    const std::string_view paths[] = {
        "",        "missing", "a.b", "o.k.2",   "o.k.x", "o.#",    "list.#.k",
        "o.k.-1",  "project", "#",   "a.#",     "n.x",   "o..k",   "list.01x",
        "o.deep.", "nn*",     "e.0", "o.k.#.x", "t?",    "star*x",
    };
    for (auto path : paths) {
        SCOPED_TRACE(std::string(path));
        Lookup got = Get(kDoc, path);
        EXPECT_FALSE(got.Exists());
        EXPECT_EQ(got.raw, "");
        EXPECT_EQ(got.Text(), "");
        EXPECT_TRUE(got.Value().is_null());
    }
}

TEST(PathQueryTest, ValueFormDecodes) {
    EXPECT_EQ(Get(kDoc, "a").Value(), util::json::Value(5.0));
    // Equality does not tell 5 from 5.0, so this pins that a number written without a fraction
    // still decodes to a float.
    EXPECT_TRUE(Get(kDoc, "a").Value().is_number_float());
    EXPECT_EQ(Get(kDoc, "neg").Value(), util::json::Value(-3.0));
    EXPECT_EQ(Get(kDoc, "o.deep.y").Value(), util::json::Value(false));
    EXPECT_EQ(Get(kDoc, "e").Value(), util::json::Value("x<y\"z\\中😀"));
    EXPECT_TRUE(Get(kDoc, "n").Value().is_null());
    auto list = Get(kDoc, "list").Value();
    ASSERT_TRUE(list.is_array());
    // The size has to hold before `list[1]` is indexed below.
    ASSERT_EQ(list.size(), 3U);
    EXPECT_EQ(list[1]["k"], "v");
    EXPECT_TRUE(list[0].is_number_float());
    EXPECT_EQ(Get(kDoc, "list.#").Value(), util::json::Value(3.0));
}

TEST(PathQueryTest, ToleratesWhitespaceAndEscapedKeys) {
    constexpr std::string_view doc =
        " { \"a\" : [ 1 , { \"b\\\"c\" : \"x\" } , [ ] ] , \"\\u0041\" : 7 } ";
    EXPECT_EQ(Get(doc, "a.1.b\"c").raw, R"("x")");
    EXPECT_EQ(Get(doc, "a.#").raw, "3");
    EXPECT_EQ(Get(doc, "a.2.#").raw, "0");
    EXPECT_EQ(Get(doc, "A").raw, "7");
    EXPECT_EQ(Get(doc, "a.2").raw, "[ ]");
}

TEST(PathQueryTest, WildcardsMatchWholeCharacters) {
    constexpr std::string_view doc = R"({"中文":1,"ab":2,"axxb":3})";
    EXPECT_EQ(Get(doc, "??").raw, "1");  // one character each, not one byte
    EXPECT_EQ(Get(doc, "?b").raw, "2");
    EXPECT_EQ(Get(doc, "a*b").raw, "2");
    EXPECT_EQ(Get(doc, "a?*b").raw, "3");
    EXPECT_EQ(Get(doc, "*").raw, "1");
}

TEST(PathQueryTest, MalformedTextFindsNothing) {
    // The last two are complete JSON but not objects, so they have no member to find.
    const std::string_view docs[] = {
        "", "{", R"({"a")", R"({"a":)", R"({"x":"unterminated)", R"({"x":[1,2)", "5", R"("a")"};
    for (auto doc : docs) {
        SCOPED_TRACE(std::string(doc));
        EXPECT_FALSE(Get(doc, "a").Exists());
    }
    // A member before the damage is still found.
    EXPECT_EQ(Get(R"({"a":1,"b":)", "a").raw, "1");
}

TEST(PathQueryTest, StringResultsQuoteWithTheCodec) {
    Lookup s = Lookup::String("2021-03-04 <x>");
    EXPECT_EQ(s.kind, Kind::kString);
    EXPECT_EQ(s.raw, R"("2021-03-04 \u003cx\u003e")");
    EXPECT_EQ(s.Text(), "2021-03-04 <x>");
    EXPECT_TRUE(s.Exists());
}

}  // namespace
}  // namespace kestrune::flow
