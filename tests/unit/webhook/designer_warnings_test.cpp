/*
 * Pins the warnings that a webhook description draws: members that are ignored, scripts that are
 * not run and list names the answer lacks. Descriptions are written as JSON text, go through parse
 * and on to the function under test, whose texts are compared word for word and in order. The name
 * suggestions inside those texts are tested on their own first.
 */
#include "webhook/designer_warnings.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/json.h"

namespace kestrune::webhook {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using util::json::Value;

Value parse(const std::string& text) {
    auto v = util::json::Parse(text);
    // EXPECT, because ASSERT returns without a value and cannot be used here; after bad text the
    // test is marked failed and goes on with a default Value.
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

TEST(ClosestName, SuggestsOnlyCloseNames) {
    const std::vector<std::string_view> known = {"url",       "method",      "headers",
                                                 "paramList", "mustSuccess", "idempotencyKey"};
    // The distance allowed depends on length: mthd is two edits from method and matches, while u
    // is two edits from url and does not; mtd would need three for method. Letter case costs
    // nothing, so URLL is one edit from url.
    const struct {
        const char* name;
        const char* want;
    } cases[] = {
        {"urll", "url"},
        {"uri", "url"},
        {"URLL", "url"},
        {"mehtod", "method"},  // neighbours swapped: one edit
        {"header", "headers"},
        {"paramLsit", "paramList"},
        {"mustSucess", "mustSuccess"},
        {"idempotentKey", "idempotencyKey"},
        {"foo", ""},
        {"u", ""},
        {"", ""},
        {"timeout", ""},
        {"mthd", "method"},  // two edits from a name of six letters
        {"mtd", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClosestName(c.name, known), c.want);
    }
    EXPECT_EQ(ClosestName("ab", {"ax", "ay"}), "ax");  // the first of equally close ones
    EXPECT_EQ(ClosestName("urll", {}), "");
}

TEST(IgnoredMemberWarnings, NamesWhatTheDecoderPassesOver) {
    const struct {
        const char* name;
        const char* description;
        // Ordered by path, not by place in the text: mustSucess comes before urll, errorMapping[0]
        // before paramList[1]. The path is part of the warning, but the suggestion is the bare
        // name.
        std::vector<std::string> want;
    } cases[] = {
        {"all known",
         R"({"url":"u","method":"GET","paramList":[{"name":"a"}],"mustSuccess":true})",
         {}},
        {"letter case aside is known",
         R"({"URL":"u","MustSuccess":true,"ParamList":[{"Name":"a"}]})",
         {}},
        {"misspelt",
         R"({"urll":"u","mustSucess":true})",
         {R"(unknown member "mustSucess" ignored; did you mean "mustSuccess"?)",
          R"(unknown member "urll" ignored; did you mean "url"?)"}},
        {"nothing close", R"({"url":"u","colour":"red"})", {R"(unknown member "colour" ignored)"}},
        {"in list entries",
         R"({"paramList":[{"name":"a"},{"nmae":"b","exmaple":1}],)"
         R"("errorMapping":[{"status":"404","errorcode":"X","code":"Y"}]})",
         {R"(unknown member "errorMapping[0].code" ignored)",
          R"(unknown member "paramList[1].exmaple" ignored; did you mean "example"?)",
          R"(unknown member "paramList[1].nmae" ignored; did you mean "name"?)"}},
        {"free-form maps are not checked", R"({"headers":{"urll":"x"},"body":{"nmae":1}})", {}},
        {"not an object", R"(["urll"])", {}},
        {"a quote in a name",
         R"({"u\"rl":1})",
         {R"(unknown member "u\"rl" ignored; did you mean "url"?)"}},
    };
    // In the last case the parsed name is u"rl, one edit from url, and the warning escapes its
    // quote again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(IgnoredMemberWarnings(parse(c.description)), ElementsAreArray(c.want));
    }
}

TEST(ScriptWarnings, NamesScriptsThatAreNotRun) {
    // The scripts with ${a} and {{a}} hold a variable and draw no warning; the other four do, in
    // the order body, headers, url.
    const Value description = parse(
        R"({"url":"http://t/{#1+1#}","headers":{"X-A":"<js>Date.now()</js>","X-B":"{#${a}+1#}"},)"
        R"("body":{"list":["<js>_.sum([{{a}}, 1])</js>","{#'x'#} and {#2*3#}"]}})");
    // The Date.now() text contains a bracket followed by a quote, which would end a plain raw
    // string, hence the x delimiter.
    EXPECT_THAT(
        ScriptWarnings(description),
        ElementsAreArray<std::string>({
            R"(script placeholder "{#'x'#}" holds no variable placeholder: it is not run and stays "'x'")",
            R"(script placeholder "{#2*3#}" holds no variable placeholder: it is not run and stays "2*3")",
            R"x(script placeholder "<js>Date.now()</js>" holds no variable placeholder: it is not run and stays "Date.now()")x",
            R"(script placeholder "{#1+1#}" holds no variable placeholder: it is not run and stays "1+1")",
        }));
    // A variable alone between the marks is enough, and numbers and null are passed over.
    EXPECT_THAT(ScriptWarnings(parse(R"({"url":"{#${a}#}","n":1,"m":null})")), IsEmpty());
}

TEST(MissingParamWarning, WithAndWithoutASuggestion) {
    EXPECT_EQ(
        MissingParamWarning("a.c", "a.b"),
        R"(paramList name "a.c" is not in the answer; its output is null; did you mean "a.b"?)");
    EXPECT_EQ(MissingParamWarning("missing", ""),
              R"(paramList name "missing" is not in the answer; its output is null)");
}

}  // namespace
}  // namespace kestrune::webhook
