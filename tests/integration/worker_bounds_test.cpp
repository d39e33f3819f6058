// The job worker through the built binary and the development gateway: a job too large for one
// answer message does not hold its neighbours back, and a stop hands the jobs not yet started
// back at once.
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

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

constexpr const char* kJobType = "kestrune-bounds";

class WorkerBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        target_.SetReply("", Answer(200, "application/json", R"({"ok":true})"));
    }

    void startService(const DevGatewayProcess& gateway, const std::string& zeebe_extra = "") {
        auto config = WorkerConfig(kJobType, gateway.GrpcAddress(), redis_.Addr());
        config.zeebe += zeebe_extra;
        service_ = StartService(dir_, config);
        ASSERT_TRUE(Serving(*service_));
    }

    std::vector<int64_t> enqueue(DevGatewayProcess& gateway,
                                 const json& variables,
                                 int count,
                                 const std::string& path = "/") {
        const json config = {{"url", target_.URL(path)}};
        return gateway.Enqueue({{"type", kJobType},
                                {"bpmnProcessId", "order-flow"},
                                {"elementId", "step1"},
                                {"customHeaders", {{"config", config.dump()}}},
                                {"variables", variables},
                                {"retries", 3},
                                {"count", count}});
    }

    RedisServer redis_;
    WebhookTarget target_;
    TempDir dir_;
    std::unique_ptr<Process> service_;
};

// One job of about 5 MB queued before 20 small ones. A gateway whose messages may hold 8 MiB
// hands it out alone in one answer message and the client (16 MiB by default) takes it; at the
// default 4 MiB the gateway fails it as an incident. Either way the small ones complete
// promptly instead of waiting out their lock.
TEST_F(WorkerBoundsTest, AJobLargerThanAnAnswerMessageDoesNotHoldItsNeighboursBack) {
    struct Case {
        const char* name;
        std::vector<std::string> gateway_args;
        const char* large_state;
    };
    const Case cases[] = {
        {"gateway limit 8 MiB", {"--max-message-size", "8388608"}, "completed"},
        {"gateway limit 4 MiB", {}, "incident"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY, c.gateway_args);
        ASSERT_TRUE(gateway.Ready());
        const json large_variables = {{"#project", "p1"},
                                      {"blob", std::string(size_t{5} << 20, 'x')}};
        auto large = enqueue(gateway, large_variables, 1);
        ASSERT_EQ(large.size(), 1U);
        auto small = enqueue(gateway, {{"#project", "p1"}}, 20);
        ASSERT_EQ(small.size(), 20U);

        const auto started = std::chrono::steady_clock::now();
        startService(gateway);
        for (auto key : small) {
            json job = gateway.Job(key, 20000);
            ASSERT_EQ(job["state"], "completed") << job.dump() << service_->Stdout();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        json job = gateway.Job(large[0], 20000);
        EXPECT_EQ(job["state"], c.large_state) << service_->Stdout();
        if (std::string(c.large_state) == "incident") {
            ASSERT_FALSE(job["failures"].empty());
            EXPECT_THAT(job["failures"][0]["errorMessage"].get<std::string>(),
                        HasSubstr("larger than the gateway's maximum message size of 4194304"));
        }
        service_->Signal(SIGTERM);
        EXPECT_EQ(service_->Wait(), 0);
    }
}

// At SIGTERM the jobs activated but not yet started go back at once, retries unchanged and
// without back-off, while the started one finishes within the drain.
TEST_F(WorkerBoundsTest, StopHandsQueuedJobsBackAtOnce) {
    DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY);
    ASSERT_TRUE(gateway.Ready());
    TargetReply slow = Answer(200, "application/json", R"({"late":true})");
    slow.hold = true;
    slow.answer_on_release = true;
    target_.SetReply("/slow", slow);
    startService(gateway, ", Concurrency: 1");
    auto keys = enqueue(gateway, {{"#project", "p1"}}, 3, "/slow");
    ASSERT_EQ(keys.size(), 3U);
    ASSERT_TRUE(Eventually([&] { return target_.RequestCount() == 1; }));

    service_->Signal(SIGTERM);
    std::vector<json> back;
    ASSERT_TRUE(Eventually([&] {
        back.clear();
        for (auto key : keys) {
            json job = gateway.Job(key);
            if (!job["failures"].empty()) {
                back.push_back(job);
            }
        }
        return back.size() == 2;
    })) << service_->Stdout();
    for (const auto& job : back) {
        EXPECT_EQ(job["state"], "activatable") << job.dump();
        EXPECT_EQ(job["retries"], 3) << job.dump();
        EXPECT_EQ(job["failures"][0]["errorMessage"], "worker is shutting down");
    }
    // The started job still runs: the service has not ended.
    EXPECT_FALSE(service_->Wait(std::chrono::milliseconds(100)).has_value());
    target_.Release();
    EXPECT_EQ(service_->Wait(), 0);
    EXPECT_EQ(target_.RequestCount(), 1U);
}

// The gateway revokes the worker's token while a job's webhook runs, and the token endpoint fails
// for a while: the completion is refused (unauthenticated, then unavailable) and sent again with
// back-off until a token comes. The job completes once, its target called once.
TEST_F(WorkerBoundsTest, ACompletionRefusedWhileTheTokenEndpointFailsIsSentAgain) {
    DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY, {"--require-token", "tok-1"});
    ASSERT_TRUE(gateway.Ready());
    FakePlatform tokens;
    auto grant = [](const std::string& token) {
        return FakeReply{
            200, "application/json",
            json{{"access_token", token}, {"expires_in", 3600}, {"token_type", "Bearer"}}.dump()};
    };
    tokens.SetReply("/token", grant("tok-1"));
    TargetReply slow = Answer(200, "application/json", R"({"late":true})");
    slow.hold = true;
    slow.answer_on_release = true;
    target_.SetReply("/slow", slow);
    startService(gateway,
                 ", ClientId: kestrune, ClientSecret: s3cret, AuthorizationServerURL: \"http://" +
                     tokens.Host() + "/token\"");
    auto keys = enqueue(gateway, {{"#project", "p1"}}, 1, "/slow");
    ASSERT_EQ(keys.size(), 1U);
    ASSERT_TRUE(Eventually([&] { return target_.RequestCount() == 1; }));

    tokens.SetReply("/token", FakeReply{500, "application/json", R"({"error":"down"})"});
    ASSERT_EQ(gateway.Request("POST", "/auth", R"({"token":"tok-2"})").status, 200);
    target_.Release();
    ASSERT_TRUE(service_->WaitForStdout([](const std::string& out) {
        return out.find("oauth token:") != std::string::npos;
    })) << service_->Stdout();
    EXPECT_NE(gateway.Job(keys[0])["state"], "completed");

    tokens.SetReply("/token", grant("tok-2"));
    json job = gateway.Job(keys[0], 20000);
    EXPECT_EQ(job["state"], "completed") << job.dump() << service_->Stdout();
    EXPECT_EQ(job["activations"], 1);
    EXPECT_EQ(target_.RequestCount(), 1U);
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0);
}

}  // namespace
}  // namespace kestrune::testing
