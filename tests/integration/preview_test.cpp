// POST /kestrune/preview through the built binary: the same description runs once as a job
// through the development gateway and once as a preview, against a real Redis, the fake platform
// and a webhook target; the preview must show what the job did.
#include <csignal>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/service.h"
#include "support/dev_gateway_process.h"
#include "support/fake_platform.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/webhook_target.h"

namespace kestrune::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

constexpr const char* kJobType = "kestrune-preview";

class PreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        ASSERT_TRUE(gateway_.Ready());
        SeedPlatformToken(redis_);
        platform_.SetReply("",
                           FakeReply{200, "application/json", R"({"_id":"A-7","name":"pump"})"});
        target_.SetReply("", Answer(200, "application/json", R"({"echo":{"n":1},"ok":true})"));
        target_.SetReply("/broken", Answer(500, "application/json", R"({"error": "x"})"));
    }

    void TearDown() override {
        if (service_) {
            service_->Signal(SIGTERM);
            EXPECT_EQ(service_->Wait(), 0);
        }
    }

    void startService(const std::string& extra = "Preview: {Enable: true}\n") {
        http_port_ = FreeLoopbackPort();
        auto config =
            WorkerConfig(kJobType, gateway_.GrpcAddress(), redis_.Addr(), platform_.Host());
        config.http_port = http_port_;
        config.extra = extra;
        service_ = StartService(dir_, config);
        ASSERT_TRUE(Serving(*service_, http_port_));
        client_ = std::make_unique<HttpTestClient>(static_cast<uint16_t>(http_port_),
                                                   std::chrono::seconds(30));
    }

    // Runs the description as a job of task step1 and waits for its end.
    json runJob(const json& config, const json& variables) {
        const int64_t key = gateway_.EnqueueWebhookJob(kJobType, "order-flow",
                                                       {{"config", config.dump()}}, variables, 1);
        return gateway_.Job(key, 20000);
    }

    HttpReply post(const std::string& body) {
        return client_->Do("POST", "/kestrune/preview", {{"Content-Type", "application/json"}},
                           body);
    }

    // The preview of the description as task step1; a test failure unless it answers 200 JSON.
    json preview(const json& body) {
        HttpReply reply = post(body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
        auto parsed = json::parse(reply.body, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << reply.body;
        return parsed;
    }

    RedisServer redis_;
    DevGatewayProcess gateway_{KESTRUNE_DEVGATEWAY_BINARY};
    FakePlatform platform_;
    WebhookTarget target_;
    TempDir dir_;
    int http_port_ = 0;
    std::unique_ptr<Process> service_;
    std::unique_ptr<HttpTestClient> client_;
};

const json kVariables = {
    {"#project", "p1"}, {"a", 5}, {"dev", {{"#$node", {{"id", "A-7"}, {"_tableName", "node"}}}}}};

// A variable, moment.js, lodash and a platform lookup, in the URL, the query, a header and the
// body.
json templatedConfig(const WebhookTarget& target) {
    return {{"url", target.URL("/device/${dev.#$node.uid}?q={{a}}")},
            {"method", "POST"},
            {"headers",
             {{"X-Day", "{#moment('2021-03-04').add(${a}, 'days').format('YYYY-MM-DD')#}"},
              {"Authorization", "Bearer s3cret-${a}"}}},
            {"queryParams", {{"sum", "<js>_.sum([${a}, 2, 3])</js>"}}},
            {"body",
             {{"n", "${a}"},
              {"m", "{#${a} + 1#}"},
              {"name", "${dev.#$node.name}"},
              {"tags", "<js>_.map([${a}, 1], function (x) { return x * 2; })</js>"}}},
            {"paramList", {{{"name", "echo_n"}}, {{"name", "ok"}}, {{"name", "missing"}}}},
            {"mustSuccess", true}};
}

TEST_F(PreviewTest, PreviewSendsWhatTheJobSendsAndShowsItsCompletion) {
    startService();
    const json config = templatedConfig(target_);
    json job = runJob(config, kVariables);
    ASSERT_EQ(job["state"], "completed") << job.dump() << service_->Stdout();
    ASSERT_EQ(target_.RequestCount(), 1U);

    json shown = preview({{"config", config}, {"variables", kVariables}, {"elementId", "step1"}});
    auto requests = target_.Requests();
    ASSERT_EQ(requests.size(), 2U);
    const TargetRequest& by_job = requests[0];
    const TargetRequest& by_preview = requests[1];

    // The target got the same bytes from both.
    EXPECT_EQ(by_preview.method, by_job.method);
    EXPECT_EQ(by_preview.target, by_job.target);
    EXPECT_EQ(by_preview.headers, by_job.headers);
    EXPECT_EQ(by_preview.body, by_job.body);
    EXPECT_EQ(by_job.target, "/device/A-7?q=5&sum=10");
    EXPECT_EQ(json::parse(by_job.body),
              json({{"m", 6}, {"n", 5}, {"name", "pump"}, {"tags", {10, 2}}}));
    ASSERT_NE(by_job.Header("X-Day"), nullptr);
    EXPECT_EQ(*by_job.Header("X-Day"), "2021-03-09");
    ASSERT_NE(by_job.Header("Authorization"), nullptr);
    EXPECT_EQ(*by_job.Header("Authorization"), "Bearer s3cret-5");

    // What the preview shows is what was sent, credentials masked; the HTTP client adds only
    // Host, Content-Length and Accept-Encoding on the wire.
    const json& request = shown["request"];
    EXPECT_EQ(request["method"], by_job.method);
    EXPECT_EQ(request["url"], target_.URL(by_job.target));
    EXPECT_EQ(request["body"], by_job.body);
    std::set<std::string> shown_names;
    for (const auto& [name, value] : request["headers"].items()) {
        SCOPED_TRACE(name);
        shown_names.insert(name);
        ASSERT_EQ(by_job.HeaderCount(name), 1U);
        if (name == "Authorization") {
            EXPECT_EQ(value, "***");
        } else {
            EXPECT_EQ(value, *by_job.Header(name));
        }
    }
    std::set<std::string> added;
    for (const auto& [name, value] : by_job.headers) {
        if (shown_names.count(name) == 0) {
            added.insert(name);
        }
    }
    EXPECT_EQ(added, (std::set<std::string>{"Host", "Content-Length", "Accept-Encoding"}));

    // The outcome is the job's completion.
    EXPECT_EQ(shown["outcome"]["kind"], "complete");
    EXPECT_EQ(shown["outcome"]["variables"], job["variables"]);
    EXPECT_EQ(shown["outcome"]["variables"]["step1"],
              json({{"echo_n", 1}, {"ok", true}, {"missing", nullptr}, {"statusCode", 200}}));

    // The rest of the answer, in its order; the parameters as the test endpoint lists them.
    HttpReply reply = post(json({{"config", config}, {"variables", kVariables}}).dump());
    auto ordered = nlohmann::ordered_json::parse(reply.body);
    std::vector<std::string> members;
    for (const auto& [name, value] : ordered.items()) {
        members.push_back(name);
    }
    EXPECT_EQ(members, (std::vector<std::string>{"warnings", "rendered", "request", "response",
                                                 "outcome", "params", "timings"}));
    // The description names a paramList entry the answer lacks.
    EXPECT_EQ(ordered["warnings"].size(), 1U) << ordered["warnings"].dump();
    EXPECT_EQ(ordered["params"].dump(), R"([{"name":"echo_n","type":"数字","example":1},)"
                                        R"({"name":"ok","type":"布尔","example":true}])");
    EXPECT_EQ(shown["rendered"]["url"], target_.URL("/device/A-7?q=5"));
    EXPECT_EQ(shown["rendered"]["headers"]["Authorization"], "***");
    EXPECT_EQ(shown["rendered"]["body"]["m"], 6);
    EXPECT_EQ(shown["response"]["statusCode"], 200);
    EXPECT_EQ(shown["response"]["body"], R"({"echo":{"n":1},"ok":true})");
    EXPECT_EQ(shown["response"]["headers"]["Content-Type"], "application/json");
    for (const char* timing : {"templates_ms", "request_ms", "total_ms"}) {
        SCOPED_TRACE(timing);
        ASSERT_TRUE(shown["timings"][timing].is_number());
        EXPECT_GE(shown["timings"][timing].get<double>(), 0.0);
    }
    EXPECT_GE(shown["timings"]["total_ms"].get<double>(),
              shown["timings"]["request_ms"].get<double>());

    // Both read the asset's name from the platform with the project's token.
    auto reads = platform_.Requests();
    ASSERT_EQ(reads.size(), 3U);
    for (const auto& read : reads) {
        EXPECT_EQ(read.Header("x-request-project"), "p1");
        EXPECT_EQ(read.Header("Authorization"), "Bearer tok");
    }
    // Only the HTTP layer logs the preview; nothing reaches the gateway.
    EXPECT_THAT(service_->Stdout(), HasSubstr("[http] /kestrune/preview-POST-127.0.0.1-200("));
}

TEST_F(PreviewTest, FailuresAnswerTheJobsOwnText) {
    startService();
    const json variables = {{"#project", "p1"}, {"a", 5}, {"v", nullptr}};
    struct Case {
        const char* name;
        json config;
        json variables;
        std::string starts;
        bool reaches_target;
    };
    const Case cases[] = {
        {"no project", {{"url", target_.URL("/")}}, {{"a", 5}}, "未找到项目ID", false},
        {"script error",
         {{"url", target_.URL("/{#{{v}}.x#}")}},
         variables,
         "变量替换错误,替换模版[",
         false},
        {"template error", {{"url", "${nothing}"}}, variables, "变量替换错误,替换模版[", false},
        {"bad method",
         {{"url", target_.URL("/")}, {"method", "PUT"}},
         variables,
         "处理结果错误,发送数据请求错误: 无效http方法:PUT",
         false},
        {"mustSuccess and status 500",
         {{"url", target_.URL("/broken")}, {"mustSuccess", true}},
         variables,
         R"(处理结果错误,请求不成功:{"error": "x"})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json job = runJob(c.config, c.variables);
        ASSERT_EQ(job["state"], "incident") << job.dump();
        const std::string want = job["failures"][0]["errorMessage"];
        EXPECT_THAT(want, StartsWith(c.starts));

        const size_t before = target_.RequestCount();
        json shown = preview({{"config", c.config}, {"variables", c.variables}});
        EXPECT_EQ(shown["outcome"], json({{"kind", "fail"}, {"message", want}})) << shown.dump();
        EXPECT_EQ(target_.RequestCount() - before, c.reaches_target ? 1U : 0U);
        EXPECT_EQ(shown.contains("response"), c.reaches_target);
        EXPECT_TRUE(shown["timings"]["total_ms"].is_number());
    }
    // The script's own message comes through whole.
    json shown = preview({{"config", {{"url", "{#{{v}}.x#}"}}}, {"variables", variables}});
    EXPECT_THAT(shown["outcome"]["message"].get<std::string>(), HasSubstr("脚本函数执行错误,"));
    EXPECT_FALSE(shown.contains("rendered"));
    EXPECT_FALSE(shown.contains("request"));
}

TEST_F(PreviewTest, WithoutSendNothingIsCalled) {
    startService();
    json shown = preview({{"config", templatedConfig(target_)},
                          {"variables", kVariables},
                          {"send", false},
                          {"headers", {{"other", "x"}}}});
    EXPECT_EQ(target_.RequestCount(), 0U);
    EXPECT_EQ(shown["rendered"]["body"]["name"], "pump");
    EXPECT_EQ(shown["request"]["method"], "POST");
    EXPECT_EQ(shown["request"]["url"], target_.URL("/device/A-7?q=5&sum=10"));
    EXPECT_EQ(shown["request"]["headers"]["Authorization"], "***");
    EXPECT_EQ(shown["request"]["headers"]["X-Day"], "2021-03-09");
    for (const char* absent : {"response", "outcome", "params"}) {
        EXPECT_FALSE(shown.contains(absent)) << absent;
    }
    EXPECT_FALSE(shown["timings"].contains("request_ms"));

    // A URL password is masked too; the default task id is "preview".
    shown = preview({{"config", {{"url", "http://user:pw-${a}@127.0.0.1:1/x"}}},
                     {"variables", kVariables},
                     {"send", false}});
    EXPECT_EQ(shown["request"]["url"], "http://user:***@127.0.0.1:1/x");
    EXPECT_EQ(shown["rendered"]["url"], "http://user:***@127.0.0.1:1/x");

    // A description given as the header's text is read as the job reads it.
    shown = preview({{"config", R"({"url":")" + target_.URL("/") + R"("})"},
                     {"variables", kVariables},
                     {"elementId", ""}});
    EXPECT_EQ(shown["outcome"]["kind"], "complete");
    EXPECT_EQ(shown["outcome"]["variables"]["preview"], json({{"statusCode", 200}}));
    shown = preview({{"config", "abc"}, {"variables", kVariables}});
    EXPECT_EQ(shown["outcome"]["message"],
              "转换配置信息错误,invalid character 'a' looking for beginning of value");
}

TEST_F(PreviewTest, LargeAnswerIsShownCut) {
    target_.SetReply("/big", LargeAnswer(200 * 1024));
    startService();
    json shown =
        preview({{"config", {{"url", target_.URL("/big")}, {"paramList", {{{"name", "data"}}}}}},
                 {"variables", kVariables}});
    EXPECT_EQ(shown["response"]["body"].get<std::string>().size(), 64U * 1024U);
    EXPECT_EQ(shown["response"]["truncated"], true);
    EXPECT_EQ(shown["outcome"]["kind"], "complete");
    EXPECT_GT(shown["outcome"]["variables"]["preview"]["data"].get<std::string>().size(),
              100U * 1024U);
}

// The description's outcome options show as the job would use them: a mapped status is the
// BPMN error with its code, trimmed body and variables; resultOnly completes with the result alone.
TEST_F(PreviewTest, OutcomeOptionsShowTheErrorAndResultOnlyCompletion) {
    target_.SetReply("/missing", Answer(404, "application/json", " {\"why\":\"gone\"} "));
    target_.SetReply("/ok", Answer(200, "application/json", R"({"a":1})"));
    startService();
    json shown = preview({{"config",
                           {{"url", target_.URL("/missing")},
                            {"method", "GET"},
                            {"errorMapping", {{{"status", "4xx"}, {"errorCode", "NOT_FOUND"}}}}}},
                          {"variables", kVariables},
                          {"elementId", "step1"}});
    EXPECT_EQ(shown["outcome"]["kind"], "error") << shown.dump();
    EXPECT_EQ(shown["outcome"]["errorCode"], "NOT_FOUND");
    EXPECT_EQ(shown["outcome"]["message"], R"({"why":"gone"})");
    EXPECT_EQ(shown["outcome"]["variables"],
              json({{"step1", {{"statusCode", 404}, {"body", {{"why", "gone"}}}}}}));

    shown = preview({{"config",
                      {{"url", target_.URL("/ok")},
                       {"method", "GET"},
                       {"resultOnly", true},
                       {"paramList", {{{"name", "a"}}}}}},
                     {"variables", kVariables},
                     {"elementId", "step1"}});
    EXPECT_EQ(shown["outcome"]["kind"], "complete") << shown.dump();
    EXPECT_EQ(shown["outcome"]["variables"], json({{"step1", {{"statusCode", 200}, {"a", 1}}}}));
}

// Four previews wait at a slow target; a fifth is turned away at once and the four finish.
TEST_F(PreviewTest, PreviewsRunningAtOnceAreBounded) {
    TargetReply slow = Answer(200, "application/json", R"({"late":true})");
    slow.hold = true;
    slow.answer_on_release = true;
    target_.SetReply("/slow", slow);
    startService();
    const std::string body =
        json({{"config", {{"url", target_.URL("/slow")}}}, {"variables", kVariables}}).dump();
    std::vector<int> statuses(4, 0);
    std::vector<std::thread> waiting;
    for (size_t i = 0; i < statuses.size(); ++i) {
        waiting.emplace_back([&, i] {
            HttpTestClient client(static_cast<uint16_t>(http_port_), std::chrono::seconds(30));
            statuses[i] = client.Do("POST", "/kestrune/preview", {}, body).status;
        });
    }
    const bool all_waiting = Eventually([&] { return target_.InFlight() == 4; });
    HttpReply busy = post(body);
    target_.Release();
    for (auto& t : waiting) {
        t.join();
    }
    ASSERT_TRUE(all_waiting) << target_.InFlight();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.Header("Retry-After"), "1");
    EXPECT_EQ(statuses, std::vector<int>(4, 200));
    EXPECT_EQ(post(body).status, 200);
}

TEST_F(PreviewTest, UnreadableBodiesAnswer400AndTheRouteIsOptIn) {
    startService("");
    EXPECT_EQ(post(R"({"config":{}})").status, 404);
    service_->Signal(SIGTERM);
    ASSERT_EQ(service_->Wait(), 0);

    startService();
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {"not JSON", "abc", "解析参数错误:invalid character 'a' looking for beginning of value"},
        {"empty", "", "解析参数错误:EOF"},
        {"no config", R"({"variables":{}})", "解析参数错误:missing member config"},
        {"send not a boolean", R"({"config":{},"send":"yes"})",
         "解析参数错误:json: cannot unmarshal string into Go struct field PreviewRequest.send of "
         "type bool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply reply = post(c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.body, c.want);
    }
    EXPECT_EQ(target_.RequestCount(), 0U);
}

TEST_F(PreviewTest, PlaygroundIsServedWithThePreviewAlone) {
    startService("");
    EXPECT_EQ(client_->Do("GET", "/kestrune/playground").status, 404);
    service_->Signal(SIGTERM);
    ASSERT_EQ(service_->Wait(), 0);

    startService();
    HttpReply page = client_->Do("GET", "/kestrune/playground");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(page.Header("Content-Security-Policy"), StartsWith("default-src 'self'"));
    EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_THAT(page.body, HasSubstr(R"(<script src="/kestrune/playground/app.js")"));
    HttpReply zipped =
        client_->Do("GET", "/kestrune/playground/app.js", {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(zipped.status, 200);
    EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
    HttpReply again =
        client_->Do("GET", "/kestrune/playground/app.js",
                    {{"Accept-Encoding", "gzip"}, {"If-None-Match", zipped.Header("ETag")}});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
}

// Asked for, the answer begins with the description's slips: members the decoder ignores, scripts
// that are not run, paramList names the answer lacks (only once the call was answered); the rest
// of the answer is what it is without them.
TEST_F(PreviewTest, WarningsNameTheDescriptionsSlips) {
    startService();
    const json config = {{"urll", "x"},
                         {"url", target_.URL("/w?d={#1+1#}")},
                         {"headers", {{"X-N", "{#${a} + 1#}"}}},
                         {"paramList", {{{"name", "echo_m"}}, {{"name", "ok"}}, {{"nmae", "z"}}}}};
    const std::string ignored = R"(unknown member "urll" ignored; did you mean "url"?)";
    const std::string ignored_nested =
        R"(unknown member "paramList[2].nmae" ignored; did you mean "name"?)";
    const std::string script =
        R"(script placeholder "{#1+1#}" holds no variable placeholder: it is not run and stays )"
        R"("1+1")";
    const std::string near_miss =
        R"(paramList name "echo_m" is not in the answer; its output is null; did you mean )"
        R"("echo_n"?)";
    const std::string unnamed = R"(paramList name "" is not in the answer; its output is null)";

    HttpReply reply =
        post(json({{"config", config}, {"variables", kVariables}, {"warnings", true}}).dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto shown = nlohmann::ordered_json::parse(reply.body);
    EXPECT_EQ(shown.begin().key(), "warnings");
    EXPECT_EQ(shown["warnings"],
              nlohmann::ordered_json::array({ignored_nested, ignored, script, near_miss, unnamed}));
    EXPECT_EQ(shown["request"]["url"], target_.URL("/w?d=1+1"));

    // Asked for by default; turned off: no warnings, and every other member as with them.
    json by_default = preview({{"config", config}, {"variables", kVariables}});
    EXPECT_EQ(by_default["warnings"], json::parse(reply.body)["warnings"]);
    json plain = preview({{"config", config}, {"variables", kVariables}, {"warnings", false}});
    EXPECT_FALSE(plain.contains("warnings"));
    json asked = json::parse(reply.body);
    for (json* answer : {&plain, &asked}) {
        answer->erase("warnings");
        answer->erase("timings");
    }
    EXPECT_EQ(plain, asked);

    // Not sent: nothing is known of the answer.
    json unsent = preview(
        {{"config", config}, {"variables", kVariables}, {"warnings", true}, {"send", false}});
    EXPECT_EQ(unsent["warnings"], json::array({ignored_nested, ignored, script}));

    // Templates that fail: the description as posted is checked.
    json failed = preview({{"config", {{"urll", "x"}, {"url", "${nothing}"}}},
                           {"variables", kVariables},
                           {"warnings", true}});
    EXPECT_EQ(failed["outcome"]["kind"], "fail");
    EXPECT_EQ(failed["warnings"], json::array({ignored}));

    // A description without slips has an empty list; its text form is checked as well.
    json clean = preview({{"config", json({{"url", target_.URL("/")}}).dump()},
                          {"variables", kVariables},
                          {"warnings", true}});
    EXPECT_EQ(clean["warnings"], json::array());
}

// Idempotency-Key is the job's key for a job; every preview has a key of its own.
TEST_F(PreviewTest, EveryPreviewSendsItsOwnIdempotencyKey) {
    startService();
    const json body = {{"config", {{"url", target_.URL("/idem")}, {"idempotencyKey", true}}},
                       {"variables", kVariables}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(preview(body)["outcome"]["kind"], "complete");
    }
    std::set<std::string> keys;
    for (const auto& request : target_.Requests()) {
        ASSERT_NE(request.Header("Idempotency-Key"), nullptr);
        const std::string key = *request.Header("Idempotency-Key");
        EXPECT_GT(std::stoll(key), 0) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 3U);
}

}  // namespace
}  // namespace kestrune::testing
