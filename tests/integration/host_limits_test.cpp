// Per-host limits through the built binary: a rate with its burst, calls in flight against a slow
// target while another host goes on, the longest wait, and one rate shared by two instances
// through a real redis-server.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/service.h"
#include "support/dev_gateway_process.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/webhook_target.h"

namespace kestrune::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Puts jobs into a dev gateway, has the service carry them out as webhook calls under a HostLimits
// rule, and judges the rule from the target's side: when requests arrived, how many were open at
// once and how many came at all. The fixture owns Redis, the gateway, the targets and the config
// directories, while a test starts its own service with its own rule. Request counts are read once
// the jobs have ended or while the target holds its replies, because at other moments they could
// still be moving.
constexpr const char* kJobType = "kestrune-limits";
constexpr int kWaitMs = 30000;

// The most requests that arrived within any one second.
std::size_t busiestSecond(const std::vector<TargetRequest>& requests) {
    std::vector<Clock::time_point> at;
    for (const auto& r : requests) {
        at.push_back(r.at);
    }
    // The window below only moves forward, so it needs the times in ascending order whatever order
    // the target recorded them in.
    std::sort(at.begin(), at.end());
    std::size_t most = 0;
    std::size_t first = 0;
    for (std::size_t last = 0; last < at.size(); ++last) {
        // The window is half-open: arrivals exactly one second apart do not count together. For 0
        // s, 0.4 s and 1.0 s the last one pushes out the first, and the result is 2. first cannot
        // pass last, since an arrival is 0 s away from itself.
        while (at[last] - at[first] >= std::chrono::seconds(1)) {
            ++first;
        }
        most = std::max(most, last - first + 1);
    }
    return most;
}

// Time from the earliest to the latest arrival; 0 for a single request.
double spanSeconds(const std::vector<TargetRequest>& requests) {
    // With no requests minmax_element returns the end iterator, which must not be dereferenced.
    if (requests.empty()) {
        return 0;
    }
    auto [low, high] = std::minmax_element(
        requests.begin(), requests.end(),
        [](const TargetRequest& a, const TargetRequest& b) { return a.at < b.at; });
    return std::chrono::duration<double>(high->at - low->at).count();
}

class HostLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        ASSERT_TRUE(gateway_.Ready());
    }

    void TearDown() override {
        // gtest runs this after a failed ASSERT_ too, so no reply stays held when a test leaves
        // early. Tests that released the target themselves release it here a second time.
        target_.Release();
        other_.Release();
    }

    // A worker of up to 32 jobs at once with webhook as its Webhook record.
    std::unique_ptr<Process> startService(const TempDir& dir,
                                          const std::string& webhook,
                                          int* http_port = nullptr,
                                          int mgmt_port = 0) {
        auto c = WorkerConfig(kJobType, gateway_.GrpcAddress(), redis_.Addr());
        // Starts with a comma because it continues a list of settings already in c.zeebe.
        c.zeebe += ", Concurrency: 32, MaxJobsActive: 64";
        c.extra = "Webhook: " + webhook + "\n";
        if (mgmt_port > 0) {
            c.extra +=
                "Management: {Enable: true, Host: 127.0.0.1, Port: " + std::to_string(mgmt_port) +
                "}\n";
        }
        if (http_port != nullptr) {
            *http_port = c.http_port;
        }
        auto service = StartService(dir, c);
        // ASSERT_ needs a void function, so a service that does not come up is recorded as a
        // failure here and the test goes on.
        EXPECT_TRUE(Serving(*service, c.http_port));
        return service;
    }

    int64_t enqueue(const std::string& url, int retries = 3) {
        return gateway_.EnqueueWebhookJob(kJobType, "limits-flow",
                                          {{"config", json{{"url", url}}.dump()}},
                                          {{"#project", "p1"}}, retries);
    }

    // Accepts both end states, so a caller that needs success still has to compare the state with
    // "completed".
    json ended(int64_t key) {
        json job = gateway_.Job(key, kWaitMs);
        EXPECT_TRUE(job["state"] == "completed" || job["state"] == "incident") << job.dump();
        return job;
    }

    std::string hostPort(const WebhookTarget& target) const {
        return "127.0.0.1:" + std::to_string(target.Port());
    }

    RedisServer redis_;
    DevGatewayProcess gateway_{KESTRUNE_DEVGATEWAY_BINARY};
    WebhookTarget target_;
    WebhookTarget other_;
    TempDir dir_;
    TempDir second_dir_;
};

TEST_F(HostLimitsTest, ARateOfTenPerSecondWithItsBurst) {
    auto service = startService(dir_, "{HostLimits: [{Host: 127.0.0.1, Rate: 10}]}");
    std::vector<int64_t> keys;
    for (int i = 0; i < 60; ++i) {
        keys.push_back(enqueue(target_.URL("/rated")));
    }
    for (auto key : keys) {
        EXPECT_EQ(ended(key)["state"], "completed");
    }
    const auto requests = target_.Requests();
    ASSERT_EQ(requests.size(), 60U);
    // Ten at once from the full bucket, then ten a second: 5 s for the other fifty.
    EXPECT_LE(busiestSecond(requests), 21U);
    // Half a second below the 5 s, as room for timing. Without the limit all sixty would arrive
    // far closer together.
    EXPECT_GE(spanSeconds(requests), 4.5);
}

TEST_F(HostLimitsTest, ConcurrencyAgainstASlowTargetLeavesOtherHostsAtFullSpeed) {
    target_.SetReply("/slow", [] {
        TargetReply r = Held();
        r.answer_on_release = true;
        return r;
    }());
    auto service =
        startService(dir_, "{HostLimits: [{Host: \"" + hostPort(target_) + "\", Concurrency: 3}]}");
    std::vector<int64_t> slow;
    // The slow jobs go in first. All twenty jobs fit into the worker's Concurrency of 32, so jobs
    // waiting for a turn cannot use up the worker itself.
    for (int i = 0; i < 10; ++i) {
        slow.push_back(enqueue(target_.URL("/slow")));
    }
    std::vector<int64_t> fast;
    for (int i = 0; i < 10; ++i) {
        fast.push_back(enqueue(other_.URL("/fast")));
    }
    // The other host's jobs complete while the slow target holds its three.
    for (auto key : fast) {
        EXPECT_EQ(ended(key)["state"], "completed");
    }
    // Until three calls are held (each look waits up to 50 ms on a job the target holds).
    for (int i = 0; i < 200 && target_.InFlight() < 3; ++i) {
        gateway_.Job(slow.back(), 50);
    }
    EXPECT_EQ(target_.InFlight(), 3U);
    // The total matters as well as the calls in flight: it shows that the other seven jobs have
    // not reached the target at all.
    EXPECT_EQ(target_.RequestCount(), 3U);
    target_.Release();
    for (auto key : slow) {
        EXPECT_EQ(ended(key)["state"], "completed");
    }
    EXPECT_EQ(target_.RequestCount(), 10U);
    // Read after the release, so it also covers the moments when a finished call hands its place
    // to a waiting one.
    EXPECT_LE(target_.MaxInFlight(), 3U);
}

TEST_F(HostLimitsTest, NoTurnWithinMaxWaitKeepsTheRetriesAndTheRoutesAnswer503) {
    target_.SetReply("/slow", [] {
        TargetReply r = Held();
        r.answer_on_release = true;
        return r;
    }());
    int http_port = 0;
    const int mgmt_port = FreeLoopbackPort();
    const std::string rule = hostPort(target_);
    auto service =
        startService(dir_, "{HostLimits: [{Host: \"" + rule + "\", Concurrency: 1, MaxWait: 1}]}",
                     &http_port, mgmt_port);
    const int64_t first = enqueue(target_.URL("/slow"));
    json job;
    // The first job must hold the only place before the second is enqueued, or the second could
    // take it. 200 looks of 50 ms give it about 10 s.
    for (int i = 0; i < 200 && target_.InFlight() == 0; ++i) {
        job = gateway_.Job(first, 50);
    }
    ASSERT_EQ(target_.InFlight(), 1U);
    const int64_t second = enqueue(target_.URL("/slow"));
    job = gateway_.Job(second, kWaitMs, true);
    ASSERT_FALSE(job["failures"].empty()) << job.dump();
    // Still the 3 that enqueue gave the job: waiting in vain for a turn uses up no retry.
    EXPECT_EQ(job["failures"][0]["retries"], 3) << job.dump();
    EXPECT_EQ(job["failures"][0]["retryBackOff"], 5000);
    EXPECT_THAT(job["failures"][0]["errorMessage"].get<std::string>(),
                HasSubstr("host limit " + rule + ": no turn within 1000 ms"));

    HttpTestClient client(static_cast<uint16_t>(http_port));
    const auto started = Clock::now();
    // The timeout of 500 ms in the request is shorter than the rule's MaxWait of 1000 ms. The
    // lower bound of 0.45 s fits the shorter one, and the upper bound leaves room for a loaded
    // machine.
    auto reply = client.Do("POST", "/kestrune/test", {{"Content-Type", "application/json"}},
                           json{{"url", target_.URL("/slow")}, {"timeout", 500}}.dump());
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 2.5);

    HttpTestClient metrics(static_cast<uint16_t>(mgmt_port));
    auto scraped = metrics.Do("GET", "/metrics");
    // The text stops before the value, so this checks that the series exists for this host, not
    // its number.
    EXPECT_THAT(scraped.body,
                HasSubstr("kestrune_webhook_limit_rejections_total{host=\"" + rule + "\"} "));
    EXPECT_THAT(scraped.body,
                HasSubstr("kestrune_webhook_limit_wait_seconds_count{host=\"" + rule + "\"} "));
    // Only the first job's call arrived; neither the second job nor the route got through. This
    // has to be read before the release, which frees the place for others.
    EXPECT_EQ(target_.RequestCount(), 1U);
    target_.Release();
    EXPECT_EQ(ended(first)["state"], "completed");
}

TEST_F(HostLimitsTest, TwoInstancesShareOneRateThroughRedis) {
    const std::string webhook = "{HostLimits: [{Host: 127.0.0.1, Rate: 5, Shared: true}]}";
    // Both services get the same Redis address and job type from startService, but each needs its
    // own directory for its config.
    auto one = startService(dir_, webhook);
    auto two = startService(second_dir_, webhook);
    std::vector<int64_t> keys;
    for (int i = 0; i < 40; ++i) {
        keys.push_back(enqueue(target_.URL("/shared")));
    }
    for (auto key : keys) {
        EXPECT_EQ(ended(key)["state"], "completed");
    }
    const auto requests = target_.Requests();
    ASSERT_EQ(requests.size(), 40U);
    // Five a second for both together (a window per second: at most twice that within any one
    // second), so forty take about eight seconds; each alone would allow ten a second.
    EXPECT_LE(busiestSecond(requests), 11U);
    EXPECT_GE(spanSeconds(requests), 6.0);
    EXPECT_EQ(one->Stdout().find("shared budget"), std::string::npos);
    EXPECT_EQ(two->Stdout().find("shared budget"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::testing
