/*
 * Follows scripts embedded in template strings from rewriting to result. `RewriteScript` turns
 * placeholders into members of `c` and lists their paths, `ScriptProgram` wraps the expression in
 * a `handler` function, and `TemplateScript` returns the outcome both as a value and as text. The
 * fixture goes through `ConvertVariable`, where a script that is the whole string keeps its
 * result's type and one amid other text is spliced in as text.
 */
#include "flow/script.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "flow/variable.h"

namespace kestrune::flow {
namespace {

using ::testing::StartsWith;
using util::json::Value;

Value parse(std::string_view text) {
    auto value = util::json::Parse(text);
    // A failed parse is recorded here, and the null returned below keeps the helper from
    // dereferencing an error.
    EXPECT_TRUE(value) << value.error().Text();
    return value ? *value : Value();
}

TEST(RewriteScriptTest, PlaceholdersBecomeArgumentMembers) {
    struct Case {
        std::string_view script;
        std::string expression;
        std::vector<std::string> paths;
    };
    // `paths` lists the `${}` matches first and the `{{}}` ones after them, whatever their order
    // in the script, and keeps repeats. `{{a}} * ${b}` therefore gives `b`, then `a`.
    const Case cases[] = {
        {"1 + 1", "1 + 1", {}},
        {"${a} + 1", R"(c["a"] + 1)", {"a"}},
        {"${a} + {{o.k}} + ${a}", R"(c["a"] + c["o.k"] + c["a"])", {"a", "a", "o.k"}},
        {"{{a}} * ${b}", R"(c["a"] * c["b"])", {"b", "a"}},
        {R"(${q"} + 1)", R"(c["q""] + 1)", {R"(q")"}},  // the path is not escaped
        {"'${a\n}'", "'${a\n}'", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script));
        RewrittenScript got = RewriteScript(c.script);
        EXPECT_EQ(got.expression, c.expression);
        EXPECT_EQ(got.paths, c.paths);
    }
    // The text lands after `return`, so it has to be an expression, and the parameter must be
    // named `c` because the rewritten placeholders refer to it.
    EXPECT_EQ(ScriptProgram(R"(c["a"] + 1)"), R"(function handler(c) { return c["a"] + 1 })");
}

class ScriptTemplateTest : public ::testing::Test {
protected:
    ScriptTemplateTest()
        : client_(api::NewClient(nullptr, api::Config{"", "127.0.0.1:1", 1})),
          vars_(*util::json::Marshal(parse(
              R"({"a":5,"s":"x","o":{"k":[1,2]},"n":null,"v":null,"q\"":1,"list":[1,2,3]})"))) {}

    Result<Value> convert(Value value) {
        return ConvertVariable(ctx_, *client_, vars_, std::move(value));
    }

    logger::Context ctx_;
    std::shared_ptr<api::Client> client_;
    std::string vars_;
};

TEST_F(ScriptTemplateTest, ScriptsBecomeValuesOrText) {
    struct Case {
        std::string in;
        Value out;
    };
    // Text results follow JavaScript's string conversion: a list joins as `1,2` and an object
    // becomes `[object Object]`. The `moment` call yields the string `1970`, so `+ ${a}` appends
    // instead of adding and gives `19705`.
    const Case cases[] = {
        {"{#${a} + 1#}", 6},
        {"n={#${a} + 1#}", "n=6"},
        {"<js>${a} * 2</js>", 10},
        {"{#1 + 1#}", "1 + 1"},  // no placeholder: not run
        {"x={#1 + 1#}", "x=1 + 1"},
        {"{#${a} / 2#}", 2.5},
        {"{#${s} + {{a}}#}", "x5"},
        {"{#({x: ${a}, l: {{o.k}}})#}", parse(R"({"x":5,"l":[1,2]})")},
        {"o={#({x: ${a}})#}", "o=[object Object]"},
        {"{#{{o.k}}#}", parse("[1,2]")},
        {"l={#{{o.k}}#}", "l=1,2"},
        {"{#${n}#}", nullptr},
        {"{#_.sum({{list}})#}", 6},
        {"{#moment(0).utc().format('YYYY') + ${a}#}", "19705"},
        {"{#${a}+1#}/{#${a}+2#}", "6/7"},
        // A script's text may produce variable placeholders; they are filled in afterwards.
        {"x={#${a} > 1 ? '{' + '{s}' + '}' : ''#}", "x=x"},
        // ...but not when the script is the whole string.
        {"{#${a} > 1 ? '{' + '{s}' + '}' : ''#}", "{{s}}"},
        // The same script in both forms: the js form's match is the one replaced.
        {"{#${a}#} <js>${a}</js>", "{#5#} 5"},
        {"{#${a}#}@#$", "5$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = convert(c.in);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, c.out);
        // Only string or non-string is compared, since the 6 in the table is an integer and the
        // number type a script result is stored in is left open.
        EXPECT_EQ(got->type() == Value::value_t::string, c.out.is_string());
    }
}

TEST_F(ScriptTemplateTest, FailuresKeepTheEngineAndLookupMessages) {
    struct Case {
        std::string in;
        std::string prefix;
        bool exact;
    };
    // Rows with `exact` false end in the engine's own wording, so just the prefix is fixed. The
    // last row closes the function early: the program reads `function handler(c) { return c["a"]};
    // handler = 1; { }`, which runs but leaves `handler` a number, so there is no function to
    // fetch.
    const Case cases[] = {
        {"{#{{v}}.x#}", "替换模版[{#{{v}}.x#}]数据错误,脚本函数执行错误,", false},
        {"{#${missing} + 1#}",
         "替换模版[{#${missing} + 1#}]数据错误,变量值[missing]不存在或格式不正确", true},
        {R"({#${q"} + 1#})", R"(替换模版[{#${q"} + 1#}]数据错误,脚本执行错误,)", false},
        {"{#var x = ${a}#}", "替换模版[{#var x = ${a}#}]数据错误,脚本执行错误,", false},
        {"{#${a}}; handler = 1; {#}",
         "替换模版[{#${a}}; handler = 1; {#}]数据错误,脚本函数获取错误", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = convert(c.in);
        ASSERT_FALSE(got);
        if (c.exact) {
            EXPECT_EQ(got.error().Text(), c.prefix);
        } else {
            EXPECT_THAT(got.error().Text(), StartsWith(c.prefix));
        }
    }
}

TEST_F(ScriptTemplateTest, TemplateScriptReturnsBothForms) {
    auto unrun = TemplateScript(ctx_, *client_, vars_, "1 + 1");
    ASSERT_TRUE(unrun);
    EXPECT_EQ(unrun->native, Value("1 + 1"));
    EXPECT_EQ(unrun->text, "1 + 1");

    // The script comes without its `{#` and `#}`. The list stays a list in `native`, while `text`
    // joins it the JavaScript way.
    auto run = TemplateScript(ctx_, *client_, vars_, "[${a}, {{s}}]");
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->native, parse(R"([5,"x"])"));
    EXPECT_EQ(run->text, "5,x");
}

}  // namespace
}  // namespace kestrune::flow
