// POST /kestrune/test through the built binary, over real HTTP on loopback.
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/service.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/webhook_target.h"

namespace kestrune::testing {
namespace {

using ::testing::HasSubstr;

TEST(TestEndpoint, RunningServiceAnswersWithTypedParameters) {
    WebhookTarget target;
    target.SetReply("/device", Answer(200, "application/json",
                                      R"({"data":{"name":"pump","on":true,"list":[{"id":7}]}})"));
    RedisServer redis;
    ASSERT_TRUE(redis.Ready());
    TempDir dir;
    const int port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    ServiceConfig config;
    config.http_port = port;
    config.redis = redis.Addr();
    auto service = StartService(dir, config);
    ASSERT_TRUE(Serving(*service, port));

    HttpTestClient client(static_cast<uint16_t>(port));
    auto reply = client.Do("POST", "/kestrune/test", {{"Content-Type", "application/json"}},
                           R"({"url":")" + target.URL("/device") + R"(","method":"GET"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, R"([{"name":"data_list","type":"数组","example":"[map[id:7]]"},)"
                          R"({"name":"data_list_id","type":"数字","example":7},)"
                          R"({"name":"data_name","type":"字符串","example":"pump"},)"
                          R"({"name":"data_on","type":"布尔","example":true}])");
    ASSERT_EQ(target.Requests().size(), 1U);
    EXPECT_EQ(target.Requests()[0].method, "GET");

    auto missing = client.Do("POST", "/kestrune/other", {}, "{}");
    EXPECT_EQ(missing.status, 404);

    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(), 0);
    EXPECT_THAT(service->Stdout(), HasSubstr("[http] /kestrune/test-POST-127.0.0.1-200("));
}

// Calls wait for their target on the event loop, not on a handler thread: with more calls held
// by a slow target than the server has handler threads (64), another call is still answered at
// once, and the held ones all complete when the target answers.
TEST(TestEndpoint, HeldCallsHoldNoHandlerThread) {
    WebhookTarget target;
    TargetReply held;
    held.hold = true;
    held.answer_on_release = true;
    target.SetReply("/slow", held);
    target.SetReply("/fast", Answer(200, "application/json", R"({"ok":1})"));
    RedisServer redis;
    ASSERT_TRUE(redis.Ready());
    TempDir dir;
    const int port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    ServiceConfig config;
    config.http_port = port;
    config.redis = redis.Addr();
    auto service = StartService(dir, config);
    ASSERT_TRUE(Serving(*service, port));

    constexpr int kHeld = 80;
    const std::string slow = R"({"url":")" + target.URL("/slow") + R"(","method":"GET"})";
    std::vector<std::future<int>> calls;
    for (int i = 0; i < kHeld; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            HttpTestClient client(static_cast<uint16_t>(port), std::chrono::seconds(30));
            return client.Do("POST", "/kestrune/test", {}, slow).status;
        }));
    }
    for (int i = 0; i < 3000 && target.InFlight() < kHeld; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(target.InFlight(), static_cast<std::size_t>(kHeld));

    HttpTestClient client(static_cast<uint16_t>(port), std::chrono::seconds(5));
    auto fast = client.Do("POST", "/kestrune/test", {},
                          R"({"url":")" + target.URL("/fast") + R"(","method":"GET"})");
    EXPECT_EQ(fast.status, 200);
    EXPECT_EQ(fast.body, R"([{"name":"ok","type":"数字","example":1}])");

    target.Release();
    for (auto& call : calls) {
        EXPECT_EQ(call.get(), 200);
    }
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(), 0);
}

}  // namespace
}  // namespace kestrune::testing
