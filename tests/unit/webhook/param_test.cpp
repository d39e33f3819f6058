#include "webhook/param.h"

#include <string>

#include <gtest/gtest.h>

#include "util/json.h"

namespace kestrune::webhook {
namespace {

using util::json::Value;

Value parse(const char* text) {
    auto v = util::json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

TEST(PlainText, RendersDecodedValuesLikeGo) {
    struct Case {
        const char* json;
        const char* want;
    };
    const Case cases[] = {
        {"null", "<nil>"},
        {"true", "true"},
        {"false", "false"},
        {R"("a \"b\" <c>")", R"(a "b" <c>)"},
        {R"("")", ""},
        {"8080", "8080"},
        {"0.5", "0.5"},
        {"-2.5", "-2.5"},
        {"0.0001", "0.0001"},
        {"0.00001", "1e-05"},
        {"123456", "123456"},
        {"1000000", "1e+06"},
        {"1234567", "1.234567e+06"},
        {"1e21", "1e+21"},
        {"1.5e300", "1.5e+300"},
        {"-0.000012", "-1.2e-05"},
        {"0", "0"},
        {"-0", "-0"},
        {"0.1", "0.1"},
        {"100000.5", "100000.5"},
        {R"(["a","b"])", "[a b]"},
        {R"({"b":1,"a":"x"})", "map[a:x b:1]"},
        {"[]", "[]"},
        {"{}", "map[]"},
        {R"([{"a":1},{"a":2}])", "[map[a:1] map[a:2]]"},
        {R"({"l":[1,[2,null]],"m":{"k":true}})", "map[l:[1 [2 <nil>]] m:map[k:true]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(plainText(parse(c.json)), c.want);
    }
}

TEST(PlainText, IntegersHeldAsIntegers) {
    EXPECT_EQ(plainText(Value(1234567)), "1234567");
    EXPECT_EQ(plainText(Value(-42)), "-42");
    EXPECT_EQ(plainText(Value(18446744073709551615ULL)), "18446744073709551615");
    EXPECT_EQ(plainText(Value()), "<nil>");
}

TEST(WebhookConfigJson, DecodesExactThenCaseInsensitive) {
    WebhookConfig cfg;
    auto ok = util::json::Unmarshal(
        R"({"URL":"http://x/","METHOD":"get","MustSuccess":true,"other":1,)"
        R"("headers":{"a":1,"b":[true]},"Body":null,"paramList":[{"NAME":"a","type":"t","example":{"z":1}}]})",
        cfg);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(cfg.URL, "http://x/");
    EXPECT_EQ(cfg.Method, "get");
    EXPECT_TRUE(cfg.MustSuccess);
    ASSERT_TRUE(cfg.Headers);
    EXPECT_EQ(cfg.Headers->size(), 2U);
    EXPECT_FALSE(cfg.Body);
    EXPECT_FALSE(cfg.QueryParams);
    ASSERT_TRUE(cfg.ParamList);
    ASSERT_EQ(cfg.ParamList->size(), 1U);
    EXPECT_EQ((*cfg.ParamList)[0].ParamName, "a");
    EXPECT_EQ((*cfg.ParamList)[0].Example, parse(R"({"z":1})"));

    // Both spellings name the one field: members apply in text order.
    WebhookConfig twice;
    ASSERT_TRUE(util::json::Unmarshal(R"({"url":"a","URL":"b"})", twice));
    EXPECT_EQ(twice.URL, "b");
}

TEST(WebhookConfigJson, WrongKindFailsWithDecoderMessage) {
    struct Case {
        const char* json;
        const char* want;
    };
    const Case cases[] = {
        {R"({"mustSuccess":"yes"})",
         "json: cannot unmarshal string into Go struct field WebhookConfig.mustSuccess of type "
         "bool"},
        {R"({"headers":[1]})",
         "json: cannot unmarshal array into Go struct field WebhookConfig.headers of type "
         "map[string]interface {}"},
        {R"({"url":5})",
         "json: cannot unmarshal number into Go struct field WebhookConfig.url of type string"},
        {R"({"paramList":[{"name":1}]})",
         "json: cannot unmarshal number into Go struct field ParamTuple.paramList.name of type "
         "string"},
        {R"([])", "json: cannot unmarshal array into Go value of type entity.WebhookConfig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        WebhookConfig cfg;
        auto r = util::json::Unmarshal(c.json, cfg);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), c.want);
    }
}

TEST(WebhookConfigJson, OptionalMembersLeftOutWhileEmpty) {
    WebhookConfig cfg;
    cfg.URL = "u";
    cfg.Headers.emplace();
    cfg.ParamList.emplace();
    EXPECT_EQ(*util::json::Marshal(cfg), R"({"url":"u","method":"","mustSuccess":false})");

    cfg.Body = JsonObject{{"b", Value("<&>")}, {"a", Value(1)}};
    cfg.ParamList = std::vector<ParamTuple>{{"x", "", Value()}};
    EXPECT_EQ(*util::json::Marshal(cfg),
              R"({"url":"u","method":"","body":{"a":1,"b":"\u003c\u0026\u003e"},)"
              R"("paramList":[{"name":"x","type":"","example":null}],"mustSuccess":false})");
}

}  // namespace
}  // namespace kestrune::webhook
