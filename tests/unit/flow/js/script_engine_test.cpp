/*
 * Runs small JavaScript programs through DoScript and checks the returned values, the error texts
 * and what is written to standard output and standard error. Each program defines a function named
 * handler; its top level runs first, then handler is called with the JSON arguments, and the two
 * phases report failures under different prefixes. Much of the testing is about isolation: no
 * change made by one evaluation may be seen by a later one, even after a script was stopped by a
 * limit. The time limit, the memory limit and the module root are settings outside the fixtures,
 * so a test that changes one must put it back.
 */
#include "flow/js/script_engine.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flow/js/loading.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace kestrune::flow::js {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using util::json::Value;

Value parse(const char* text) {
    auto v = util::json::Parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
}

// Changes the working directory while it lives.
class InDir {
public:
    // The current directory is saved before it is changed, as saved_ is set in the initializer
    // list. It belongs to the whole process, so this guard must not be used while other threads
    // resolve relative paths.
    explicit InDir(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    // Going back in the destructor also covers a test that leaves early through a failed ASSERT.
    // The tests declare the guard after their TempDir, so the process has left the directory
    // before the TempDir is destroyed.
    ~InDir() { std::filesystem::current_path(saved_); }
    InDir(const InDir&) = delete;
    InDir& operator=(const InDir&) = delete;

private:
    std::filesystem::path saved_;
};

// Evaluations print two lines each on standard output; keep them out of the test log.
class ScriptTest : public ::testing::Test {
protected:
    // Standard output is captured only for the length of the call, so messages from later
    // assertions still appear. Tests that want to read that output call DoScript directly, because
    // this inner capture would take the lines away from theirs.
    Result<ScriptValue> run(std::string_view program, std::vector<Value> args = {}) {
        testing::CapturedFd quiet(1);
        return DoScript(program, args);
    }
};

TEST_F(ScriptTest, NativeAndTextForms) {
    struct Case {
        const char* body;
        const char* native;  // JSON of the native form
        const char* text;
    };
    // The native form follows JSON: functions and undefined are dropped from objects and become
    // null in arrays, a reference back to the object itself becomes null, and only own enumerable
    // properties count. The text form is the script's own string conversion, so an object's
    // toString decides it: that case gives "mine" as text but {} as native. -0 becomes 0 in both,
    // and 2 ** 53 is written in full, without an exponent.
    const Case cases[] = {
        {"return 6", "6", "6"},
        {"return 1.5", "1.5", "1.5"},
        {"return -0", "0", "0"},
        {"return 2 ** 53", "9007199254740992", "9007199254740992"},
        {"return 1e300", "1e+300", "1e+300"},
        {"return {a: 1, b: 'x', c: [true, null]}", R"({"a":1,"b":"x","c":[true,null]})",
         "[object Object]"},
        {"return [1, 2]", "[1,2]", "1,2"},
        {"return null", "null", "null"},
        {"return undefined", "null", "undefined"},
        {"return", "null", "undefined"},
        {"return true", "true", "true"},
        {"return false", "false", "false"},
        {"return 'héllo 中文'", R"("héllo 中文")", "héllo 中文"},
        {"return {f: function () {}, u: undefined, n: 1}", R"({"n":1})", "[object Object]"},
        {"return [undefined, function () {}, 2]", "[null,null,2]", ",function () {},2"},
        {"var o = {a: 1}; o.self = o; return o", R"({"a":1,"self":null})", "[object Object]"},
        {"return {toString: function () { return 'mine' }}", "{}", "mine"},
        {"return Object.create({inherited: 1}, {own: {value: 2, enumerable: true}})",
         R"({"own":2})", "[object Object]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto result = run(std::string("function handler() { ") + c.body + " }");
        ASSERT_TRUE(result.has_value()) << result.error().Text();
        EXPECT_EQ(result->native, parse(c.native));
        EXPECT_EQ(result->text, c.text);
    }
}

TEST_F(ScriptTest, IntegralNumbersAreIntegers) {
    auto six = run("function handler(c) { return c['a'] + 1 }", {parse(R"({"a":5})")});
    ASSERT_TRUE(six.has_value()) << six.error().Text();
    // The type has its own check because comparing JSON numbers would not show it: an integer 6
    // and a float 6.0 are equal. Script numbers are floating point, so 5 + 1 has to be turned back
    // into an integer on the way out.
    EXPECT_TRUE(six->native.is_number_integer());
    EXPECT_EQ(six->native.get<int64_t>(), 6);
    auto half = run("function handler() { return 0.5 }");
    ASSERT_TRUE(half.has_value());
    EXPECT_TRUE(half->native.is_number_float());
}

TEST_F(ScriptTest, ArgumentsAreConverted) {
    // Covers one argument of each JSON kind. A JSON null must arrive as null, not undefined, and
    // arguments.length confirms that six arguments in, even with null last, make six in the
    // script.
    auto result =
        run("function handler(c, list, n, s, b, z) {"
            "  return [typeof c, c.m.k, Array.isArray(list), list.length, n, s, b, z === null,"
            "          arguments.length].join('|') }",
            {parse(R"({"m":{"k":"v"}})"), parse("[1,2,3]"), parse("2.5"), parse(R"("s")"),
             parse("true"), parse("null")});
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->text, "object|v|true|3|2.5|s|true|true|6");
}

TEST_F(ScriptTest, HandlerRunsWithThisUndefined) {
    // Strict mode matters here: in sloppy code an undefined this is replaced by the global object,
    // and typeof would give "object". Setting apply and call to null shows that the handler is
    // called without going through properties a script can change.
    auto result =
        run("'use strict'; Function.prototype.apply = null; Function.prototype.call = null;"
            "function handler() { return typeof this }");
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->text, "undefined");
}

TEST_F(ScriptTest, EveryEvaluationStartsFresh) {
    // Covers a global variable, a built-in prototype and both libraries in one script. The second
    // evaluation must see none of the four additions.
    auto first =
        run("var leaked = 1; Array.prototype.extra = 2; moment.changed = 3; _.changed = 4;"
            "function handler() { return 1 }");
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    auto second =
        run("function handler() { return [typeof leaked, typeof [].extra, typeof moment.changed,"
            " typeof _.changed].join() }");
    ASSERT_TRUE(second.has_value()) << second.error().Text();
    EXPECT_EQ(second->text, "undefined,undefined,undefined,undefined");
}

// Nothing a script changes, in the global object, the built-ins or the libraries, reaches the
// evaluations after it. Each change is followed by a few probes.
TEST_F(ScriptTest, NothingAScriptChangesReachesTheNextOne) {
    struct Case {
        const char* mutation;
        const char* probe;  // the body of handler, returning a string
        const char* pristine;
    };
    // Each probe gives a different text if its mutation leaks. With a frozen Object.prototype, for
    // example, the assignment to o.toString would be silently ignored and the probe would return
    // the built-in function's source instead of "1". Joined results read in parts: "19702.29.1" is
    // the year 1970 followed by moment's version 2.29.1.
    const Case cases[] = {
        {"var leaked = 1; globalThis.other = 2; this.third = 3;",
         "return typeof leaked + typeof other + typeof third", "undefinedundefinedundefined"},
        {"Object.prototype.polluted = 1;", "return typeof ({}).polluted", "undefined"},
        {"Array.prototype.push = function () { return 'x' };",
         "var a = []; a.push(1); return String(a.length)", "1"},
        {"String.prototype.toUpperCase = function () { return 'no' };", "return 'a'.toUpperCase()",
         "A"},
        {"Object.freeze(Object.prototype);",
         "var o = {}; o.toString = 1; return String(o.toString)", "1"},
        {"Object.keys = function () { return [] };", "return JSON.stringify(Object.keys({a: 1}))",
         "[\"a\"]"},
        {"Function.prototype.call = null; Function.prototype.apply = null;",
         "return _.map([1, 2], function (x) { return x * 2 }).join()", "2,4"},
        {"moment.locale('zz', {months: 'a_b_c_d_e_f_g_h_i_j_k_l'.split('_')});",
         "return moment.locale() + moment.utc(0).format('MMMM')", "enJanuary"},
        {"moment.fn.format = function () { return 'hacked' }; moment.version = 'x';",
         "return moment.utc(0).format('YYYY') + moment.version", "19702.29.1"},
        {"_.mixin({extra: function () { return 1 }}); _.VERSION = 'x';",
         "return typeof _.extra + _.VERSION", "undefined4.17.15"},
        {"_.templateSettings.interpolate = /zz/g;", "return _.template('<%= a %>')({a: 1})", "1"},
        {"delete globalThis.moment; _ = 5;", "return typeof moment + typeof _", "functionfunction"},
        {"require('util').format = null; console.log = null;",
         "return typeof require('util').format + typeof console.log", "functionfunction"},
        {"Object.prototype.polluted = 1; moment.fn.x = 1; throw new Error('after mutating');",
         "return typeof ({}).polluted + typeof moment().x", "undefinedundefined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mutation);
        // The result is not checked, because the last mutation ends in a throw on purpose: changes
        // made before a failure must not leak either.
        run(std::string(c.mutation) + " function handler() { return 1 }");
        const std::string probe = std::string("function handler() { ") + c.probe + " }";
        // Repeated so that a change that shows up only in a later evaluation, not the very next
        // one, is caught too.
        for (int i = 0; i < 3; ++i) {
            auto result = run(probe);
            ASSERT_TRUE(result.has_value()) << result.error().Text();
            EXPECT_EQ(result->text, c.pristine) << "probe " << i;
        }
    }
}

// Neither a script stopped for its time nor one stopped for its memory leaves anything behind.
TEST_F(ScriptTest, StoppedScriptsLeaveNothingBehind) {
    // The changes come before the endless loop, so they have been made by the time the script is
    // stopped. This fixture has no TearDown for limits, so the test sets each one back to 0
    // itself, before the ASSERT that could end the test early.
    SetTimeLimit(std::chrono::milliseconds(200));
    auto stopped =
        run("Object.prototype.polluted = 1; moment.fn.x = 1; _.y = 1; while (true) {}"
            " function handler() {}");
    SetTimeLimit(std::chrono::milliseconds(0));
    ASSERT_FALSE(stopped.has_value());
    SetMemoryLimit(64);
    // Holds up to 1500 strings of about 100 kB each, 150 MB in all, so the 64 MB limit is passed
    // well before the loop ends.
    auto over =
        run("Object.prototype.big = 1; var s = []; for (var i = 0; i < 1500; i++) {"
            " s.push(new Array(100000).join('x')) } function handler() {}");
    SetMemoryLimit(0);
    ASSERT_FALSE(over.has_value());
    for (int i = 0; i < 3; ++i) {
        auto result =
            run("function handler() { return typeof ({}).polluted + typeof ({}).big +"
                " typeof moment().x + typeof _.y }");
        ASSERT_TRUE(result.has_value()) << result.error().Text();
        EXPECT_EQ(result->text, "undefinedundefinedundefinedundefined") << "probe " << i;
    }
}

TEST_F(ScriptTest, LibrariesAndModernSyntax) {
    // Programs that ignore the shared argument get it all the same. The first expected text is a
    // string joined with a number: format returns "2021" and the sum of 1, 2 and 3 is 6, giving
    // "20216". The last one is two typeof results followed by the two version numbers, without
    // separators.
    const std::array<std::pair<const char*, const char*>, 6> cases = {{
        {R"(function handler(c) { return moment(c["t"]).format("YYYY") + _.sum(c["list"]) })",
         "20216"},
        {"function handler() { return moment.utc('2021-03-04T05:06:07Z').format('YYYY/MM/DD "
         "HH:mm') }",
         "2021/03/04 05:06"},
        {"function handler() { return _.map([1, 2], x => x * 2).join() }", "2,4"},
        {"const f = (a, b = 2) => `${a}-${b}`; function handler() { return f(1) }", "1-2"},
        {"function handler() { let {a, ...rest} = {a: 1, b: 2}; return a + rest.b }", "3"},
        {"function handler() { return typeof moment + typeof _ + _.VERSION + moment.version }",
         "functionfunction4.17.152.29.1"},
    }};
    for (const auto& [program, text] : cases) {
        SCOPED_TRACE(program);
        auto result = run(program, {parse(R"({"t":"2021-03-04","list":[1,2,3]})")});
        ASSERT_TRUE(result.has_value()) << result.error().Text();
        EXPECT_EQ(result->text, text);
    }
}

// Whichever way the libraries get loaded, a script must see the same world as with one script
// "%s;%s;%s;". Lazy loading is held to that only for programs that cannot look at property
// descriptors (ChooseLoading never picks it for those; see below).
TEST_F(ScriptTest, LoadingWaysLookTheSame) {
    struct Case {
        const char* program;
        const char* text;
        // False for the case that reads the descriptor of moment before anything has used it. The
        // similar case for _ is held to it in lazy loading as well, because its typeof _ has
        // touched the library first.
        bool lazy_too;
    };
    // The positions are those of one long script in which the libraries stand ahead of the
    // program. The program's first line is reported as 5807, its second as 5808. A column on the
    // first line also counts the text before the program: null.x stands about 30 characters into
    // the program but is reported at column 228. Errors raised inside a library give that
    // library's own place, such as 5718:429. The expected key order, handler first and the
    // libraries last, has to be the same in all three ways too.
    const Case cases[] = {
        {"function handler() { return Object.keys(this).join() }",
         "handler,require,console,moment,_", true},
        {"function handler() { var d = Object.getOwnPropertyDescriptor(this, 'moment');"
         " return [typeof d.value, d.writable, d.enumerable, d.configurable, 'get' in d].join() }",
         "function,true,true,true,false", false},
        {"function handler() { typeof _; var d = Object.getOwnPropertyDescriptor(this, '_');"
         " return [typeof d.value, d.writable, d.enumerable, d.configurable, 'get' in d].join() }",
         "function,true,true,true,false", true},
        {"function handler() { return 'moment' in this && '_' in globalThis }", "true", true},
        {"function handler() { return typeof moment + typeof _ }", "functionfunction", true},
        {"moment = 1; function handler() { return moment + Object.keys(this).join() }",
         "1handler,require,console,moment,_", true},
        {"_ = 2; function handler() { return _ + Object.keys(this).join() }",
         "2handler,require,console,moment,_", true},
        {"delete moment; function handler() { return typeof moment + Object.keys(this) }",
         "undefinedhandler,require,console,_", true},
        {"var _ = 5; function handler() { return _ }", "5", true},
        {"var _; function handler() { return typeof _ }", "function", true},
        {"function handler() { _.noConflict(); return typeof _ + Object.keys(this) }",
         "undefinedhandler,require,console,moment,_", true},
        {"function handler() { return new Error('x').line }", "5807", true},
        {"function handler() {\n  return new Error('x').column + ':' + (() => new Error().line)() "
         "}",
         "19:5808", true},
        {"function handler() { try { null.x } catch (e) { return e.line + ':' + e.column } }",
         "5807:228", true},
        {"function handler() { try { _.flow(1) } catch (e) { return e.line + ':' + e.column } }",
         "5718:429", true},
        {"function handler() { try { moment.fn.format.call(null) }"
         " catch (e) { return e.line + ':' + e.column } }",
         "3971:31", true},
        {"function handler() { return [require('util').format('%s', moment.utc(0).year()),"
         " _.keys({a: 1})].join() }",
         "1970,a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // Calls each way by name instead of letting ChooseLoading pick, so that a program is also
        // run in ways it would not normally get.
        for (Loading loading : {Loading::kCombined, Loading::kSplit, Loading::kLazy}) {
            if (loading == Loading::kLazy && !c.lazy_too) {
                continue;
            }
            SCOPED_TRACE(static_cast<int>(loading));
            auto result = [&] {
                // The loading way can only be given to DoScriptLoading, which the fixture's run
                // does not call, so the capture is repeated here. The lambda ends it before the
                // assertions print anything.
                testing::CapturedFd quiet(1);
                return DoScriptLoading(c.program, {}, loading);
            }();
            ASSERT_TRUE(result.has_value()) << result.error().Text();
            EXPECT_EQ(result->text, c.text);
        }
    }
}

// A function declared with a library's name is hoisted before the libraries run, so the library
// replaces it.
TEST_F(ScriptTest, LibraryReplacesAFunctionOfItsName) {
    // If the script's function won, moment.utc would be undefined. The typeof result "function"
    // shows that handler sees the library, although the program declared the name itself.
    auto result =
        run("function moment() { return 'mine' } function handler() { return typeof moment.utc }");
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->text, "function");
}

TEST(ChooseLoadingTest, LazyOnlyWhereTheProgramCannotReachTheLibraries) {
    const std::pair<const char*, Loading> cases[] = {
        {"function handler(c) { return c[\"a\"] + 1 }", Loading::kLazy},
        {"function handler(c) { return [c['a'], c[0]].length }", Loading::kLazy},
        {"function handler(c) { return moment(c[\"t\"]).format(\"YYYY\") }", Loading::kSplit},
        {"function handler(c) { return _.sum(c.list) }", Loading::kSplit},
        {"function handler(c) { return this }", Loading::kSplit},
        {"function handler(c) { return c[k + 1] }", Loading::kSplit},
        {"function handler(c) { return c['con' + 'structor'] }", Loading::kSplit},
        {"function handler(c) { return c[`x`] }", Loading::kSplit},
        {"function handler(c) { return Reflect }", Loading::kSplit},
        {"function handler(c) { return c.x /* \\u005f */ }", Loading::kCombined},
        {"function Object() {} function handler(c) {}", Loading::kCombined},
        {"let moment = 1; function handler(c) {}", Loading::kCombined},
        {"const {a} = {}; function handler(c) {}", Loading::kCombined},
        {"class Array {} function handler(c) {}", Loading::kCombined},
        {"function plus1x() {} function handler(c) { return plus1x }", Loading::kLazy},
    };
    for (const auto& [program, loading] : cases) {
        SCOPED_TRACE(program);
        EXPECT_EQ(static_cast<int>(ChooseLoading(program)), static_cast<int>(loading));
    }
}

TEST_F(ScriptTest, Failures) {
    struct Case {
        const char* program;
        std::vector<Value> args;
        const char* error;
    };
    // The prefix tells the phase: one for the top level, including syntax errors, one for handler
    // not being a function, and one for the call. A handler that is missing and one that holds 1
    // are reported alike. Returning a symbol counts as a failed call even though handler itself
    // returned, because the result has no text form.
    const Case cases[] = {
        {"function handler(c) { return 1 +; }",
         {},
         "脚本执行错误,SyntaxError: Unexpected token ';'"},
        {"throw new Error('top')", {}, "脚本执行错误,Error: top"},
        {"var handler = 1", {}, "脚本函数获取错误"},
        {"function other() {}", {}, "脚本函数获取错误"},
        {"function handler(c) { return c[\"v\"].x }",
         {parse(R"({"v":null})")},
         "脚本函数执行错误,TypeError: null is not an object (evaluating 'c[\"v\"].x')"},
        {"function handler() { throw 'plain' }", {}, "脚本函数执行错误,plain"},
        {"function handler() { return Symbol('s') }",
         {},
         "脚本函数执行错误,TypeError: Cannot convert a symbol to a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto result = run(c.program, c.args);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().Text(), c.error);
    }
}

TEST_F(ScriptTest, StdoutLines) {
    testing::CapturedFd out(1);
    // DoScript is called directly so that the lines reach this test's capture. The arguments are
    // printed as one list, with objects as map[key:value], array items separated by spaces and
    // null as <nil>; the second line repeats the program's text.
    auto result = DoScript("function handler(c) { return 1 }",
                           {parse(R"({"a":5,"b":[1,"x"]})"), parse("null")});
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(out.Text(),
              "脚本处理的值 [map[a:5 b:[1 x]] <nil>]\n"
              "脚本 function handler(c) { return 1 }\n");
}

TEST_F(ScriptTest, StdoutLinesHideSecretsButTheScriptGetsThem) {
    testing::CapturedFd out(1);
    auto result = DoScript("function handler(c) { return c.password + c.url }",
                           {parse(R"({"password":"pw1","url":"http://u:pw2@h/","a":1})")});
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->text, "pw1http://u:pw2@h/");
    // Two things are masked: the value under the key password, and the password part of the user
    // information in a URL, whose user name and host stay readable. Masking applies to the printed
    // copy only, since the script's result above still contains pw1 and pw2. The a key comes first
    // because the keys are printed in order.
    EXPECT_EQ(out.Text(),
              "脚本处理的值 [map[a:1 password:*** url:http://u:***@h/]]\n"
              "脚本 function handler(c) { return c.password + c.url }\n");
}

TEST_F(ScriptTest, ConsoleWritesFormattedLinesToStderr) {
    // Captures descriptor 2 here while run captures descriptor 1 inside, so the two streams do not
    // mix and only the console's lines are checked.
    testing::CapturedFd err(2);
    auto result =
        run("function handler() {"
            "  console.log('a %s b %d c %i d %f e %j f %% g', 'x', 42, 3.9, '1.5', {k: 1});"
            "  console.error('%o and %O', {a: [1, 'x']}, null, 'extra', 7, {b: undefined});"
            "  console.warn({n: {m: {o: {p: 1}}}}, [1, 'two'], 'str', undefined, -0);"
            "  console.log('missing %s %d');"
            "  console.log(require('util').format('%s', [1, 2]), typeof require('console').log);"
            "  return 1 }");
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    std::string text = err.Text();
    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    std::vector<std::string> lines;
    // Splits the text at newlines and insists that the last line ends in one too. Without the
    // ASSERT, an unfinished line would make end npos, and end + 1 would wrap to 0 and start the
    // loop over.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 5U) << text;
    // What these show: %i cuts 3.9 to 3, %f turns the text '1.5' into a number, and arguments
    // beyond the placeholders are added after a space. Placeholders without an argument stay as
    // written. Objects are opened to a limited depth, below which [Object] stands, and -0 keeps
    // its sign, unlike in a script's result.
    const char* bodies[] = {
        "a x b 42 c 3 d 1.5 e {\"k\":1} f % g",
        "{ a: [ 1, 'x' ] } and null extra 7 { b: undefined }",
        "{ n: { m: { o: [Object] } } } [ 1, 'two' ] str undefined -0",
        "missing %s %d",
        "[ 1, 2 ] function",
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        // The stamp takes exactly 20 characters: 10 for the date, a space, 8 for the time and
        // another space. Only its shape is checked, as the time itself varies; the body starts at
        // index 20.
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), std::regex(stamp))) << lines[i];
        EXPECT_EQ(lines[i].substr(20), bodies[i]);
    }
}

// The console and require take what they use from the built-ins before the script runs, so a
// script that replaces those built-ins first still logs and requires as usual.
TEST_F(ScriptTest, ConsoleAndRequireOutliveReplacedBuiltIns) {
    testing::CapturedFd err(2);
    auto result =
        run("var epoch = new Date(0);"
            " Object.keys = null; Array.isArray = null; Array.prototype.join = null;"
            " String.prototype.replace = null; String.prototype.slice = null; Reflect.apply = null;"
            " JSON.stringify = null; JSON.parse = null; Date = null;"
            "function handler() {"
            "  console.log('%s %j', {a: ['xy', 2], d: epoch}, {k: 1}, ['xy', 2], 'end');"
            "  return require('util').format('%i|%s', 4.5, [1]) + typeof require('console').log }");
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->text, "4|[ 1 ]function");
    std::string text = err.Text();
    // Makes sure there is text after the 20-character stamp before it is cut off; substr throws
    // std::out_of_range when the start lies beyond the end.
    ASSERT_GT(text.size(), 20U);
    EXPECT_EQ(text.substr(20),
              "{ a: [Array], d: 1970-01-01T00:00:00.000Z } {\"k\":1} [ 'xy', 2 ] end\n");
}

TEST_F(ScriptTest, RequireRelativeAndPackages) {
    testing::TempDir dir;
    dir.Write("lib/util2.js", "exports.twice = function (x) { return x * 2 };");
    // The same file is required as './util2' and './util2.js', and the === checks that both names
    // give one module object, not two loads of it.
    dir.Write("lib/index.js",
              "const u = require('./util2'); module.exports = { quad: x => u.twice(u.twice(x)),"
              " dir: __dirname, file: __filename, same: require('./util2.js') === u };");
    dir.Write("data.json", R"({"n": 7})");
    dir.Write("node_modules/pkg/package.json", R"({"main": "main.js"})");
    dir.Write("node_modules/pkg/main.js",
              "module.exports = function () { return require('dep').v };");
    dir.Write("node_modules/dep/index.js", "module.exports = { v: 'dep' };");
    // An empty file, written only so that the directory work/sub exists for the InDir below.
    dir.Write("work/sub/x.txt", "");
    InDir in(dir.Path() / "work" / "sub");

    // Relative names in a script start from the working directory, so '../../lib' leads from
    // work/sub to lib/index.js. The package pkg is found in a node_modules directory two levels
    // up, and its own require('dep') is resolved from there. quad(3) doubles twice and gives 12.
    auto result = run(
        "function handler() { var lib = require('../../lib');"
        " return [lib.quad(3), lib.same, lib.dir === lib.file.slice(0, lib.file.lastIndexOf('/')),"
        " require('../../data.json').n, require('pkg')(), require('../../lib') === lib].join() }");
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->text, "12,true,true,7,dep,true");

    auto missing = run("function handler() { return require('nothing-here') }");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "脚本函数执行错误,Error: Cannot find module 'nothing-here'");
    // The same kind of error as above, raised at the top level instead of in handler, so only the
    // prefix differs.
    auto missing_file = run("require('./none'); function handler() {}");
    ASSERT_FALSE(missing_file.has_value());
    EXPECT_EQ(missing_file.error().Text(), "脚本执行错误,Error: Cannot find module './none'");
}

// Module lookups confined to a directory tree: relative paths, absolute paths, ".." and
// symbolic links out of it all fail as a missing module; inside it everything still loads.
TEST_F(ScriptTest, ModuleRootConfinesRequire) {
    testing::TempDir dir;
    dir.Write("outside.js", "module.exports = 'outside';");
    dir.Write("root/a.js", "module.exports = 'a';");
    dir.Write("root/sub/b.js", "module.exports = require('../a') + 'b';");
    dir.Write("root/node_modules/pkg/index.js", "module.exports = 'pkg';");
    dir.Write("root/escape.js", "module.exports = require('../outside');");
    dir.Write("node_modules/above/index.js", "module.exports = 'above';");
    // One link is a file inside the root that points out of it; the other is a second name for the
    // root itself. The first must be refused, while the second has to work when given as the root.
    std::filesystem::create_symlink(dir.Path() / "outside.js", dir.Path() / "root" / "link.js");
    std::filesystem::create_symlink(dir.Path() / "root", dir.Path() / "root-link");
    InDir in(dir.Path() / "root");
    // Kept in a named variable because a case below holds its c_str(), which must stay valid for
    // as long as the cases are used.
    const std::string outside = (dir.Path() / "outside.js").string();

    struct Case {
        std::string name;
        const char* want;  // the value, or the missing module's name
        bool found;
    };
    // For ./escape the file itself is inside the root and loads; it is the require in it that
    // fails, so the error names '../outside'. The above package exists in a node_modules directory
    // one level over the root, which shows that the upward search for packages stops at the root.
    // './sub/b' goes up with '..' but stays inside, so it is allowed.
    const Case cases[] = {
        {"./a", "a", true},
        {"./sub/b", "ab", true},
        {"pkg", "pkg", true},
        {"../outside", "../outside", false},
        {"./sub/../../outside.js", "./sub/../../outside.js", false},
        {outside, outside.c_str(), false},
        {"./link", "./link", false},
        {"./escape", "../outside", false},
        {"above", "above", false},
    };
    for (const std::string& root :
         {(dir.Path() / "root").string(), (dir.Path() / "root-link").string()}) {
        SetModuleRoot(root);
        for (const auto& c : cases) {
            SCOPED_TRACE(root + " " + c.name);
            auto result = run("function handler() { return require('" + c.name + "') }");
            if (c.found) {
                ASSERT_TRUE(result.has_value()) << result.error().Text();
                EXPECT_EQ(result->text, c.want);
            } else {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(
                    result.error().Text(),
                    std::string("脚本函数执行错误,Error: Cannot find module '") + c.want + "'");
            }
        }
    }
    // A root that does not exist must not turn the confinement off: even ./a, which is there in
    // the working directory, fails to load.
    SetModuleRoot((dir.Path() / "missing").string());
    EXPECT_FALSE(run("function handler() { return require('./a') }").has_value());
    // Puts the setting back as the other tests expect it. The two names refused above, ../outside
    // and ./link, now both load, which shows it was the root that held them back.
    SetModuleRoot("");
    auto open = run("function handler() { return require('../outside') + require('./link') }");
    ASSERT_TRUE(open.has_value()) << open.error().Text();
    EXPECT_EQ(open->text, "outsideoutside");
}

// Gives each of its tests a limit of 64 MB and sets it back to 0 afterwards, so the smaller limit
// does not reach the tests of other fixtures. A test may still change the limit in its own body.
class MemoryLimitTest : public ScriptTest {
protected:
    void SetUp() override { SetMemoryLimit(64); }
    void TearDown() override { SetMemoryLimit(0); }
};

// 150 MB of 100 kB strings, all held, at the top level or in the handler.
constexpr const char* kHold150 =
    "var s = []; for (var i = 0; i < 1500; i++) { s.push(new Array(100000).join('x')) }";

TEST_F(MemoryLimitTest, ScriptsHoldingMoreAreStoppedAndTheThreadGoesOn) {
    const std::string programs[] = {
        std::string(kHold150) + "; function handler() { return s.length }",
        std::string("function handler() { ") + kHold150 + "; return s.length }",
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        auto result = run(program);
        ASSERT_FALSE(result.has_value());
        // Both programs give the same text. A script stopped for memory inside handler is reported
        // with the prefix of the top level, not with the one other failures of the handler call
        // get.
        EXPECT_EQ(result.error().Text(), "脚本执行错误,memory limit of 64 MB exceeded");
    }
    // Garbage does not count: 100 MB allocated in all, little of it held at once.
    auto churn =
        run("function handler() { var n = 0; for (var i = 0; i < 1000; i++) {"
            " n += new Array(100000).join('y').length } return n }");
    ASSERT_TRUE(churn.has_value()) << churn.error().Text();
    // Joining 100000 empty items puts an 'x' or 'y' between each pair, so a string has 99999
    // characters, and 1000 rounds add up to 99990000.
    EXPECT_EQ(churn->native, Value(int64_t{1000} * 99999));
    // Runs on the thread whose scripts were just stopped and uses both libraries, so it shows that
    // they still work there. "1970" joined with the sum 1 gives "19701".
    auto after = run("function handler() { return moment.utc(0).format('YYYY') + _.sum([1]) }");
    ASSERT_TRUE(after.has_value()) << after.error().Text();
    EXPECT_EQ(after->text, "19701");
    SetMemoryLimit(0);  // the default, 256 MB, holds 80 MB
    auto fits =
        run("function handler() { var s = []; for (var i = 0; i < 800; i++) {"
            " s.push(new Array(100000).join('x')) } return s.length }");
    ASSERT_TRUE(fits.has_value()) << fits.error().Text();
    EXPECT_EQ(fits->native, Value(800));
}

// Stops scripts after 200 ms, which keeps the endless loops below short. TearDown sets the limit
// back to 0 even when a test has chosen another value meanwhile.
class TimeLimitTest : public ScriptTest {
protected:
    void SetUp() override { SetTimeLimit(std::chrono::milliseconds(200)); }
    void TearDown() override { SetTimeLimit(std::chrono::milliseconds(0)); }
};

TEST_F(TimeLimitTest, EndlessScriptsAreStoppedAndTheThreadGoesOn) {
    auto top = run("while (true) {} function handler() {}");
    ASSERT_FALSE(top.has_value());
    // The start of the text is compared with this project's prefix for the phase, and of the
    // engine's own message only a fragment is checked, so its exact wording may vary. Unlike the
    // memory limit, a time-out inside handler gets the prefix of the handler call.
    EXPECT_THAT(top.error().Text(), StartsWith("脚本执行错误,"));
    EXPECT_THAT(top.error().Text(), HasSubstr("JavaScript execution"));

    auto inside = run("function handler() { for (;;) {} }");
    ASSERT_FALSE(inside.has_value());
    EXPECT_THAT(inside.error().Text(), StartsWith("脚本函数执行错误,"));

    auto after = run("function handler() { return moment.utc(0).format('YYYY') }");
    ASSERT_TRUE(after.has_value()) << after.error().Text();
    EXPECT_EQ(after->text, "1970");
}

// The limit holds for the evaluation as a whole, not for each call into the engine; a script
// that is only slow goes on past the engine's regular looks.
TEST_F(TimeLimitTest, LimitCoversTheWholeEvaluation) {
    // Each half spins for 600 ms, which alone is within the 1000 ms; together they need 1200 ms.
    // The first half therefore finishes and the script is stopped in handler, as the prefix shows.
    // A limit counted afresh for each call would let both through. The second script needs about
    // 300 ms and must be left to finish.
    SetTimeLimit(std::chrono::milliseconds(1000));
    auto split = run(
        "var t0 = Date.now(); while (Date.now() - t0 < 600) {}"
        " function handler() { var t1 = Date.now(); while (Date.now() - t1 < 600) {} return 1 }");
    ASSERT_FALSE(split.has_value());
    EXPECT_THAT(split.error().Text(), StartsWith("脚本函数执行错误,"));
    EXPECT_THAT(split.error().Text(), HasSubstr("JavaScript execution"));

    auto slow =
        run("function handler() { var t = Date.now(); while (Date.now() - t < 300) {} return 2 }");
    ASSERT_TRUE(slow.has_value()) << slow.error().Text();
    EXPECT_EQ(slow->native, Value(2));
}

TEST_F(ScriptTest, FourThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    // Each thread adds to its own element, so no lock is needed, and the totals are read only
    // after the joins.
    std::array<int, kThreads> good{};
    std::vector<std::thread> threads;
    // One capture serves all the threads, because descriptor 1 belongs to the whole process and
    // captures made per call would get in each other's way. That is why the threads call DoScript
    // and not run.
    auto quiet = std::make_unique<testing::CapturedFd>(1);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &good] {
            for (int i = 0; i < kRounds; ++i) {
                // The var is hoisted, so in a fresh world mine is undefined at first and becomes
                // 0. Had an earlier round's value survived, it would become 1 and the sum would be
                // one too high.
                auto result = DoScript(
                    "var mine = typeof mine === 'undefined' ? 0 : 1;"
                    "function handler(c) { return mine + c.n + _.sum([1, 2]) +"
                    " Number(moment.utc(0).format('YYYY')) }",
                    {parse(("{\"n\":" + std::to_string(t * 1000 + i) + "}").c_str())});
                // The number t * 1000 + i is different for each thread and round, so a result that
                // reached the wrong thread does not match. For t = 2 and i = 5 the script adds 0 +
                // 2005 + 3 + 1970 and returns 3978.
                if (result && result->native == Value(t * 1000 + i + 3 + 1970)) {
                    ++good[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Ends the capture once the threads are done and before the checks, so that their failure
    // messages reach the test log.
    quiet.reset();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(good[t], kRounds) << "thread " << t;
    }
}

}  // namespace
}  // namespace kestrune::flow::js
