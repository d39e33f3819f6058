// The management listener through the built binary: probes, metrics after real jobs (checked by
// promtool), readiness while Redis or the gateway is down, and probes during a SIGTERM drain.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>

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
using json = nlohmann::json;

constexpr const char* kJobType = "kestrune-ops";

// Samples of an exposition by their series ("name{labels}" as written); comments skipped.
std::map<std::string, double> parseMetrics(const std::string& text) {
    std::map<std::string, double> samples;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        auto space = line.rfind(' ');
        if (space == std::string::npos) {
            ADD_FAILURE() << "bad sample line: " << line;
            continue;
        }
        samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return samples;
}

class ManagementTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        ASSERT_TRUE(gateway_.Ready());
        SeedPlatformToken(redis_);
        target_.SetReply("", Answer(200, "application/json", R"({"ok":true})"));
    }

    void startService() {
        http_port_ = FreeLoopbackPort();
        mgmt_port_ = FreeLoopbackPort();
        auto config =
            WorkerConfig(kJobType, gateway_.GrpcAddress(), redis_.Addr(), platform_.Host());
        config.http_port = http_port_;
        config.extra =
            "Management: {Enable: true, Host: 127.0.0.1, Port: " + std::to_string(mgmt_port_) +
            "}\n";
        service_ = StartService(dir_, config);
        ASSERT_TRUE(Serving(*service_, http_port_));
        ASSERT_TRUE(WaitForListening(static_cast<uint16_t>(mgmt_port_)));
        EXPECT_THAT(service_->Stdout(), HasSubstr("Management server is running at 127.0.0.1:" +
                                                  std::to_string(mgmt_port_) + "."));
    }

    HttpReply get(const std::string& target) {
        HttpTestClient client(static_cast<uint16_t>(mgmt_port_));
        return client.Do("GET", target);
    }

    // Polls /readyz until pred holds on the answer; the last answer either way.
    HttpReply readyzUntil(const std::function<bool(const HttpReply&)>& pred,
                          std::chrono::milliseconds limit) {
        HttpReply last;
        Eventually(
            [&] {
                last = get("/readyz");
                return pred(last);
            },
            limit);
        return last;
    }

    int64_t enqueue(const json& config) {
        return gateway_.EnqueueWebhookJob(kJobType, "ops-flow", {{"config", config.dump()}},
                                          {{"#project", "p1"}}, 1);
    }

    RedisServer redis_;
    DevGatewayProcess gateway_{KESTRUNE_DEVGATEWAY_BINARY};
    FakePlatform platform_;
    WebhookTarget target_;
    TempDir dir_;
    int http_port_ = 0;
    int mgmt_port_ = 0;
    std::unique_ptr<Process> service_;
};

TEST_F(ManagementTest, JobsMoveTheCountersAndTheExpositionPassesPromtool) {
    target_.SetReply("/broken", Answer(500, "application/json", R"({"error":"x"})"));
    startService();

    auto healthz = get("/healthz");
    EXPECT_EQ(healthz.status, 200);
    EXPECT_EQ(healthz.body, R"({"status":"UP"})");
    auto ready =
        readyzUntil([](const HttpReply& r) { return r.status == 200; }, std::chrono::seconds(10));
    ASSERT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(ready.body,
              R"({"status":"UP","checks":{"redis":{"status":"UP"},"zeebe":{"status":"UP"}}})");

    const int64_t good = enqueue({{"url", target_.URL("/ok")}});
    const int64_t bad = enqueue({{"url", target_.URL("/broken")}, {"mustSuccess", true}});
    EXPECT_EQ(gateway_.Job(good, 20000)["state"], "completed");
    EXPECT_EQ(gateway_.Job(bad, 20000)["state"], "incident");

    // The main listener counts by route pattern; unmatched paths share `other`.
    HttpTestClient main_client(static_cast<uint16_t>(http_port_));
    EXPECT_EQ(main_client.Do("GET", "/no/such/path?x=1").status, 404);
    EXPECT_EQ(main_client.Do("POST", "/kestrune/test", {}, "{}").status, 400);
    const json tried = {{"url", target_.URL("/ok")}, {"method", "GET"}};
    EXPECT_EQ(main_client.Do("POST", "/kestrune/test", {}, tried.dump()).status, 200);

    std::map<std::string, double> m;
    std::string text;
    // In flight drops once the handler returns, just after the gateway saw the outcome.
    Eventually(
        [&] {
            auto reply = get("/metrics");
            text = reply.body;
            m = parseMetrics(text);
            EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
            return m["kestrune_jobs_in_flight"] == 0 && m["kestrune_jobs_completed_total"] == 1;
        },
        std::chrono::seconds(10));
    EXPECT_EQ(m["kestrune_build_info{version=\"v3.0.5\"}"], 1);
    EXPECT_EQ(m["kestrune_jobs_activated_total"], 2);
    EXPECT_EQ(m["kestrune_jobs_completed_total"], 1);
    EXPECT_EQ(m["kestrune_jobs_failed_total{reason=\"status\"}"], 1);
    EXPECT_EQ(m["kestrune_jobs_in_flight"], 0);
    EXPECT_EQ(m["kestrune_job_duration_seconds_count"], 2);
    EXPECT_EQ(m["kestrune_webhook_requests_total{origin=\"job\",status_class=\"2xx\"}"], 1);
    EXPECT_EQ(m["kestrune_webhook_requests_total{origin=\"job\",status_class=\"5xx\"}"], 1);
    EXPECT_EQ(m["kestrune_webhook_request_duration_seconds_count{origin=\"job\"}"], 2);
    EXPECT_EQ(m["kestrune_zeebe_requests_total{method=\"CompleteJob\",code=\"OK\"}"], 1);
    EXPECT_EQ(m["kestrune_zeebe_requests_total{method=\"FailJob\",code=\"OK\"}"], 1);
    EXPECT_GE(m["kestrune_zeebe_requests_total{method=\"Topology\",code=\"OK\"}"], 1);
    EXPECT_GE(m["kestrune_zeebe_requests_total{method=\"ActivateJobs\",code=\"OK\"}"], 1);
    EXPECT_EQ(m["kestrune_http_requests_total{route=\"other\",code=\"404\"}"], 1);
    EXPECT_EQ(m["kestrune_http_requests_total{route=\"/kestrune/test\",code=\"200\"}"], 1);
    EXPECT_EQ(m["kestrune_http_requests_total{route=\"/kestrune/test\",code=\"400\"}"], 1);
    EXPECT_EQ(m["kestrune_webhook_requests_total{origin=\"test\",status_class=\"2xx\"}"], 1);
    EXPECT_GE(m["process_threads"], 4);
    EXPECT_GT(m["process_resident_memory_bytes"], 1e6);
    EXPECT_GE(m["process_open_fds"], 3);
    EXPECT_GT(m["process_start_time_seconds"], static_cast<double>(std::time(nullptr)) - 600);
    EXPECT_EQ(m.count("process_cpu_seconds_total"), 1U);
    EXPECT_EQ(m.count("process_virtual_memory_bytes"), 1U);
    EXPECT_EQ(m.count("process_max_fds"), 1U);

    auto scraped = dir_.Write("metrics.txt", text);
    const std::string cmd = "promtool check metrics < " + scraped.string() + " > " +
                            (dir_.Path() / "promtool.out").string() + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir_.Path() / "promtool.out") << text;

    // Nothing but the three routes, and GET only.
    HttpTestClient client(static_cast<uint16_t>(mgmt_port_));
    EXPECT_EQ(client.Do("GET", "/kestrune/test").status, 404);
    auto post = client.Do("POST", "/metrics", {}, "x");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.Header("Allow"), "GET");
    // The management requests are not in the request log, nor counted as main-listener requests.
    EXPECT_THAT(service_->Stdout(), ::testing::Not(HasSubstr("/healthz")));

    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0);
}

TEST_F(ManagementTest, ReadinessFollowsRedisAndTheGateway) {
    startService();
    auto ready =
        readyzUntil([](const HttpReply& r) { return r.status == 200; }, std::chrono::seconds(10));
    ASSERT_EQ(ready.status, 200) << ready.body;

    redis_.Stop();
    auto down =
        readyzUntil([](const HttpReply& r) { return r.status == 503; }, std::chrono::seconds(10));
    ASSERT_EQ(down.status, 503) << down.body;
    json body = json::parse(down.body);
    EXPECT_EQ(body["status"], "DOWN");
    EXPECT_EQ(body["checks"]["redis"]["status"], "DOWN");
    EXPECT_THAT(body["checks"]["redis"]["error"].get<std::string>(), HasSubstr("refused"));
    EXPECT_EQ(body["checks"]["zeebe"], json({{"status", "UP"}}));
    // Liveness does not follow the peers.
    EXPECT_EQ(get("/healthz").status, 200);

    ASSERT_TRUE(redis_.Start());
    ready =
        readyzUntil([](const HttpReply& r) { return r.status == 200; }, std::chrono::seconds(15));
    EXPECT_EQ(ready.status, 200) << ready.body;

    gateway_.Stop();
    down = readyzUntil(
        [](const HttpReply& r) {
            return r.body.find(R"("zeebe":{"status":"DOWN")") != std::string::npos;
        },
        std::chrono::seconds(45));
    ASSERT_EQ(down.status, 503) << down.body;
    body = json::parse(down.body);
    EXPECT_EQ(body["checks"]["zeebe"]["status"], "DOWN");
    EXPECT_THAT(body["checks"]["zeebe"]["error"].get<std::string>(),
                HasSubstr("rpc error: code = Unavailable"));
    EXPECT_EQ(body["checks"]["redis"], json({{"status", "UP"}}));

    ASSERT_TRUE(gateway_.Start());
    ready =
        readyzUntil([](const HttpReply& r) { return r.status == 200; }, std::chrono::seconds(20));
    EXPECT_EQ(ready.status, 200) << ready.body;

    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0);
}

TEST_F(ManagementTest, ProbesAnswerShuttingDownDuringTheDrain) {
    TargetReply slow = Answer(200, "application/json", R"({"late":true})");
    slow.hold = true;
    slow.answer_on_release = true;
    target_.SetReply("/slow", slow);
    startService();
    ASSERT_EQ(
        readyzUntil([](const HttpReply& r) { return r.status == 200; }, std::chrono::seconds(10))
            .status,
        200);

    const int64_t key = enqueue({{"url", target_.URL("/slow")}});
    ASSERT_TRUE(Eventually([&] { return target_.RequestCount() == 1; }));
    service_->Signal(SIGTERM);
    // The job holds the drain open; the probes say so and the main listener is closed.
    auto drained =
        readyzUntil([](const HttpReply& r) { return r.status == 503; }, std::chrono::seconds(5));
    EXPECT_EQ(drained.status, 503);
    EXPECT_EQ(drained.body, R"({"status":"DOWN","reason":"shutting down"})");
    auto live = get("/healthz");
    EXPECT_EQ(live.status, 503);
    EXPECT_EQ(live.body, R"({"status":"DOWN","reason":"shutting down"})");
    EXPECT_TRUE(Eventually(
        [&] {
            HttpTestClient main_client(static_cast<uint16_t>(http_port_));
            return !main_client.Connected() || main_client.Do("GET", "/x").status == 0;
        },
        std::chrono::seconds(5)));
    EXPECT_FALSE(service_->Wait(std::chrono::milliseconds(100)).has_value());

    target_.Release();
    EXPECT_EQ(service_->Wait(), 0);
    EXPECT_EQ(gateway_.Job(key)["state"], "completed");
}

}  // namespace
}  // namespace kestrune::testing
