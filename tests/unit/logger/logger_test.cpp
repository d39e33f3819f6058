/*
 * Pins down the exact bytes the logger writes, in text and JSON form, and which lines it drops.
 * The tests log through free functions, a bare Entry() or WithContext(ctx), then compare what the
 * fixture's capture sink returns from Lines(). Output, level, formatter and version are shared
 * settings changed through free functions, so the table tests install a new sink before each case
 * to keep earlier lines out. Expected lines rely on the fixed instant 2021-12-14T11:50:00+08:00
 * and on version v3.0.5, which WithContext adds and a bare Entry() does not.
 */
#include "logger/logger.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace kestrune::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LoggerFixture;
using testing::ScopedTZ;

class TextLineTest : public LoggerFixture {};

// The message is quoted although it has no spaces: non-ASCII text is enough to force quotes, while
// the underscores in __main__ are not.
TEST_F(TextLineTest, StartLineThroughMainContext) {
    auto ctx = NewTagContext({}, "__main__");
    WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", "debug", "v3.0.5",
                           4242);
    EXPECT_THAT(Lines(),
                ElementsAre("time=\"2021-12-14T11:50:00+08:00\" level=info "
                            "msg=\"服务启动，运行模式：debug，版本号：v3.0.5，进程号：4242\" "
                            "tag=__main__ version=v3.0.5\n"));
}

// Fields follow time, level and msg in key order, not in the order given. A value is quoted once
// it holds a character such as a space, a bracket or an angle bracket, so nil comes out as "<nil>"
// with quotes, while the punctuation in "plain" needs none. An empty value leaves just the key and
// the equals sign. Keys inside a nested object are sorted as well, so a precedes b in obj.
TEST_F(TextLineTest, FieldValuesInTheirTextForms) {
    Entry()
        .WithFields({{"n", 3},
                     {"neg", -1},
                     {"f", 0.5},
                     {"big", 1e6},
                     {"b", true},
                     {"nil", nullptr},
                     {"empty", ""},
                     {"plain", "a-b.c/d@e^f_g+h"},
                     {"spaced", "a b"},
                     {"list", util::json::Value::parse(R"([1,"x",null])")},
                     {"obj", util::json::Value::parse(R"({"b":2,"a":"y z"})")}})
        .Warn("done");
    EXPECT_THAT(Lines(), ElementsAre("time=\"2021-12-14T11:50:00+08:00\" level=warning msg=done "
                                     "b=true big=1e+06 empty= f=0.5 list=\"[1 x <nil>]\" n=3 "
                                     "neg=-1 nil=\"<nil>\" obj=\"map[a:y z b:2]\" "
                                     "plain=a-b.c/d@e^f_g+h spaced=\"a b\"\n"));
}

TEST_F(TextLineTest, LineShapes) {
    // `want` is everything the case writes, joined into one string, so a case may produce several
    // lines.
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string want;
    };
    const std::string head = "time=\"2021-12-14T11:50:00+08:00\" ";
    const Case cases[] = {
        {"empty message leaves msg out", [] { Entry().WithField("k", "v").Info(""); },
         head + "level=info k=v\n"},
        {"message is never a format", [] { WithContext().Error("100% done %s %d {} {{"); },
         head + "level=error msg=\"100% done %s %d {} {{\" version=v3.0.5\n"},
        {"quotes and line breaks are escaped", [] { Entry().Info("say \"hi\"\n\tbye\\"); },
         head + "level=info msg=\"say \\\"hi\\\"\\n\\tbye\\\\\"\n"},
        {"fields named like fixed keys are moved aside",
         [] {
             // A user field that shares a name with a fixed key gets the prefix "fields." and is
             // then sorted under its new name, which puts a=2 first. Without the move the line
             // would hold two msg keys.
             Entry().WithFields({{"msg", "m"}, {"time", "t"}, {"level", 1}, {"a", 2}}).Info("x");
         },
         head + "level=info msg=x a=2 fields.level=1 fields.msg=m fields.time=t\n"},
        {"error field is its text",
         [] { Entry().WithField("error", kestrune::Error("bad thing")).Info("x"); },
         head + "level=info msg=x error=\"bad thing\"\n"},
        {"plain Errorf has no context fields", [] { Errorf("失败:{}", 7); },
         head + "level=error msg=\"失败:7\"\n"},
        {"Warnln joins with spaces", [] { Warnln("a", 1, 2.5, true, std::string("b c")); },
         head + "level=warning msg=\"a 1 2.5 true b c\"\n"},
        {"Warnln keeps empty values", [] { Warnln("", "x"); }, head + "level=warning msg=\" x\"\n"},
        {"Warnln of an error", [] { Warnln(kestrune::Error("boom"), 1e6); },
         head + "level=warning msg=\"boom 1e+06\"\n"},
        {"trace and panic levels are named",
         [] {
             // The loop sets level 4, which would drop the trace line, so this case raises it
             // itself. The panic and fatal lines go through Log(), which writes them and returns:
             // the fatal line after the panic one could not appear otherwise.
             SetLevel(6);
             Entry().Trace("t");
             Entry().Log(Level::kPanic, "p");
             Entry().Log(Level::kFatal, "f");
         },
         head + "level=trace msg=t\n" + head + "level=panic msg=p\n" + head +
             "level=fatal msg=f\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, as Lines() would otherwise still return the lines of the
        // cases before it.
        sink_ = std::make_shared<testing::LogCapture>();
        SetOutput(sink_);
        // Set again on each pass because a case may change the level, as the trace case does.
        SetLevel(4);
        c.write();
        std::string got;
        for (const auto& line : Lines()) {
            got += line;
        }
        EXPECT_EQ(got, c.want);
    }
}

// The instant stays the same and only the zone changes: 11:50 at +08:00 is 03:50 in UTC, and a
// zero offset is written as Z instead of +00:00.
TEST_F(TextLineTest, UtcOffsetZeroIsWrittenAsZ) {
    ScopedTZ utc("UTC0");
    Entry().Info("x");
    EXPECT_THAT(Lines(), ElementsAre("time=\"2021-12-14T03:50:00Z\" level=info msg=x\n"));
}

class JsonLineTest : public LoggerFixture {
protected:
    // The base SetUp runs first, so the choice of JSON comes last and holds for the test body.
    void SetUp() override {
        LoggerFixture::SetUp();
        SetFormatter("json");
    }
};

TEST_F(JsonLineTest, KeysSortedAndHtmlEscaped) {
    auto ctx =
        NewTraceIDContext(NewTagContext({}, "__request__"), "trace-id-1-2021.12.14.11.50.00-1");
    WithContext(ctx)
        .WithFields({{"n", 3}, {"f", 0.5}, {"big", 1e6}, {"ok", false}, {"nil", nullptr}})
        .Infof("a<b>&c {}", "中文");
    EXPECT_THAT(Lines(), ElementsAre(R"({"big":1000000,"f":0.5,"level":"info",)"
                                     R"("msg":"a\u003cb\u003e\u0026c 中文","n":3,"nil":null,)"
                                     R"("ok":false,"tag":"__request__",)"
                                     R"("time":"2021-12-14T11:50:00+08:00",)"
                                     R"("trace_id":"trace-id-1-2021.12.14.11.50.00-1",)"
                                     R"("version":"v3.0.5"})"
                                     "\n"));
}

// An empty message is kept as "msg":"" in JSON, whereas the text form leaves msg out. The clashing
// field still moves to fields.msg, and the key order and the escaping of < also apply inside
// nested objects.
TEST_F(JsonLineTest, EmptyMessageAndClashingFieldsAndNesting) {
    Entry()
        .WithFields({{"msg", "mine"}, {"obj", util::json::Value::parse(R"({"z":[1,2],"a":"<"})")}})
        .Warn("");
    EXPECT_THAT(Lines(),
                ElementsAre(R"({"fields.msg":"mine","level":"warning","msg":"",)"
                            R"("obj":{"a":"\u003c","z":[1,2]},"time":"2021-12-14T11:50:00+08:00"})"
                            "\n"));
}

// The stack field is the error's text, a line break and then its frames. JSON escapes the real
// newlines and the tab, so the record still takes up one line of output.
TEST_F(JsonLineTest, StackFieldKeepsLineBreaks) {
    auto err = kestrune::Error("boom").WithStack("main.f\n\t/src/f.go:10");
    WithContext(NewStackContext({}, err)).Error("boom");
    EXPECT_THAT(Lines(), ElementsAre(R"({"level":"error","msg":"boom",)"
                                     R"("stack":"boom\nmain.f\n\t/src/f.go:10",)"
                                     R"("time":"2021-12-14T11:50:00+08:00","version":"v3.0.5"})"
                                     "\n"));
}

// Messages, error fields and the stack field carry error texts from every layer: credentials in
// them are masked, the rest stays as it was.
TEST_F(JsonLineTest, ErrorTextsAreRedacted) {
    // The same error enters by three routes: the stack slot, the error field and the formatted
    // message. The token t1 and the password pw must turn into *** in each of them, while the user
    // name u and "n":1 stay readable.
    const kestrune::Error err(R"(请求不成功:{"access_token":"t1","n":1} from http://u:pw@h/x)");
    WithContext(NewStackContext({}, err)).WithField("error", err).Errorf("流程 [p] {}", err.Text());
    EXPECT_THAT(Lines(),
                ElementsAre(R"({"error":"请求不成功:{\"access_token\":\"***\",\"n\":1} from )"
                            R"(http://u:***@h/x","level":"error",)"
                            R"("msg":"流程 [p] 请求不成功:{\"access_token\":\"***\",\"n\":1} )"
                            R"(from http://u:***@h/x",)"
                            R"("stack":"请求不成功:{\"access_token\":\"***\",\"n\":1} from )"
                            R"(http://u:***@h/x","time":"2021-12-14T11:50:00+08:00",)"
                            R"("version":"v3.0.5"})"
                            "\n"));
}

class FormatterTest : public LoggerFixture {};

// The format name must match "json" exactly. Another case or a stray space on either side falls
// back to text without an error.
TEST_F(FormatterTest, OnlyLowerCaseJsonSelectsJson) {
    const struct {
        const char* format;
        bool json;
    } cases[] = {{"json", true},  {"JSON", false},  {"Json", false}, {"", false},
                 {"text", false}, {" json", false}, {"json ", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        sink_ = std::make_shared<testing::LogCapture>();
        SetOutput(sink_);
        SetFormatter(c.format);
        Entry().Info("x");
        // An assertion, not an expectation: the next line indexes Lines()[0], which must exist.
        ASSERT_EQ(Lines().size(), 1U);
        // A JSON line opens with a brace and a text line with "time=", so the first character
        // tells which formatter ran.
        EXPECT_EQ(Lines()[0].front() == '{', c.json) << Lines()[0];
    }
}

class LevelTest : public LoggerFixture {};

TEST_F(LevelTest, LineWrittenWhenItsLevelIsAtMostTheConfiguredOne) {
    const struct {
        // 64 bits wide so that large settings reach SetLevel whole. The low 32 bits of 1LL << 32
        // are all zero, so a narrowed value would act as level 0 and let one line through, where
        // the table wants all seven. Negative values also let everything through.
        int64_t configured;
        size_t highest_written;  // lines 0..highest_written come out; 7 means none
    } cases[] = {{0, 0},         {2, 2},        {3, 3},
                 {4, 4},         {5, 5},        {6, 6},
                 {7, 6},         {-1, 6},       {-(1LL << 40), 6},
                 {1LL << 32, 6}, {1LL << 40, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        sink_ = std::make_shared<testing::LogCapture>();
        SetOutput(sink_);
        SetLevel(c.configured);
        std::vector<std::string> want;
        // Writes one line at each of the seven levels and builds the expected list by the same
        // rule. With 2 configured, levels 0, 1 and 2 come out, so three lines are wanted.
        for (uint32_t level = 0; level <= 6; ++level) {
            Entry().Log(static_cast<Level>(level), "x");
            if (level <= c.highest_written) {
                want.push_back("time=\"2021-12-14T11:50:00+08:00\" level=" +
                               std::string(LevelName(static_cast<Level>(level))) + " msg=x\n");
            }
        }
        EXPECT_EQ(Lines(), want);
    }
}

// Covers the debug calls with and without a context. Four calls are made and three lines expected,
// since trace ranks one above the configured 5. The plain functions end their line at msg, with no
// version field.
TEST_F(LevelTest, LevelFiveWritesDebugButNotTrace) {
    SetLevel(5);
    WithContext().Debugf("d{}", 1);
    WithContext().Tracef("t{}", 1);
    Debugf("plain {}", 2);
    Debugln("ln", 3);
    ASSERT_EQ(Lines().size(), 3U);
    EXPECT_THAT(Lines()[0], ::testing::HasSubstr("level=debug msg=d1 version=v3.0.5"));
    EXPECT_THAT(Lines()[1], ::testing::EndsWith("level=debug msg=\"plain 2\"\n"));
    EXPECT_THAT(Lines()[2], ::testing::EndsWith("level=debug msg=\"ln 3\"\n"));
}

// A log argument that counts how often it gets formatted. It holds a plain pointer, so the counter
// must outlive each log call that receives it.
struct Counted {
    int* calls;
};

}  // namespace
}  // namespace kestrune::logger

// A specialization of an fmt template cannot be declared inside kestrune::logger, which is why
// both namespaces are closed above and opened again below. Deriving from the int formatter
// supplies the parsing of the format specification.
template <>
struct fmt::formatter<kestrune::logger::Counted> : fmt::formatter<int> {
    // The argument arrives const, so the count is raised through the pointer. It goes up before
    // printing, so the first use prints 1.
    auto format(const kestrune::logger::Counted& c, format_context& ctx) const {
        ++*c.calls;
        return fmt::formatter<int>::format(*c.calls, ctx);
    }
};

namespace kestrune::logger {
namespace {

// Arguments of a dropped line must not be formatted, which keeps disabled debug calls cheap. The
// Infof at the end is the control: it proves that the counter does work, and that a written line
// formats its argument exactly once.
TEST_F(LevelTest, NothingIsFormattedWhenTheLevelIsOff) {
    int calls = 0;
    WithContext().Debugf("{}", Counted{&calls});
    WithContext().Tracef("{}", Counted{&calls});
    Debugf("{}", Counted{&calls});
    EXPECT_EQ(calls, 0);
    EXPECT_THAT(Lines(), IsEmpty());
    WithContext().Infof("{}", Counted{&calls});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Lines().size(), 1U);
}

class ContextTest : public LoggerFixture {};

// Shows which context slots become fields. An empty trace id adds no field, and a stack without
// frames is just the error text. In the last case the tag slot "t" beats the "x" given among the
// further fields. The job key is 2^51 + 1 and must keep all its digits instead of turning into an
// exponent form.
TEST_F(ContextTest, WithContextFieldsFollowTheSlots) {
    const auto err = kestrune::Error("boom").WithStack("frame1\nframe2");
    const struct {
        const char* name;
        Context ctx;
        std::string want_fields;
    } cases[] = {
        {"background", Context{}, "version=v3.0.5"},
        {"main tag, empty trace id", NewTraceIDContext(NewTagContext({}, "__main__"), ""),
         "tag=__main__ version=v3.0.5"},
        {"all text slots",
         NewUserIDContext(NewTraceIDContext(NewTagContext({}, "t"), "tid"), "uid"),
         "tag=t trace_id=tid user_id=uid version=v3.0.5"},
        {"stack without frames", NewStackContext({}, kestrune::Error("plain")),
         "stack=plain version=v3.0.5"},
        {"stack with frames", NewStackContext({}, err),
         R"(stack="boom\nframe1\nframe2" version=v3.0.5)"},
        {"further fields, the named ones win",
         NewFieldsContext(NewTagContext({}, "t"),
                          {{"job_key", 2251799813685249}, {"element_id", "step 1"}, {"tag", "x"}}),
         R"(element_id="step 1" job_key=2251799813685249 tag=t version=v3.0.5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink_ = std::make_shared<testing::LogCapture>();
        SetOutput(sink_);
        WithContext(c.ctx).Info("m");
        EXPECT_THAT(Lines(), ElementsAre("time=\"2021-12-14T11:50:00+08:00\" level=info msg=m " +
                                         c.want_fields + "\n"));
    }
}

// Unlike an empty trace id, an empty version is not left out: the key stays in the data and the
// line ends in "version=".
TEST_F(ContextTest, EmptyVersionIsStillAField) {
    SetVersion("");
    EXPECT_EQ(WithContext().Data().count("version"), 1U);
    WithContext().Info("m");
    EXPECT_THAT(Lines(),
                ElementsAre("time=\"2021-12-14T11:50:00+08:00\" level=info msg=m version=\n"));
}

// Each New...Context call returns a new context that inherits the slots it does not set. The
// grandchild replaces the tag but still reads trace id "t1" from its parent, and the root sees
// neither change. An unset text slot reads as an empty string, while an unset stack reads as an
// empty optional.
TEST_F(ContextTest, ChildrenLeaveTheirParentUnchanged) {
    const Context root = NewTagContext({}, "__main__");
    const Context child = NewTraceIDContext(root, "t1");
    const Context grandchild = NewTagContext(child, "__request__");
    EXPECT_EQ(FromTagContext(root), "__main__");
    EXPECT_EQ(FromTraceIDContext(root), "");
    EXPECT_EQ(FromTagContext(child), "__main__");
    EXPECT_EQ(FromTraceIDContext(child), "t1");
    EXPECT_EQ(FromTagContext(grandchild), "__request__");
    EXPECT_EQ(FromTraceIDContext(grandchild), "t1");
    EXPECT_EQ(FromUserIDContext(grandchild), "");
    EXPECT_FALSE(FromStackContext(grandchild).has_value());

    const Context with_err = NewStackContext(grandchild, kestrune::Error("e"));
    ASSERT_TRUE(FromStackContext(with_err).has_value());
    EXPECT_EQ(FromStackContext(with_err)->Text(), "e");
    EXPECT_FALSE(FromStackContext(grandchild).has_value());
    // An entry hands back the context it was made from, so the error can still be reached through
    // it.
    EXPECT_EQ(FromStackContext(WithContext(with_err).GetContext())->Text(), "e");
}

// Further fields merge from parent to child. "element_id" goes from "a" to "b" in the later
// context, job_key is inherited, and the earlier context keeps "a". The trace id set in between
// does not disturb them.
TEST_F(ContextTest, FieldsAddUpAlongChildrenAndKeepTheirKind) {
    const Context job = NewFieldsContext({}, {{"job_key", 1}, {"element_id", "a"}});
    const Context later = NewTraceIDContext(NewFieldsContext(job, {{"element_id", "b"}}), "t1");
    EXPECT_EQ(FromFieldsContext(job), (Fields{{"job_key", 1}, {"element_id", "a"}}));
    EXPECT_EQ(FromFieldsContext(later), (Fields{{"job_key", 1}, {"element_id", "b"}}));
    EXPECT_TRUE(FromFieldsContext(Context{}).empty());

    // JSON makes the kind visible: job_key must come out as the number 1, not as a quoted string.
    SetFormatter("json");
    WithContext(later).Info("m");
    EXPECT_THAT(Lines(), ElementsAre(R"({"element_id":"b","job_key":1,"level":"info","msg":"m",)"
                                     R"("time":"2021-12-14T11:50:00+08:00","trace_id":"t1",)"
                                     R"("version":"v3.0.5"})"
                                     "\n"));
}

// WithField and WithFields return new entries and leave the one they are called on alone, so
// `base` still has just tag and version. A tag set on the entry itself replaces the one from the
// context, whereas a tag among the context's further fields loses to it.
TEST_F(ContextTest, EntriesAreValues) {
    const Entry base = WithContext(NewTagContext({}, "x"));
    const Entry more = base.WithField("k", 1).WithFields({{"tag", "overridden"}});
    EXPECT_EQ(base.Data().size(), 2U);
    EXPECT_EQ(more.Data().at("tag"), "overridden");
    base.Info("a");
    more.Info("b");
    EXPECT_THAT(
        Lines(),
        ElementsAre("time=\"2021-12-14T11:50:00+08:00\" level=info msg=a tag=x version=v3.0.5\n",
                    "time=\"2021-12-14T11:50:00+08:00\" level=info msg=b k=1 tag=overridden "
                    "version=v3.0.5\n"));
}

// Writes a line one byte at a time with no lock of its own: if the logger let two lines in at
// once they would interleave (and TSan would see the race).
class ByteWriter : public Writer {
public:
    void Write(std::string_view line) override {
        for (char c : line) {
            text_.push_back(c);
        }
    }
    // Reads the text without a lock, so call it only after the writing threads have been joined.
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

class ConcurrencyTest : public LoggerFixture {};

TEST_F(ConcurrencyTest, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    auto writer = std::make_shared<ByteWriter>();
    // Replaces the capture sink for the threaded part; the fixture's sink is put back once the
    // threads have been joined.
    SetOutput(writer);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // A trace id of its own for each thread makes the lines of different threads distinct,
            // so the set below can tell them apart.
            const Entry entry = WithContext(NewTraceIDContext({}, "t" + std::to_string(t)));
            for (int i = 0; i < kLines; ++i) {
                // WithField makes a new entry for each line, so the thread's `entry` does not
                // collect fields from pass to pass.
                entry.WithField("i", i).Infof("line {} of {}", i, t);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    SetOutput(sink_);

    std::set<std::string> seen;
    // A view into the writer's own string. It stays valid because `writer` is still held here and
    // nothing writes to it any more.
    std::string_view text = writer->Text();
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Text left over without a line break means a torn line. Stopping here also keeps npos out
        // of the arithmetic below.
        ASSERT_NE(end, std::string_view::npos);
        seen.emplace(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    std::set<std::string> want;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            want.emplace(
                fmt::format("time=\"2021-12-14T11:50:00+08:00\" level=info msg=\"line {} of "
                            "{}\" i={} trace_id=t{} version=v3.0.5",
                            i, t, i, t));
        }
    }
    // 8 threads with 500 lines each give 4000 distinct lines. Two mixed lines would form strings
    // that are not in `want`, so the comparison of the sets fails even if the count happens to
    // match.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_TRUE(seen == want);
}

}  // namespace
}  // namespace kestrune::logger
