/*
 * Runs jobs through the flow frame and checks which command each one sends back: a completion, a
 * failure or a thrown BPMN error. The FlowTest fixture builds two real work pools, a platform
 * client with nothing to reach, a log capture and a FakeJobClient that records commands instead of
 * sending them. A test builds a job from header and variable texts, wraps a handler, and passes
 * both to runAsync, which calls FlowAsync and waits until the slot callback fires. Only after that
 * wait does it read the recorded commands, the log text and what the handler saw. A few tests call
 * prepareJob, OutcomeOf, FailureOf or NeedsLookup directly and send nothing.
 */
#include "flow/flow.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "exec/work_pool.h"
#include "logger/writer.h"
#include "support/log_capture.h"

namespace kestrune::flow {
namespace {

using ::testing::HasSubstr;
using util::json::Value;

// Uses EXPECT rather than ASSERT because the function returns a value, which a fatal assertion
// does not allow. Text that does not parse marks the test as failed and yields a null Value, so
// the caller goes on with null.
Value parse(std::string_view text) {
    auto value = util::json::Parse(text);
    EXPECT_TRUE(value) << value.error().Text();
    return value ? *value : Value();
}

// Records the commands a job sends; either may be told to fail.
class FakeJobClient : public zeebe::JobClient {
public:
    // The command is recorded before the refusal is looked at, so a test can see a refused command
    // as well as the error it led to. FailJob and ThrowError keep the same order.
    Result<void> CompleteJob(int64_t job_key, const std::string& variables) override {
        completed.emplace_back(job_key, variables);
        if (complete_error) {
            return Fail(*complete_error);
        }
        return {};
    }
    Result<void> FailJob(int64_t job_key,
                         int32_t retries,
                         const std::string& message,
                         std::chrono::milliseconds retry_back_off) override {
        failed.push_back({job_key, retries, message, retry_back_off});
        if (fail_error) {
            return Fail(*fail_error);
        }
        return {};
    }
    Result<void> ThrowError(int64_t job_key,
                            const std::string& error_code,
                            const std::string& message,
                            const std::string& variables) override {
        thrown.push_back({job_key, error_code, message, variables});
        if (throw_error) {
            return Fail(*throw_error);
        }
        return {};
    }

    struct Failure {
        int64_t key;
        int32_t retries;
        std::string message;
        std::chrono::milliseconds retry_back_off;
    };
    struct Thrown {
        int64_t key;
        std::string code;
        std::string message;
        std::string variables;
    };
    std::vector<std::pair<int64_t, std::string>> completed;
    std::vector<Failure> failed;
    std::vector<Thrown> thrown;
    // Each of the three texts, when set, makes its own command return that error; when unset the
    // command succeeds. They stay set until the client is replaced, so a test wanting a clean one
    // makes a new FakeJobClient.
    std::optional<std::string> complete_error;
    std::optional<std::string> fail_error;
    std::optional<std::string> throw_error;
};

// A handler that answers at once, as the tests' handlers do.
using Handler = std::function<Reply(const std::string& project_id, const Value& config)>;

// Calls done on the thread that called the handler, before the handler itself returns. The step
// function is ignored, so jobs run this way mark no call start or answer of their own.
AsyncHandler async(Handler handler) {
    return [handler](const std::string& project_id, const Value& config, StepFunc /*at*/,
                     std::function<void(Reply)> done) { done(handler(project_id, config)); };
}

// The frame as the worker runs it: real CPU and lookup pools, a fake gateway client.
class FlowTest : public ::testing::Test {
protected:
    // The logger's output and level are not members of the fixture, so TearDown has to put them
    // back. The pools are checked before they are dereferenced; a fatal failure here also keeps
    // the test body from running.
    void SetUp() override {
        logger::SetOutput(sink_);
        logger::SetLevel(5);
        auto cpu = exec::WorkPool::Start(2);
        auto lookups = exec::WorkPool::Start(2);
        ASSERT_TRUE(cpu && lookups);
        runners_ = JobRunners{*cpu, *lookups};
    }
    // The step hook is cleared for each test, also for those that never set one, so an injected
    // fault cannot carry over into the next test. A test may have closed the CPU pool itself, in
    // which case this is its second Close.
    void TearDown() override {
        SetStepHook(nullptr);
        runners_.cpu->Close();
        runners_.lookups->Close();
        logger::SetOutput(nullptr);
        logger::SetLevel(4);
    }

    // Runs one job through FlowAsync and waits (at most 30 s) until its slot comes back.
    void runAsync(const zeebe::Job& j,
                  AsyncHandler handler,
                  const OutcomeSettings& settings = {},
                  std::shared_ptr<const std::atomic<bool>> stopping = nullptr) {
        // The promise and the counter are shared with the callback, not captured by reference,
        // because the callback can still run after a timed-out wait has made this function return.
        auto finished = std::make_shared<std::promise<void>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto future = finished->get_future();
        FlowAsync(
            logger::Context{}, client_, std::make_shared<const zeebe::Job>(j), api_, runners_,
            std::move(handler),
            [finished, calls] {
                // Only the first call may fulfil the promise: a second set_value would throw
                // std::future_error inside a worker. Later calls are merely counted, and the check
                // for exactly one call after the wait reports those made by then.
                if (calls->fetch_add(1) == 0) {
                    finished->set_value();
                }
            },
            settings, std::move(stopping));
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the job's slot did not come back";
        EXPECT_EQ(calls->load(), 1);
    }

    // The fixed values come back in the expectations: key 42 in the recorded commands, "step1" as
    // the name a result is stored under, and 3 retries, which an ordinary failure turns into 2.
    static zeebe::Job job(const std::string& headers, const std::string& variables) {
        zeebe::Job j;
        j.set_key(42);
        j.set_bpmnprocessid("order-flow");
        j.set_elementid("step1");
        j.set_retries(3);
        j.set_customheaders(headers);
        j.set_variables(variables);
        return j;
    }

    void run(const zeebe::Job& j, const Handler& handler) { runAsync(j, async(handler)); }

    // A handler that returns result and records the project id and configuration it got.
    Handler returning(Result<Object> result) {
        // Captures this, so the handler must not outlive the fixture. It may write the seen_
        // members on a pool thread; the tests read them after runAsync has waited for the job's
        // end, which keeps the two accesses apart.
        return [this, result](const std::string& project_id, const Value& config) {
            seen_project_ = project_id;
            seen_config_ = config;
            return result;
        };
    }

    std::shared_ptr<FakeJobClient> client_ = std::make_shared<FakeJobClient>();
    JobRunners runners_;
    // No Redis and no reachable service: a template that reaches the platform fails.
    std::shared_ptr<api::Client> api_ = api::NewClient(nullptr, api::Config{"", "127.0.0.1:1", 1});
    std::shared_ptr<kestrune::testing::LogCapture> sink_ =
        std::make_shared<kestrune::testing::LogCapture>();
    // Optional so that a handler that never ran (no value) can be told from one that got an empty
    // project id. Unlike the client, it is not reset between runs within one test.
    std::optional<std::string> seen_project_;
    Value seen_config_;
};

TEST_F(FlowTest, FailuresFailTheJobWithOneRetryLess) {
    struct Case {
        const char* name;
        std::string headers;
        std::string variables;
        Result<Object> result;
        const char* want;
    };
    // The config header is a JSON string that itself holds JSON, so it is decoded twice. Here the
    // header gives the text {"url":"${a}"}, and with a = "x" the handler would get {"url":"x"}.
    const std::string config = R"({"config":"{\"url\":\"${a}\"}"})";
    const std::string vars = R"({"#project":"p1","a":"x"})";
    // The cases follow the stages a job passes through, each giving valid input for the stages
    // before the one it breaks. The missing variable case has the config text "${b}" in quotes,
    // which is valid JSON, so it gets as far as substitution. The last case has percent signs in
    // the handler's error, which must come out as they went in and not be read as a format.
    const Case cases[] = {
        {"headers not JSON", "nope", vars, Object{},
         "获取header错误,invalid character 'o' in literal null (expecting 'u')"},
        {"header not a string", R"({"config":1})", vars, Object{},
         "获取header错误,json: cannot unmarshal number into Go value of type string"},
        {"no config header", R"({"other":"x"})", vars, Object{}, "未找到配置字段"},
        {"variables not JSON", config, "[1", Object{}, "获取变量错误,unexpected end of JSON input"},
        {"no project", config, R"({"a":"x"})", Object{}, "未找到项目ID"},
        {"config not JSON", R"({"config":"abc"})", vars, Object{},
         "转换配置信息错误,invalid character 'a' looking for beginning of value"},
        {"missing variable", R"({"config":"\"${b}\""})", vars, Object{},
         "变量替换错误,替换模版[${b}]数据错误,变量值[b]不存在或格式不正确"},
        {"handler error with %", config, vars, Fail("50% done %s %d"),
         "处理结果错误,50% done %s %d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case keeps the command counts at one. The log capture is not
        // renewed, so the check on its text is for a substring among the lines of the cases so
        // far.
        client_ = std::make_shared<FakeJobClient>();
        run(job(c.headers, c.variables), returning(c.result));
        EXPECT_TRUE(client_->completed.empty());
        ASSERT_EQ(client_->failed.size(), 1U);
        EXPECT_EQ(client_->failed[0].key, 42);
        EXPECT_EQ(client_->failed[0].retries, 2);
        EXPECT_EQ(client_->failed[0].message, c.want);
        EXPECT_THAT(sink_->Text(), HasSubstr(std::string("流程 [order-flow] ") + c.want));
    }
}

TEST_F(FlowTest, ResultIsStoredUnderTheElementIdWithAllVariables) {
    // A template that is the whole string keeps the variable's type, while one inside a longer
    // string becomes text: with a = 5, "${a}" gives the number 5 and "id=${a}" gives "id=5". The
    // job already has a variable step1 = "old", which the handler's result must replace while the
    // other variables go back unchanged.
    run(job(R"({"config":"{\"n\":\"${a}\",\"t\":\"id=${a}\"}"})",
            R"({"#project":"p1","a":5,"step1":"old","z":{"k":[1]}})"),
        returning(Object{{"statusCode", 200}, {"v", "x"}}));
    ASSERT_TRUE(client_->failed.empty()) << client_->failed[0].message;
    ASSERT_EQ(client_->completed.size(), 1U);
    EXPECT_EQ(client_->completed[0].first, 42);
    EXPECT_EQ(client_->completed[0].second,
              R"({"#project":"p1","a":5,"step1":{"statusCode":200,"v":"x"},"z":{"k":[1]}})");
    EXPECT_EQ(seen_project_, "p1");
    EXPECT_EQ(seen_config_, parse(R"({"n":5,"t":"id=5"})"));
    EXPECT_THAT(sink_->Text(), HasSubstr("执行任务 [order-flow] 成功"));
}

// A #project that is present but null counts as an empty id and the handler still runs; only a
// missing key fails the job. An empty result adds no step1 entry. The variables are written out
// anew rather than echoed, which is why 1e21 returns as 1e+21 and "<&>" with its three characters
// escaped.
TEST_F(FlowTest, EmptyResultLeavesTheVariablesAndNullProjectIsEmpty) {
    run(job(R"({"config":"null"})", R"({"#project":null,"b":1e21,"s":"<&>"})"),
        returning(Object{}));
    ASSERT_EQ(client_->completed.size(), 1U);
    EXPECT_EQ(client_->completed[0].second,
              R"({"#project":null,"b":1e+21,"s":"\u003c\u0026\u003e"})");
    EXPECT_EQ(seen_project_, "");
    EXPECT_TRUE(seen_config_.is_null());
}

TEST_F(FlowTest, EveryLineOfAJobNamesIt) {
    auto completed = job(R"({"config":"{\"n\":\"${a}\"}"})", R"({"#project":"p1","a":5})");
    completed.set_processinstancekey(4503599627370497);
    run(completed, returning(Object{{"k", 1}}));
    client_ = std::make_shared<FakeJobClient>();
    client_->fail_error = "rpc error: code = Unavailable desc = down";
    auto failed = completed;
    // Without a config header the second job fails before its variables are logged, and its fail
    // command is refused. It therefore adds two lines to the four of the completed job, giving the
    // six expected below.
    failed.set_customheaders("{}");
    run(failed, returning(Object{}));

    const auto lines = sink_->Lines();
    // Headers, variables, filled-in templates, done; the failure and its refused command.
    ASSERT_EQ(lines.size(), 6U) << sink_->Text();
    for (const auto& line : lines) {
        EXPECT_THAT(line, HasSubstr(" bpmn_process_id=order-flow element_id=step1 job_key=42 "
                                    "process_instance_key=4503599627370497 version="));
    }
}

// A refused completion is followed by a fail command carrying the refusal, so the engine still
// hears about the job. If the fail command is refused too, the refusal is only logged. In both
// runs runAsync also checks that the slot came back. The numeric #project 7 reaches the handler as
// the text "7".
TEST_F(FlowTest, CommandFailuresAreReportedAndLogged) {
    client_->complete_error = "rpc error: code = NotFound desc = gone";
    run(job(R"({"config":"{}"})", R"({"#project":7})"), returning(Object{{"k", 1}}));
    ASSERT_EQ(client_->failed.size(), 1U);
    EXPECT_EQ(client_->failed[0].message, "发请求错误,rpc error: code = NotFound desc = gone");
    EXPECT_EQ(seen_project_, "7");

    client_ = std::make_shared<FakeJobClient>();
    client_->fail_error = "rpc error: code = Unavailable desc = down";
    run(job("{}", "{}"), returning(Object{}));
    EXPECT_THAT(sink_->Text(),
                HasSubstr("流程 [order-flow] 失败请求错误,fail job 42: rpc error: code = "
                          "Unavailable desc = down"));
}

// The job's endings besides a plain completion: BPMN errors, result-only completions, retry
// back-off and bounded failure texts.
class FlowOutcomeTest : public FlowTest {
protected:
    // The reply is copied into the handler, so the caller's object need not live until a pool
    // thread runs it. The job's variable o is there to show whether a completion carries the other
    // variables or the result alone.
    void runWith(const Reply& reply, const OutcomeSettings& settings = {}) {
        runAsync(job(R"({"config":"{}"})", R"({"#project":"p1","o":1})"),
                 async([reply](const std::string&, const Value&) { return reply; }), settings);
    }
};

TEST_F(FlowOutcomeTest, ThrownErrorIsSentWithItsVariablesUnderTheElementId) {
    Reply reply(Object{});
    // The variables are given with statusCode first and expected with body first, because objects
    // are written in key order. The job's own variables, #project and o, are not sent with a
    // thrown error.
    reply.thrown = ThrownError{"NOT_FOUND", "gone", parse(R"({"statusCode":404,"body":"x"})")};
    runWith(reply);
    EXPECT_TRUE(client_->completed.empty());
    EXPECT_TRUE(client_->failed.empty());
    ASSERT_EQ(client_->thrown.size(), 1U);
    EXPECT_EQ(client_->thrown[0].key, 42);
    EXPECT_EQ(client_->thrown[0].code, "NOT_FOUND");
    EXPECT_EQ(client_->thrown[0].message, "gone");
    EXPECT_EQ(client_->thrown[0].variables, R"({"step1":{"body":"x","statusCode":404}})");
}

TEST_F(FlowOutcomeTest, RefusedThrowErrorFailsTheJobWithTheRefusalAndTheBackOff) {
    client_->throw_error = "rpc error: code = NotFound desc = gone";
    Reply reply(Object{});
    // Null variables are sent as an empty text, not as {"step1":null}. When the engine refuses the
    // thrown error, the job falls back to a fail command, and the reply's own back-off of 2000 ms
    // goes with it.
    reply.thrown = ThrownError{"E", "m", Value()};
    reply.retry_back_off = std::chrono::milliseconds(2000);
    runWith(reply);
    ASSERT_EQ(client_->thrown.size(), 1U);
    EXPECT_EQ(client_->thrown[0].variables, "");
    ASSERT_EQ(client_->failed.size(), 1U);
    EXPECT_EQ(client_->failed[0].message, "发请求错误,rpc error: code = NotFound desc = gone");
    EXPECT_EQ(client_->failed[0].retry_back_off, std::chrono::milliseconds(2000));
}

// A reply can hold both an error and a thrown error. The error is looked at first, so the job
// fails as usual and no BPMN error is sent.
TEST_F(FlowOutcomeTest, AnErrorWinsOverAThrownError) {
    Reply reply(Fail("解析http结果错误: x"));
    reply.thrown = ThrownError{"E", "m", Value()};
    runWith(reply);
    EXPECT_TRUE(client_->thrown.empty());
    ASSERT_EQ(client_->failed.size(), 1U);
    EXPECT_EQ(client_->failed[0].message, "处理结果错误,解析http结果错误: x");
}

TEST_F(FlowOutcomeTest, ResultOnlyCompletionsCarryTheResultAlone) {
    struct Case {
        const char* name;
        // Three states: unset leaves the choice to the service's setting, while true or false
        // overrides it. The last case has false against a service default of true, and all
        // variables are sent.
        std::optional<bool> result_only;
        bool service_default;
        const char* want;
    };
    const Case cases[] = {
        {"default: all variables", std::nullopt, false,
         R"({"#project":"p1","o":1,"step1":{"k":1}})"},
        {"description asks", true, false, R"({"step1":{"k":1}})"},
        {"service asks", std::nullopt, true, R"({"step1":{"k":1}})"},
        {"description wins over the service", false, true,
         R"({"#project":"p1","o":1,"step1":{"k":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client_ = std::make_shared<FakeJobClient>();
        Reply reply(Object{{"k", 1}});
        reply.result_only = c.result_only;
        OutcomeSettings settings;
        settings.complete_with_result_only = c.service_default;
        runWith(reply, settings);
        ASSERT_EQ(client_->completed.size(), 1U);
        EXPECT_EQ(client_->completed[0].second, c.want);
    }
}

TEST_F(FlowOutcomeTest, FailuresCarryTheJobsOrTheServicesBackOff) {
    OutcomeSettings settings;
    settings.retry_back_off = std::chrono::milliseconds(500);
    // The three runs share one client, so their failures are recorded in order: index 0 has the
    // reply's 2000 ms, which beats the service's 500 ms, and indexes 1 and 2 fall back to 500 ms.
    Reply own(Fail("x"));
    own.retry_back_off = std::chrono::milliseconds(2000);
    runWith(own, settings);
    runWith(Reply(Fail("y")), settings);
    // A job that fails before its handler runs has only the service's.
    runAsync(job("nope", "{}"), async(returning(Object{})), settings);
    ASSERT_EQ(client_->failed.size(), 3U);
    EXPECT_EQ(client_->failed[0].retry_back_off, std::chrono::milliseconds(2000));
    EXPECT_EQ(client_->failed[1].retry_back_off, std::chrono::milliseconds(500));
    EXPECT_EQ(client_->failed[2].retry_back_off, std::chrono::milliseconds(500));
}

TEST_F(FlowOutcomeTest, MessagesAreValidUTF8WithinTheBound) {
    OutcomeSettings settings;
    // The bound counts bytes and includes both the prefix and the ellipsis. The prefix takes 19
    // bytes (six characters of three bytes and a comma) and the ellipsis 3, so 64 - 19 - 3 = 42 of
    // the 1000 letters remain. A thrown message has no prefix and keeps 61 letters; its invalid
    // last byte falls in the part cut off. In the short message the invalid byte is replaced by
    // U+FFFD.
    settings.max_message_length = 64;
    runWith(Reply(Fail("bad \xff byte")), settings);
    runWith(Reply(Fail(std::string(1000, 'a'))), settings);
    Reply thrown(Object{});
    thrown.thrown = ThrownError{"E", std::string(100, 'b') + "\xfe", Value()};
    runWith(thrown, settings);
    ASSERT_EQ(client_->failed.size(), 2U);
    EXPECT_EQ(client_->failed[0].message, "处理结果错误,bad \uFFFD byte");
    const std::string prefix = "处理结果错误,";
    EXPECT_EQ(client_->failed[1].message, prefix + std::string(64 - 3 - prefix.size(), 'a') + "…");
    ASSERT_EQ(client_->thrown.size(), 1U);
    EXPECT_EQ(client_->thrown[0].message, std::string(61, 'b') + "…");
}

TEST_F(FlowOutcomeTest, OutcomeNeedsNoGateway) {
    const auto j = job(R"({"config":"{}"})", R"({"#project":"p"})");
    // Preparing a job and working out its outcome are separate from sending it, so they can be
    // called without FlowAsync or the pools. The outcome keeps the message " m " with its spaces,
    // and the fake client has recorded nothing.
    auto prepared = prepareJob(logger::Context{}, j, *api_);
    ASSERT_TRUE(prepared) << prepared.error().Text();
    Reply reply(Object{});
    reply.thrown = ThrownError{"C", " m ", Value()};
    auto outcome = OutcomeOf(j, *prepared, reply, OutcomeSettings{});
    EXPECT_EQ(outcome.kind, Outcome::Kind::kError);
    EXPECT_EQ(outcome.error_code, "C");
    EXPECT_EQ(outcome.message, " m ");
    EXPECT_TRUE(client_->thrown.empty());
}

// Every failure carries the kind of step it came from to the metrics, whatever its text says.
TEST_F(FlowTest, EachFailureCarriesItsStepKind) {
    using metrics::FailReason;
    struct Case {
        const char* name;
        std::string headers;
        std::string variables;
        Result<Object> result;  // the handler's, when the templates are filled in
        FailReason want;
    };
    const std::string vars = R"({"#project":"p1","a":"x"})";
    // The kind is set where the failure arises, not read from its text: the last case has the
    // wording of a header failure but keeps the kind kAnswer. A handler error without a kind
    // counts as kTemplate. A variable missing inside a script is kTemplate too, since variables
    // are filled in before the script runs; only the malformed script itself gives kScript.
    const Case cases[] = {
        {"headers not JSON", "nope", vars, Object{}, FailReason::kHeader},
        {"no config header", R"({"other":"x"})", vars, Object{}, FailReason::kHeader},
        {"variables not JSON", R"({"config":"{}"})", "[1", Object{}, FailReason::kVariables},
        {"no project", R"({"config":"{}"})", R"({"a":"x"})", Object{}, FailReason::kProject},
        {"config not JSON", R"({"config":"abc"})", vars, Object{}, FailReason::kConfig},
        {"missing variable", R"({"config":"\"${b}\""})", vars, Object{}, FailReason::kTemplate},
        {"script error", R"({"config":"\"{#${a}.(#}\""})", vars, Object{}, FailReason::kScript},
        {"missing variable in a script", R"({"config":"\"{#${b}#}\""})", vars, Object{},
         FailReason::kTemplate},
        {"handler error without a kind", R"({"config":"{}"})", vars, Fail("x"),
         FailReason::kTemplate},
        {"handler error with its kind", R"({"config":"{}"})", vars,
         Fail(WithReason(Error("请求不成功:x"), FailReason::kStatus)), FailReason::kStatus},
        {"a text that looks like another step", R"({"config":"{}"})", vars,
         Fail(WithReason(Error("获取header错误"), FailReason::kAnswer)), FailReason::kAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto j = job(c.headers, c.variables);
        auto prepared = prepareJob(logger::Context{}, j, *api_);
        // When preparation fails, the case's handler result is never looked at and the outcome is
        // made from the preparation's error. Both paths give an Outcome, so the checks below serve
        // for either.
        Outcome outcome = prepared ? OutcomeOf(j, *prepared, Reply(c.result), OutcomeSettings{})
                                   : FailureOf(prepared.error(), {}, OutcomeSettings{});
        EXPECT_EQ(outcome.kind, Outcome::Kind::kFail);
        // Comparing names instead of enum values makes a mismatch print the two reasons in words.
        EXPECT_EQ(metrics::FailReasonName(outcome.reason), metrics::FailReasonName(c.want));
    }
}

// The step the fault hook throws at, for the test below; set before a job runs.
std::atomic<Step> fault_at{Step::kDecode};

void throwAtFault(Step step) {
    if (step == fault_at.load()) {
        throw std::runtime_error("injected fault");
    }
}

// A throw anywhere in a job still ends it exactly once: failed with the step's name, its slot
// back, and the next job runs as usual.
TEST_F(FlowTest, AFaultInAnyStepFailsTheJobAndFreesItsSlot) {
    struct Case {
        Step step;
        std::string config;
        const char* want;
    };
    // dev.#$node.name reads the platform: the hook throws before the read.
    const Case cases[] = {
        {Step::kDecode, "{}", "job abandoned: decoding"},
        {Step::kTemplates, "{}", "job abandoned: templates"},
        {Step::kScript, R"({\"s\":\"{#${a}+1#}\"})", "job abandoned: script"},
        {Step::kLookup, R"({\"n\":\"${dev.#$node.name}\"})", "job abandoned: lookup"},
        {Step::kCallStart, "{}", "job abandoned: call start"},
        {Step::kAnswer, "{}", "job abandoned: answer"},
        {Step::kCompletion, "{}", "job abandoned: completion"},
    };
    const std::string vars = R"({"#project":"p1","a":1,"dev":{"id":"n1","_tableName":"node"}})";
    // Marks the call's steps as the webhook handler does, answering from another thread.
    AsyncHandler handler = [this](const std::string&, const Value&, StepFunc at,
                                  std::function<void(Reply)> done) {
        // A fault at this mark leaves the handler before anything is posted. A fault at the
        // kAnswer mark leaves the posted task before done is called. In both cases the job has to
        // end without a reply.
        at(Step::kCallStart);
        bool posted = runners_.cpu->Post([at, done] {
            at(Step::kAnswer);
            done(Reply(Object{{"k", 1}}));
        });
        ASSERT_TRUE(posted);
    };
    SetStepHook(throwAtFault);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(StepName(c.step)));
        client_ = std::make_shared<FakeJobClient>();
        fault_at = c.step;
        runAsync(job(R"({"config":")" + c.config + R"("})", vars), handler);
        EXPECT_TRUE(client_->completed.empty());
        ASSERT_EQ(client_->failed.size(), 1U);
        EXPECT_EQ(client_->failed[0].message, c.want);
        EXPECT_EQ(client_->failed[0].retries, 2);

        // The next job, without the fault, completes.
        fault_at = static_cast<Step>(99);
        client_ = std::make_shared<FakeJobClient>();
        runAsync(job(R"({"config":"{}"})", vars), handler);
        EXPECT_EQ(client_->completed.size(), 1U);
        EXPECT_TRUE(client_->failed.empty());
    }
}

// A job the handler never answers, and one refused by a closed pool, end all the same; once the
// service stops they are handed back with their retries and no back-off.
TEST_F(FlowTest, DroppedOrRefusedJobsEndExactlyOnce) {
    const auto j = job(R"({"config":"{}"})", R"({"#project":"p1"})");
    OutcomeSettings settings;
    settings.retry_back_off = std::chrono::milliseconds(700);
    // Returns without calling or keeping done, so the frame itself has to notice that no reply can
    // come. This handler marks no step, which is why the message names the last step marked before
    // it, the templates.
    AsyncHandler dropping = [](const std::string&, const Value&, StepFunc,
                               std::function<void(Reply)>) {};
    runAsync(j, dropping, settings);
    ASSERT_EQ(client_->failed.size(), 1U);
    EXPECT_EQ(client_->failed[0].message, "job abandoned: templates");
    EXPECT_EQ(client_->failed[0].retries, 2);
    EXPECT_EQ(client_->failed[0].retry_back_off, std::chrono::milliseconds(700));

    auto stopping = std::make_shared<std::atomic<bool>>(true);
    client_ = std::make_shared<FakeJobClient>();
    // Differs from the run above only in the stopping flag, already true when the job starts. The
    // retries stay at 3 instead of dropping to 2, and the 700 ms back-off is not applied.
    runAsync(j, dropping, settings, stopping);
    ASSERT_EQ(client_->failed.size(), 1U);
    EXPECT_EQ(client_->failed[0].retries, 3);
    EXPECT_EQ(client_->failed[0].retry_back_off, std::chrono::milliseconds(0));

    // With the pool closed the job cannot be posted at all, so it has to be failed without the
    // handler ever running. Nothing in this test may use the CPU pool after this point.
    runners_.cpu->Close();
    client_ = std::make_shared<FakeJobClient>();
    runAsync(j, async(returning(Object{})), settings);
    ASSERT_EQ(client_->failed.size(), 1U);
    EXPECT_EQ(client_->failed[0].message, "job abandoned: work pool full or closed");
    EXPECT_TRUE(client_->completed.empty());
}

// A job whose templates read the platform fills them in on the lookup pool; one that does not
// never waits for it.
TEST_F(FlowTest, LookupsRunOffTheCPUPool) {
    struct Case {
        const char* config;
        bool lookup;
    };
    // Not each #$ name needs the platform: the time and the @#$x form do not, while device fields,
    // user fields and system variables do. The search goes into arrays, nested objects and script
    // parts, as the fifth case shows.
    const Case cases[] = {
        {R"({"u":"${a}"})", false},
        {R"({"t":"${#$time}"})", false},
        {R"({"u":"@#$x"})", false},
        {R"({"n":"${dev.#$node.name}"})", true},
        {R"({"l":["x",{"s":"{#${dev.#$user.name}#}"}]})", true},
        {R"({"v":"${#$systemVariable.k}"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(NeedsLookup(parse(c.config)), c.lookup);
    }

    // Both lookup threads held: a job without lookups still completes.
    auto release = std::make_shared<std::promise<void>>();
    // Shared, as both blocked tasks wait on the same promise. SetUp starts the lookup pool with
    // two threads, so two tasks fill it. The 30 s limit lets each thread go by itself if the
    // release never comes.
    std::shared_future<void> released = release->get_future().share();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(
            runners_.lookups->Post([released] { released.wait_for(std::chrono::seconds(30)); }));
    }
    run(job(R"({"config":"{\"u\":\"${a}\"}"})", R"({"#project":"p1","a":1})"), returning(Object{}));
    EXPECT_EQ(client_->completed.size(), 1U);
    release->set_value();
}

}  // namespace
}  // namespace kestrune::flow
