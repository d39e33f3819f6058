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

}  // namespace
}  // namespace kestrune::testing
