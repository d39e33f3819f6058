/*
 * Covers filling `${path}` and `{{path}}` placeholders from a variables document.
 * `ConvertVariable` walks a JSON value, fills its strings and turns `@#$` into `$`, also in member
 * names; `GetVariableVal` looks up a single path, and `TemplateVariable` fills one string without
 * running scripts. A placeholder that is the whole string takes the variable's own type, whereas
 * one amid other text is inserted as text. The last tests pin the patterns that find placeholders
 * and scripts, and the functions that strip their delimiters.
 */
#include "flow/variable.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"

namespace kestrune::flow {
namespace {

using util::json::Value;

std::string document(const Value& variables) {
    auto text = util::json::Marshal(variables);
    // A failure is recorded and an empty document returned, so the helper does not dereference an
    // error.
    EXPECT_TRUE(text) << text.error().Text();
    return text ? *text : std::string();
}

Value parse(std::string_view text) {
    auto value = util::json::Parse(text);
    EXPECT_TRUE(value) << value.error().Text();
    return value ? *value : Value();
}

// Templates over variables only. The client has no Redis and no reachable service: a test that
// reaches the platform by mistake fails instead of passing silently.
class VariableTest : public ::testing::Test {
protected:
    VariableTest()
        : client_(api::NewClient(nullptr, api::Config{"", "127.0.0.1:1", 1})),
          vars_(document(
              parse(R"({"a":5,"s":"x","o":{"k":[1,2]},"n":null,"f":1.5,"d":"p@#$q","b":true})"))) {}

    Result<Value> convert(Value value) {
        return ConvertVariable(ctx_, *client_, vars_, std::move(value));
    }

    logger::Context ctx_;
    std::shared_ptr<api::Client> client_;
    std::string vars_;
};

TEST_F(VariableTest, StringsBecomeValuesOrText) {
    struct Case {
        std::string in;
        Value out;
    };
    // One match text is kept per path, the `{{}}` form winning, and each occurrence of that text
    // is replaced. In `${s}${a}{{s}}` the path `s` belongs to `{{s}}`, so `${s}` stays and the
    // result is `${s}5x`. `${a}-${a}` has one match text that occurs twice, which gives `5-5`.
    const Case cases[] = {
        {"${a}", 5.0},
        {"{{o}}", parse(R"({"k":[1,2]})")},
        {"${n}", nullptr},
        {"${b}", true},
        {"${o.k.1}", 2.0},
        {"${o.k.#}", 2.0},
        {"{{o.k}}", parse("[1,2]")},
        {"id=${a}", "id=5"},
        {"${f}%", "1.5%"},
        {"v: {{o.k}}", "v: [1,2]"},
        {"[${n}]", "[]"},
        {"${a}-${a}", "5-5"},
        {"${a} and {{a}}", "${a} and 5"},  // the {{a}} match replaces the ${a} one
        {"${s}${a}{{s}}", "${s}5x"},
        {"${s} {{o}} ${b}", R"(x {"k":[1,2]} true)"},
        {"no placeholders", "no placeholders"},
        {"", ""},
        {"cost @#$5 @#$@#$", "cost $5 $$"},
        {"${d}", "p$q"},  // a whole-string text result is unescaped too
        {"<${d}>", "<p$q>"},
        {"${a\n}", "${a\n}"},  // a placeholder never spans lines
        {"${\na}", "${\na}"},
        {"{{a\n}}", "{{a\n}}"},
        {"${a}\n{{a}}", "${a}\n5"},
        {"${}", "${}"},  // nor is it empty
        {"{{}}", "{{}}"},
        {"${s}}", "x}"},
        {"{{s}}}", "x}"},
        {"$${a}}", "$5}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = convert(c.in);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, c.out);
        // Equality would accept an integer 5 for 5.0, so the stored type is compared as well.
        EXPECT_EQ(got->type(), c.out.type());
    }
}

TEST_F(VariableTest, FailuresNameTheStringAndThePath) {
    struct Case {
        std::string in;
        std::string error;
    };
    // An empty `error` marks a row that must succeed. Paths are taken literally: the blanks in `${
    // a }` belong to the name, and `%d` reaches the message unchanged. `${x.#$node}` reports its
    // format and not the empty project id, so the format is checked first.
    const Case cases[] = {
        {"${a}", ""},
        {"${missing}", "替换模版[${missing}]数据错误,变量值[missing]不存在或格式不正确"},
        {"id=${a}&x={{nope}}",
         "替换模版[id=${a}&x={{nope}}]数据错误,变量值[nope]不存在或格式不正确"},
        {"${o.k.2}", "替换模版[${o.k.2}]数据错误,变量值[o.k.2]不存在或格式不正确"},
        {"${ a }", "替换模版[${ a }]数据错误,变量值[ a ]不存在或格式不正确"},
        {"${}}", "替换模版[${}}]数据错误,变量值[}]不存在或格式不正确"},
        // Paths with "#$" go to the platform lookup, which needs the project id first.
        {"${x.#$node.name}", "替换模版[${x.#$node.name}]数据错误,项目ID变量为空"},
        {"${x.#$node}", "替换模版[${x.#$node}]数据错误,变量[x.#$node]配置格式不正确"},
        {"100%${%d}", "替换模版[100%${%d}]数据错误,变量值[%d]不存在或格式不正确"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = convert(c.in);
        if (c.error.empty()) {
            EXPECT_TRUE(got);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), c.error);
    }
}

TEST_F(VariableTest, WalksObjectsAndListsAndUnescapesNames) {
    // Strings are filled at each depth, and values that are not strings pass through. `"${a}"`
    // becomes the number 5 in place, not the text `5`.
    auto got = convert(parse(
        R"({"a@#$b":"${a}","list":["${s}",1,{"x":"{{o.k}}"},null,false],"keep":2.5,"t":"@#$"})"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, parse(R"({"a$b":5,"list":["x",1,{"x":[1,2]},null,false],"keep":2.5,"t":"$"})"));
    for (const Value& plain : {Value(nullptr), Value(3.0), Value(false), Value::array()}) {
        auto same = convert(plain);
        ASSERT_TRUE(same);
        EXPECT_EQ(*same, plain);
    }
}

TEST_F(VariableTest, NamesThatMeetAfterUnescapingKeepTheLaterInKeyOrder) {
    // Both names end up as `a$b`. `$` sorts before `@`, so the plain entry is handled first and
    // the one from `a@#$b` then overwrites it with `x`.
    auto got = convert(parse(R"({"a$b":"plain","a@#$b":"${s}"})"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, parse(R"({"a$b":"x"})"));
}

TEST_F(VariableTest, TheFirstFailureEndsTheWalk) {
    // `a` converts and the list then stops at its second item, so `missing` and `nope` go
    // unreported. The message quotes the inner string `${gone}`, not the whole value, and no
    // partly filled result is returned.
    auto got = convert(parse(R"({"a":"${a}","b":["ok","${gone}","${missing}"],"c":"${nope}"})"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "替换模版[${gone}]数据错误,变量值[gone]不存在或格式不正确");
}

TEST_F(VariableTest, GetVariableValReturnsMembersHoldingNull) {
    // A member that holds null is a successful lookup; only an absent one is an error. That is why
    // `${n}` can become null in the conversion tests. The error below also lacks the part quoting
    // the template string, which the conversion puts in front.
    auto null_member = GetVariableVal(ctx_, *client_, vars_, "n");
    ASSERT_TRUE(null_member);
    EXPECT_TRUE(null_member->Exists());
    EXPECT_EQ(null_member->kind, Kind::kNull);
    EXPECT_EQ(null_member->raw, "null");

    auto missing = GetVariableVal(ctx_, *client_, vars_, "nn");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "变量值[nn]不存在或格式不正确");
}

TEST_F(VariableTest, TemplateVariableLeavesScriptPlaceholdersAlone) {
    // The placeholder is filled but the script delimiters survive and nothing is evaluated.
    // Scripts therefore have to be handled before this step: afterwards the text holds no
    // placeholder, and a script without one is not run.
    auto got = TemplateVariable(ctx_, *client_, vars_, "{#${a} + 1#}");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Value("{#5 + 1#}"));
}

TEST(PatternTest, MatchesShortestNonEmptyInsideOnOneLine) {
    struct Case {
        const Pattern* pattern;
        std::string in;
        std::vector<std::string_view> matches;
    };
    // A match starts at the first opener and ends at the first closer that leaves at least one
    // character inside. `${a${b}}` thus gives `${a${b}`, and `${}}` matches with `}` as its
    // inside. A line break spoils the attempt, and the search resumes at a later opener, so
    // `${a\n${b}` still yields `${b}`.
    const Case cases[] = {
        {&Reg, "${a}${b}", {"${a}", "${b}"}},
        {&Reg, "${a${b}}", {"${a${b}"}},
        {&Reg, "${}", {}},
        {&Reg, "${}}", {"${}}"}},
        {&Reg, "${a\n}", {}},
        {&Reg, "${\n${b}", {"${b}"}},
        {&Reg, "${a\n${b}", {"${b}"}},
        {&Reg, "$${a}}x", {"${a}"}},
        {&Reg, "${中文}", {"${中文}"}},
        {&RegTemplate, "{{{a}}}", {"{{{a}}"}},
        {&RegTemplate, "{{a}}}}{{b}}", {"{{a}}", "{{b}}"}},
        {&RegTemplate, "{{}}}", {"{{}}}"}},
        {&RegTemplate, "{{a}", {}},
        {&RegScripts, "{#a#}{#b#}", {"{#a#}", "{#b#}"}},
        {&RegScripts, "{##}", {}},
        {&RegScripts, "{#a\n#}", {}},
        {&RegScripts, "{#a#b#}", {"{#a#b#}"}},
        {&RegScripts, "{#a#}b#}", {"{#a#}"}},
        {&RegJS, "<js>x</js><js>y</js>", {"<js>x</js>", "<js>y</js>"}},
        {&RegJS, "<js></js></js>", {"<js></js></js>"}},
        {&RegJS, "<js>a\n</js>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.pattern->FindAll(c.in), c.matches);
    }
}

TEST(PatternTest, TrimTakesTheInnerText) {
    EXPECT_EQ(TrimSymbol("${a.b}"), "a.b");
    // Just the two delimiter characters at each end come off, so the third brace stays as part of
    // the path.
    EXPECT_EQ(TrimTemplateSymbol("{{{a}}"), "{a");
    EXPECT_EQ(TrimScriptSymbol("{#1 + 1#}"), "1 + 1");
    EXPECT_EQ(TrimJsSymbol("<js></js></js>"), "</js>");
}

}  // namespace
}  // namespace kestrune::flow
