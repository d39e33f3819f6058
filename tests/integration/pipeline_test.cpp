// Jobs through the built binary: the development gateway hands them out over gRPC, kestrune fills
// in the templates (variables, a script, a platform lookup through a real Redis token and the fake
// platform), calls the webhook target and completes or fails every job.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/service.h"
#include "support/dev_gateway_process.h"
#include "support/fake_platform.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/webhook_target.h"

namespace kestrune::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

constexpr const char* kJobType = "kestrune-e2e";

// The process's thread count from /proc (0 when unreadable).
int threadCount(const Process& p) {
    const std::string status = ReadFile("/proc/" + std::to_string(p.Pid()) + "/status");
    auto at = status.find("Threads:");
    return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 8);
}

// Whether the process has the script engine's library mapped.
bool mapsScriptEngine(const Process& p) {
    return ReadFile("/proc/" + std::to_string(p.Pid()) + "/maps").find("javascriptcoregtk") !=
           std::string::npos;
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        ASSERT_TRUE(gateway_.Ready());
        SeedPlatformToken(redis_);
        platform_.SetReply("",
                           FakeReply{200, "application/json", R"({"_id":"A-7","name":"pump"})"});
        target_.SetReply("", Answer(200, "application/json", R"({"echo":{"n":1},"ok":true})"));
    }

    // Starts kestrune against the gateway, Redis and the platform; waits for its HTTP line.
    void startService(const std::string& extra = "") {
        http_port_ = FreeLoopbackPort();
        auto config =
            WorkerConfig(kJobType, gateway_.GrpcAddress(), redis_.Addr(), platform_.Host());
        config.http_port = http_port_;
        config.log = "{Level: 5, Output: stdout}";
        config.extra = extra;
        service_ = StartService(dir_, config);
        ASSERT_TRUE(Serving(*service_));
    }

    // count copies of a job whose webhook waits at the target's held path until Release.
    std::vector<int64_t> enqueueHeld(int count) {
        TargetReply slow = Answer(200, "application/json", R"({"late":true})");
        slow.hold = true;
        slow.answer_on_release = true;
        target_.SetReply("/slow", slow);
        const json config = {{"url", target_.URL("/slow")}, {"paramList", {{{"name", "late"}}}}};
        return gateway_.Enqueue({{"type", kJobType},
                                 {"bpmnProcessId", "order-flow"},
                                 {"elementId", "step1"},
                                 {"customHeaders", {{"config", config.dump()}}},
                                 {"variables", {{"#project", "p1"}}},
                                 {"retries", 1},
                                 {"count", count}});
    }

    int64_t enqueue(const json& config,
                    const json& variables,
                    int retries = 3,
                    json headers = nullptr) {
        if (headers.is_null()) {
            headers = {{"config", config.dump()}};
        }
        return gateway_.EnqueueWebhookJob(kJobType, "order-flow", headers, variables, retries);
    }

    RedisServer redis_;
    DevGatewayProcess gateway_{KESTRUNE_DEVGATEWAY_BINARY};
    FakePlatform platform_;
    WebhookTarget target_;
    TempDir dir_;
    int http_port_ = 0;
    std::unique_ptr<Process> service_;
};

TEST_F(PipelineTest, JobWithTemplatesScriptAndLookupCompletes) {
    startService();
    // The engine is opened by the first script, not at start.
    EXPECT_FALSE(mapsScriptEngine(*service_));
    const json variables = {{"#project", "p1"},
                            {"a", 5},
                            {"dev", {{"#$node", {{"id", "A-7"}, {"_tableName", "node"}}}}}};
    const json config = {
        {"url", target_.URL("/device/${dev.#$node.uid}?q={{a}}")},
        {"method", "POST"},
        {"body", {{"n", "${a}"}, {"m", "{#${a} + 1#}"}, {"name", "${dev.#$node.name}"}}},
        {"paramList", {{{"name", "echo_n"}}, {{"name", "missing"}}}},
        {"mustSuccess", true}};
    const int64_t key = enqueue(config, variables);

    json job = gateway_.Job(key, 20000);
    ASSERT_EQ(job["state"], "completed") << job.dump() << service_->Stdout() << service_->Stderr();
    json want = variables;
    want["step1"] = {{"echo_n", 1}, {"missing", nullptr}, {"statusCode", 200}};
    EXPECT_EQ(job["variables"], want);

    auto requests = target_.Requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, "/device/A-7");
    EXPECT_EQ(requests[0].query, "q=5");
    EXPECT_EQ(json::parse(requests[0].body), json({{"m", 6}, {"n", 5}, {"name", "pump"}}));
    EXPECT_TRUE(mapsScriptEngine(*service_));

    // One platform read for the name; the uid came from the variables.
    auto reads = platform_.Requests();
    ASSERT_EQ(reads.size(), 1U);
    EXPECT_THAT(reads[0].path, ::testing::EndsWith("/A-7"));
    EXPECT_EQ(reads[0].Header("x-request-project"), "p1");
    EXPECT_EQ(reads[0].Header("Authorization"), "Bearer tok");

    // The activation requests carry the worker's settings.
    json activations = gateway_.Activations();
    ASSERT_FALSE(activations.empty());
    const json& first = activations[0];
    EXPECT_EQ(first["type"], kJobType);
    EXPECT_EQ(first["worker"], "default");
    EXPECT_EQ(first["timeout"], 300000);
    EXPECT_EQ(first["maxJobsToActivate"], 32);
    EXPECT_EQ(first["requestTimeout"], 10000);
    EXPECT_EQ(first["fetchVariable"], json::array());

    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0);
}

TEST_F(PipelineTest, FailuresReachTheGatewayVerbatim) {
    target_.SetReply("/broken", Answer(500, "application/json", R"({"error": "x"})"));
    target_.SetReply("/big", LargeAnswer(40 * 1024 * 1024));
    startService();
    const json variables = {{"#project", "p1"}, {"a", 5}};
    struct Case {
        const char* name;
        json config;
        json headers;
        json variables;
        std::string want;
    };
    const Case cases[] = {
        {"no config header", nullptr, json::object(), variables, "未找到配置字段"},
        {"no project", {{"url", target_.URL("/")}}, nullptr, {{"a", 5}}, "未找到项目ID"},
        {"config not JSON",
         nullptr,
         {{"config", "abc"}},
         variables,
         "转换配置信息错误,invalid character 'a' looking for beginning of value"},
        {"missing variable with %",
         {{"url", "${a%d}"}},
         nullptr,
         variables,
         "变量替换错误,替换模版[${a%d}]数据错误,变量值[a%d]不存在或格式不正确"},
        {"mustSuccess and status 500",
         {{"url", target_.URL("/broken")}, {"mustSuccess", true}},
         nullptr,
         variables,
         R"(处理结果错误,请求不成功:{"error": "x"})"},
        {"answer over the limit",
         {{"url", target_.URL("/big")}},
         nullptr,
         variables,
         "处理结果错误,发送数据请求错误: Post \"" + target_.URL("/big") +
             "\": answer body exceeds the limit of 33554432 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t key = enqueue(c.config, c.variables, 1, c.headers);
        json job = gateway_.Job(key, 20000);
        ASSERT_EQ(job["state"], "incident") << job.dump();
        ASSERT_EQ(job["failures"].size(), 1U);
        EXPECT_EQ(job["failures"][0]["retries"], 0);
        EXPECT_EQ(job["failures"][0]["errorMessage"], c.want);
    }

    // Each failure lowers the retries by one; the engine hands the job out again until 0.
    const int64_t key = enqueue({{"url", "${nothing}"}}, variables, 3);
    json job = gateway_.Job(key, 20000);
    ASSERT_EQ(job["state"], "incident") << job.dump();
    ASSERT_EQ(job["failures"].size(), 3U);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(job["failures"][i]["retries"], 2 - i);
    }
    EXPECT_THAT(service_->Stdout(), HasSubstr("流程 [order-flow] 未找到配置字段"));
}

TEST_F(PipelineTest, ShutdownFinishesJobsInFlight) {
    TargetReply slow = Answer(200, "application/json", R"({"late":true})");
    slow.hold = true;
    slow.answer_on_release = true;
    target_.SetReply("/slow", slow);
    startService();

    const int64_t key = enqueue(
        {{"url", target_.URL("/slow")}, {"paramList", {{{"name", "late"}}}}}, {{"#project", "p1"}});
    ASSERT_TRUE(Eventually([&] { return target_.RequestCount() == 1; }));
    service_->Signal(SIGTERM);
    // The service waits for the job: it has not ended while the webhook still runs.
    EXPECT_FALSE(service_->Wait(std::chrono::milliseconds(500)).has_value());
    target_.Release();
    EXPECT_EQ(service_->Wait(), 0);

    json job = gateway_.Job(key);
    EXPECT_EQ(job["state"], "completed") << job.dump() << service_->Stdout();
    EXPECT_EQ(job["variables"]["step1"], json({{"late", true}, {"statusCode", 200}}));
    const std::string out = service_->Stdout();
    EXPECT_LT(out.find("接收到信号[terminated]"), out.find("服务退出"));
}

TEST_F(PipelineTest, GatewayThatComesBackIsPolledAgain) {
    startService();
    gateway_.Stop();
    // Refused activations are logged and retried with back-off, not in a busy loop.
    ASSERT_TRUE(service_->WaitForStdout(
        [](const std::string& out) { return out.find("level=warning") != std::string::npos; }));
    ASSERT_TRUE(gateway_.Start());
    const int64_t key = enqueue({{"url", target_.URL("/")}}, {{"#project", "p1"}});
    json job = gateway_.Job(key, 20000);
    EXPECT_EQ(job["state"], "completed") << job.dump() << service_->Stdout();
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0);
}

// Jobs in progress at once follow Zeebe.Concurrency: the default keeps four webhooks waiting,
// 64 keeps 64, and neither costs a thread per job.
TEST_F(PipelineTest, ConcurrencyBoundsTheWebhooksInFlightNotTheThreads) {
    struct Case {
        const char* name;
        std::string settings;
        int jobs;
        size_t in_flight;
    };
    const Case cases[] = {
        {"defaults", "", 12, 4},
        {"64 of 100",
         "Zeebe: {GatewayAddress: \"" + gateway_.GrpcAddress() +
             "\", UsePlaintextConnection: true, Concurrency: 64, "
             "MaxJobsActive: 100}\n",
         80, 64},
    };
    std::vector<int> threads;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        target_.Rearm();
        startService(c.settings);
        const size_t requests_before = target_.RequestCount();
        auto keys = enqueueHeld(c.jobs);
        ASSERT_EQ(keys.size(), static_cast<size_t>(c.jobs));
        ASSERT_TRUE(Eventually([&] { return target_.InFlight() == c.in_flight; }))
            << target_.InFlight();
        threads.push_back(threadCount(*service_));
        target_.Release();
        for (int64_t key : keys) {
            json job = gateway_.Job(key, 20000);
            ASSERT_EQ(job["state"], "completed") << job.dump();
            EXPECT_EQ(job["variables"]["step1"], json({{"late", true}, {"statusCode", 200}}));
        }
        EXPECT_EQ(target_.MaxInFlight(), c.in_flight);
        EXPECT_EQ(target_.RequestCount() - requests_before, static_cast<size_t>(c.jobs));
        service_->Signal(SIGTERM);
        EXPECT_EQ(service_->Wait(), 0);
    }
    ASSERT_EQ(threads.size(), 2U);
    // The gRPC library's own threads come and go; a thread per job would add 60 here.
    EXPECT_LE(std::abs(threads[0] - threads[1]), 3) << threads[0] << " vs " << threads[1];
}

TEST_F(PipelineTest, ThreadCountIsTheSameAtConcurrency4And256) {
    std::vector<int> threads;
    for (int concurrency : {4, 256}) {
        SCOPED_TRACE(concurrency);
        target_.Rearm();
        startService("Zeebe: {GatewayAddress: \"" + gateway_.GrpcAddress() +
                     "\", UsePlaintextConnection: true, Concurrency: " +
                     std::to_string(concurrency) + ", MaxJobsActive: 512}\n");
        auto keys = enqueueHeld(concurrency);
        ASSERT_TRUE(Eventually([&] {
            return target_.InFlight() == static_cast<size_t>(concurrency);
        })) << target_.InFlight();
        threads.push_back(threadCount(*service_));
        target_.Release();
        for (int64_t key : keys) {
            ASSERT_EQ(gateway_.Job(key, 20000)["state"], "completed");
        }
        service_->Signal(SIGTERM);
        EXPECT_EQ(service_->Wait(), 0);
    }
    // The gRPC library starts and ends a thread or two of its own; a thread per job in progress
    // would add 252 here.
    EXPECT_LE(std::abs(threads[0] - threads[1]), 3) << threads[0] << " vs " << threads[1];
    EXPECT_GT(threads[0], 0);
}

// Jobs waiting on a platform that does not answer hold lookup threads only: at Concurrency 64,
// jobs without lookups beside them complete in milliseconds from enqueue to completion.
TEST_F(PipelineTest, JobsWithoutLookupsPassJobsWaitingOnThePlatform) {
    FakeReply held{200, "application/json", "{}"};
    held.hold = true;
    platform_.SetReply("", held);
    startService("Zeebe: {GatewayAddress: \"" + gateway_.GrpcAddress() +
                 "\", UsePlaintextConnection: true, Concurrency: 64, MaxJobsActive: 128}\n");
    // More than the 16 lookup threads: some wait in the lookup pool's queue too.
    const json lookup = {{"url", target_.URL("/lookup")}, {"body", {{"n", "${dev.#$node.name}"}}}};
    auto waiting = gateway_.Enqueue(
        {{"type", kJobType},
         {"bpmnProcessId", "order-flow"},
         {"elementId", "step1"},
         {"customHeaders", {{"config", lookup.dump()}}},
         {"variables",
          {{"#project", "p1"}, {"dev", {{"#$node", {{"id", "A-7"}, {"_tableName", "node"}}}}}}},
         {"retries", 1},
         {"count", 20}});
    ASSERT_EQ(waiting.size(), 20U);
    ASSERT_TRUE(Eventually([&] { return platform_.Requests().size() >= 16; }))
        << platform_.Requests().size();
    // The worker's next activation is open (it polls again a poll interval after an answer), so
    // what follows measures the pipeline, not the poll cycle.
    const std::size_t activations = gateway_.Activations().size();
    ASSERT_TRUE(Eventually([&] { return gateway_.Activations().size() > activations; }));

    const json plain = {{"url", target_.URL("/plain")}, {"body", {{"n", "${a}"}}}};
    auto keys = gateway_.Enqueue({{"type", kJobType},
                                  {"bpmnProcessId", "order-flow"},
                                  {"elementId", "step1"},
                                  {"customHeaders", {{"config", plain.dump()}}},
                                  {"variables", {{"#project", "p1"}, {"a", 1}}},
                                  {"retries", 1},
                                  {"count", 40}});
    ASSERT_EQ(keys.size(), 40U);
    std::vector<int64_t> took;
    for (int64_t key : keys) {
        json job = gateway_.Job(key, 20000);
        ASSERT_EQ(job["state"], "completed") << job.dump();
        took.push_back(job["completedMs"].get<int64_t>() - job["createdMs"].get<int64_t>());
    }
    std::sort(took.begin(), took.end());
    const int64_t p99 = took[(took.size() * 99 + 99) / 100 - 1];
    RecordProperty("p50_ms", std::to_string(took[took.size() / 2]));
    RecordProperty("p99_ms", std::to_string(p99));
    EXPECT_LT(p99, 100) << "median " << took[took.size() / 2] << " ms";
    // The jobs with lookups are still waiting on the platform.
    for (int64_t key : waiting) {
        EXPECT_EQ(gateway_.Job(key)["state"], "activated");
    }
    platform_.Release();
}

// SIGTERM with 64 webhooks waiting: the service stops activating, waits for them and completes
// every one before it exits.
TEST_F(PipelineTest, ShutdownDrainsSixtyFourJobsInFlight) {
    startService("Zeebe: {GatewayAddress: \"" + gateway_.GrpcAddress() +
                 "\", UsePlaintextConnection: true, Concurrency: 64, MaxJobsActive: 64}\n");
    auto keys = enqueueHeld(64);
    ASSERT_TRUE(Eventually([&] { return target_.InFlight() == 64; })) << target_.InFlight();
    service_->Signal(SIGTERM);
    EXPECT_FALSE(service_->Wait(std::chrono::milliseconds(500)).has_value());
    target_.Release();
    EXPECT_EQ(service_->Wait(), 0);
    for (int64_t key : keys) {
        json job = gateway_.Job(key);
        EXPECT_EQ(job["state"], "completed") << job.dump();
    }
}

TEST_F(PipelineTest, UnusableConcurrencySettingsStopTheStart) {
    struct Case {
        std::string settings;
        std::string want;
    };
    const Case cases[] = {
        {"Concurrency: 0",
         "Zeebe.Concurrency must be between 1 and Zeebe.MaxJobsActive (32), got 0"},
        {"Concurrency: 64",
         "Zeebe.Concurrency must be between 1 and Zeebe.MaxJobsActive (32), got 64"},
        {"MaxJobsActive: 10001", "Zeebe.MaxJobsActive must be between 1 and 10000, got 10001"},
        {"MaxJobsActive: 0", "Zeebe.MaxJobsActive must be between 1 and 10000, got 0"},
        {"LookupThreads: 0", "Zeebe.LookupThreads must be between 1 and 1024, got 0"},
        {"LookupThreads: 1025", "Zeebe.LookupThreads must be between 1 and 1024, got 1025"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ServiceConfig config;
        config.http_port = FreeLoopbackPort();
        config.flow_type = "x";
        config.redis = redis_.Addr();
        config.extra = "Zeebe: {" + c.settings + "}\n";
        auto p = StartService(dir_, config);
        auto status = p->Wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_THAT(p->Stdout() + p->Stderr(), HasSubstr(c.want));
    }
}

}  // namespace
}  // namespace kestrune::testing
