// Retries by the failure's kind, the attempt's back-off, Retry-After and per-call time-outs,
// through the built binary, the development gateway's failure records and scripted targets.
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
using ::testing::StartsWith;
using json = nlohmann::json;

// Runs the built service against a development gateway, a Redis server and a scripted webhook
// target, then reads from the gateway what each failed attempt left behind: retries, back-off and
// error text. SetUp starts the helpers and scripts the replies but not the service, so a test
// calls startService first, with or without service-wide webhook settings. enqueue returns a job
// key, and firstFailure or ended waits on that key and returns the gateway's record of the job.
// Tests enqueue their jobs together before the first wait, so that the jobs' delays overlap
// instead of adding up.
constexpr const char* kJobType = "kestrune-retry";
// Limit for one wait on a job. It has to outlast the back-offs a test lets run: the job with three
// recorded failures needs 100 + 300 ms of back-off before its third one.
constexpr int kWaitMs = 20000;

class CallRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        ASSERT_TRUE(gateway_.Ready());
        target_.SetReply("/503", Answer(503, "application/json", R"({"busy":true})"));
        TargetReply limited = Answer(429, "application/json", "{}");
        // Differs from the 1 s back-off the table test configures, so 7000 ms there can only come
        // from this header.
        limited.headers.emplace_back("Retry-After", "7");
        target_.SetReply("/429", limited);
        target_.SetReply("/408", Answer(408, "application/json", "{}"));
        target_.SetReply("/400", Answer(400, "application/json", R"({"bad":1})"));
        // Nothing releases this reply before TearDown, so a call to /slow ends by the caller's own
        // time limit.
        TargetReply slow = Held();
        slow.answer_on_release = true;
        target_.SetReply("/slow", slow);
    }

    // Runs before the fixture's members are destroyed, so no held request is left when the target
    // goes.
    void TearDown() override { target_.Release(); }

    // Starts kestrune with webhook as its Webhook record (none when empty).
    void startService(const std::string& webhook = "") {
        auto c = WorkerConfig(kJobType, gateway_.GrpcAddress(), redis_.Addr());
        if (!webhook.empty()) {
            // The settings are added as one line, which is why callers pass a braced map.
            c.extra = "Webhook: " + webhook + "\n";
        }
        port_ = c.http_port;
        service_ = StartService(dir_, c);
        ASSERT_TRUE(Serving(*service_, port_));
    }

    int64_t enqueue(const json& config, int retries = 3) {
        // The description travels as JSON text inside a string, not as a nested object. retries is
        // the count before the first attempt, so an ordinary first failure of a default job leaves
        // 2.
        return gateway_.EnqueueWebhookJob(kJobType, "retry-flow", {{"config", config.dump()}},
                                          {{"#project", "p1"}}, retries);
    }

    // The job once it has failed at least once.
    json firstFailure(int64_t key) {
        // The last argument ends the wait at the first failure instead of the job's end. The job
        // may have been activated again by then, so failures[0] is the dependable part of the
        // record.
        json job = gateway_.Job(key, kWaitMs, true);
        EXPECT_FALSE(job["failures"].empty()) << job.dump() << service_->Stdout();
        return job;
    }

    // The job once it has ended (completed, error or incident).
    json ended(int64_t key) {
        json job = gateway_.Job(key, kWaitMs);
        // A fatal assertion cannot be used in a function that returns a value, so the record is
        // returned even when the wait ran out; callers check the state themselves.
        EXPECT_TRUE(job["state"] == "completed" || job["state"] == "error" ||
                    job["state"] == "incident")
            << job.dump() << service_->Stdout();
        return job;
    }

    // A loopback URL where nothing listens.
    static std::string refusedURL() {
        return "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/";
    }

    // Members are destroyed in reverse order: the service goes first, then its directory, the
    // target, the gateway and Redis, so the service never outlives what it talks to.
    RedisServer redis_;
    DevGatewayProcess gateway_{KESTRUNE_DEVGATEWAY_BINARY};
    WebhookTarget target_;
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> service_;
};

TEST_F(CallRetryTest, EachFailureKindWithAndWithoutRetry) {
    startService();
    // Without jitter the back-off is exact. The multiplier does not show yet: the first attempt
    // waits 1000 ms, and only a second would wait 2000.
    const json retry = {{"backOff", "PT1S"}, {"multiplier", 2}, {"jitter", false}};
    struct Case {
        std::string name;
        std::string url;
        int want_retries;          // with retry
        int64_t want_back_off_ms;  // with retry
    };
    // Each job starts with 3 retries. A failure worth repeating leaves 3 - 1 = 2 and a back-off;
    // 400 is final, so the count drops to 0 at once.
    const std::vector<Case> cases = {
        {"503", target_.URL("/503"), 2, 1000},
        {"429 with Retry-After", target_.URL("/429"), 2, 7000},
        {"408", target_.URL("/408"), 2, 1000},
        {"refused", refusedURL(), 2, 1000},
        {"400", target_.URL("/400"), 0, 0},
    };
    std::vector<std::pair<int64_t, int64_t>> keys;  // with retry, without
    for (const auto& c : cases) {
        const json plain = {{"url", c.url}, {"mustSuccess", true}};
        json with_retry = plain;
        with_retry["retry"] = retry;
        // The two calls may run in either order, but each key still lands in its own half of the
        // pair, at the same index as its case.
        keys.emplace_back(enqueue(with_retry), enqueue(plain));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        json job = firstFailure(keys[i].first);
        // firstFailure returns even when no failure was recorded, so this check must come before
        // failures[0] is read.
        ASSERT_FALSE(job["failures"].empty());
        EXPECT_EQ(job["failures"][0]["retries"], cases[i].want_retries) << job.dump();
        EXPECT_EQ(job["failures"][0]["retryBackOff"], cases[i].want_back_off_ms) << job.dump();
        // With 0 retries the first failure is also the end, so the state can be checked without
        // another wait.
        if (cases[i].want_retries == 0) {
            EXPECT_EQ(job["state"], "incident") << job.dump();
            EXPECT_THAT(job["failures"][0]["errorMessage"].get<std::string>(),
                        StartsWith("处理结果错误,请求不成功:"));
        }
        // Without retry: one retry less and the service's back-off (none), whatever failed.
        job = firstFailure(keys[i].second);
        ASSERT_FALSE(job["failures"].empty());
        EXPECT_EQ(job["failures"][0]["retries"], 2) << job.dump();
        EXPECT_EQ(job["failures"][0]["retryBackOff"], 0) << job.dump();
    }
}

TEST_F(CallRetryTest, TheThirdFailureGetsTheThirdBackOffAndJitterStaysInRange) {
    startService();
    const int64_t counted = enqueue(
        {{"url", target_.URL("/503")},
         {"mustSuccess", true},
         {"retry",
          {{"backOff", 100}, {"multiplier", 3}, {"maxBackOff", "PT1M"}, {"jitter", false}}}});
    const int64_t jittered =
        enqueue({{"url", target_.URL("/503")},
                 {"mustSuccess", true},
                 {"retry", {{"attempts", 5}, {"backOff", "PT2S"}, {"multiplier", 2}}}},
                4);

    json job = ended(counted);
    ASSERT_EQ(job["state"], "incident") << job.dump();
    ASSERT_EQ(job["failures"].size(), 3U) << job.dump();
    // The base is multiplied by 3 per attempt: 100, 100 * 3 = 300, 300 * 3 = 900, all far below
    // the one-minute cap. The last failure leaves no retry, yet its back-off is still recorded.
    const int64_t want[] = {100, 300, 900};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(job["failures"][i]["retries"], 2 - static_cast<int>(i));
        EXPECT_EQ(job["failures"][i]["retryBackOff"], want[i]);
    }

    // Four retries of five attempts: the second attempt's back-off, 4 s, drawn in [2 s, 4 s].
    job = firstFailure(jittered);
    ASSERT_FALSE(job["failures"].empty());
    EXPECT_EQ(job["failures"][0]["retries"], 3);
    // A random draw can only be checked by its bounds: half the computed back-off and the whole of
    // it.
    const auto back_off = job["failures"][0]["retryBackOff"].get<int64_t>();
    EXPECT_GE(back_off, 2000);
    EXPECT_LE(back_off, 4000);
}

TEST_F(CallRetryTest, ServiceDefaultsApplyToDescriptionsWithoutTheirOwn) {
    startService("{Timeout: 400, Retry: {On: [\"503\"], BackOff: PT2S, Jitter: false}}");
    const int64_t busy = enqueue({{"url", target_.URL("/503")}, {"mustSuccess", true}});
    const int64_t limited = enqueue({{"url", target_.URL("/429")}, {"mustSuccess", true}});
    // Sets no timeout of its own, so the service's 400 ms ends the call.
    const int64_t slow = enqueue({{"url", target_.URL("/slow")}});
    // Names only jitter, yet 429 is retried: the service's list, which holds just 503, is not
    // merged into a description's own retry record.
    const int64_t own = enqueue(
        {{"url", target_.URL("/429")}, {"mustSuccess", true}, {"retry", {{"jitter", false}}}});

    json job = firstFailure(busy);
    EXPECT_EQ(job["failures"][0]["retries"], 2);
    EXPECT_EQ(job["failures"][0]["retryBackOff"], 2000);
    // 429 is not in the service's list: no retry.
    job = ended(limited);
    EXPECT_EQ(job["state"], "incident") << job.dump();
    EXPECT_EQ(job["failures"][0]["retries"], 0);
    // The service's time limit is a network failure: not in the list either.
    job = ended(slow);
    EXPECT_EQ(job["state"], "incident") << job.dump();
    EXPECT_THAT(job["failures"][0]["errorMessage"].get<std::string>(),
                HasSubstr("发送数据请求错误"));
    // The description's own retry: 429 with Retry-After 7 s.
    job = firstFailure(own);
    EXPECT_EQ(job["failures"][0]["retries"], 2);
    EXPECT_EQ(job["failures"][0]["retryBackOff"], 7000);
}

TEST_F(CallRetryTest, TimeoutEndsTheCallAndOnePastTheLockIsMalformed) {
    startService();
    const int64_t short_call = enqueue({{"url", target_.URL("/slow")}, {"timeout", 500}});
    // PT5M is 300000 ms, above the 270000 ms limit. With a single retry the first failure ends the
    // job.
    const int64_t past_lock = enqueue({{"url", target_.URL("/503")}, {"timeout", "PT5M"}}, 1);

    json job = firstFailure(short_call);
    ASSERT_FALSE(job["failures"].empty());
    // Failed about half a second after it was enqueued (the job may be out again by now, so its
    // deadline says nothing about the first activation).
    const int64_t took =
        job["failures"][0]["failedAt"].get<int64_t>() - job["createdMs"].get<int64_t>();
    // Allows 50 ms below the 500 ms limit for timing tolerance; the upper bound leaves room for a
    // loaded host.
    EXPECT_GE(took, 450) << job.dump();
    EXPECT_LT(took, 2500) << job.dump();
    EXPECT_THAT(job["failures"][0]["errorMessage"].get<std::string>(),
                HasSubstr("发送数据请求错误"));

    job = ended(past_lock);
    EXPECT_EQ(job["state"], "incident");
    EXPECT_EQ(job["failures"][0]["errorMessage"],
              "处理结果错误,格式转换错误:timeout must be between 1 ms and 270000 ms (30 s less "
              "than the job lock), got \"PT5M\"");
    // The refused description must fail before anything is sent. It is the only job here aimed at
    // /503, so one such request would be its own.
    for (const auto& r : target_.Requests()) {
        EXPECT_NE(r.path, "/503");
    }

    // The test endpoint: the same limit, and the same refusal.
    HttpTestClient client(static_cast<uint16_t>(port_));
    const auto started = std::chrono::steady_clock::now();
    auto reply = client.Do("POST", "/kestrune/test", {{"Content-Type", "application/json"}},
                           json{{"url", target_.URL("/slow")}, {"timeout", "PT0.5S"}}.dump());
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_GE(took_ms, 450);
    EXPECT_LT(took_ms, 2500);
    // An unusable retry list is refused while the parameters are parsed, so the answer names the
    // exact entry.
    reply = client.Do("POST", "/kestrune/test", {{"Content-Type", "application/json"}},
                      json{{"url", target_.URL("/503")}, {"retry", {{"on", {"6xx"}}}}}.dump());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              R"(解析参数错误:retry.on[0] "6xx" is neither a code (100-599), a class (1xx-5xx) )"
              R"(nor "network")");
}

}  // namespace
}  // namespace kestrune::testing
