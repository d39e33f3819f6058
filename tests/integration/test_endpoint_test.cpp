// POST /kestrune/test through the built binary, over real HTTP on loopback.
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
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

// The service on a free port with a Redis of its own.
class TestEndpoint : public ::testing::Test {
protected:
    // Called from the test body and not from SetUp, so a test can prepare its target's replies
    // first. The configuration has no gateway and no flow type, which leaves HTTP, Log and Redis.
    void start() {
        ASSERT_TRUE(redis_.Ready());
        port_ = FreeLoopbackPort();
        // Serving skips its connection check for port 0, so a zero must be caught here.
        ASSERT_NE(port_, 0);
        ServiceConfig config;
        config.http_port = port_;
        config.redis = redis_.Addr();
        service_ = StartService(dir_, config);
        ASSERT_TRUE(Serving(*service_, port_));
    }

    int port_ = 0;
    std::unique_ptr<Process> service_;

private:
    RedisServer redis_;
    TempDir dir_;
};

TEST_F(TestEndpoint, RunningServiceAnswersWithTypedParameters) {
    WebhookTarget target;
    target.SetReply("/device", Answer(200, "application/json",
                                      R"({"data":{"name":"pump","on":true,"list":[{"id":7}]}})"));
    start();

    HttpTestClient client(static_cast<uint16_t>(port_));
    auto reply = client.Do("POST", "/kestrune/test", {{"Content-Type", "application/json"}},
                           R"({"url":")" + target.URL("/device") + R"(","method":"GET"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
    // Nested names are joined with underscores, and a list gives one entry for itself and one for
    // its element's field: list becomes data_list and data_list_id. The entries come in name
    // order, although the reply has name, on, list.
    EXPECT_EQ(reply.body, R"([{"name":"data_list","type":"数组","example":"[map[id:7]]"},)"
                          R"({"name":"data_list_id","type":"数字","example":7},)"
                          R"({"name":"data_name","type":"字符串","example":"pump"},)"
                          R"({"name":"data_on","type":"布尔","example":true}])");
    ASSERT_EQ(target.Requests().size(), 1U);
    EXPECT_EQ(target.Requests()[0].method, "GET");

    auto missing = client.Do("POST", "/kestrune/other", {}, "{}");
    EXPECT_EQ(missing.status, 404);

    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0);
    // The expected text stops at the bracket because what follows the status can vary. It is read
    // after the exit, when the output is complete.
    EXPECT_THAT(service_->Stdout(), HasSubstr("[http] /kestrune/test-POST-127.0.0.1-200("));
}

// Calls wait for their target on the event loop, not on a handler thread: with more calls held
// by a slow target than the server has handler threads (64), another call is still answered at
// once, and the held ones all complete when the target answers.
TEST_F(TestEndpoint, HeldCallsHoldNoHandlerThread) {
    WebhookTarget target;
    TargetReply held;
    held.hold = true;
    held.answer_on_release = true;
    target.SetReply("/slow", held);
    target.SetReply("/fast", Answer(200, "application/json", R"({"ok":1})"));
    start();

    constexpr int kHeld = 80;
    const std::string slow = R"({"url":")" + target.URL("/slow") + R"(","method":"GET"})";
    std::vector<std::future<int>> calls;
    for (int i = 0; i < kHeld; ++i) {
        // The async policy gives each call a thread of its own. Deferred calls would not start
        // until get(), and the target would never see 80 at once.
        calls.push_back(std::async(std::launch::async, [&] {
            HttpTestClient client(static_cast<uint16_t>(port_), std::chrono::seconds(30));
            return client.Do("POST", "/kestrune/test", {}, slow).status;
        }));
    }
    // Waits up to 30 s, 3000 rounds of 10 ms, for the calls to arrive.
    for (int i = 0; i < 3000 && target.InFlight() < kHeld; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // 80 calls open at the target are 16 more than the 64 handler threads could hold if each call
    // blocked one.
    ASSERT_EQ(target.InFlight(), static_cast<std::size_t>(kHeld));

    // The shorter limit makes the call fail within 5 s if it has to queue behind the held ones.
    HttpTestClient client(static_cast<uint16_t>(port_), std::chrono::seconds(5));
    auto fast = client.Do("POST", "/kestrune/test", {},
                          R"({"url":")" + target.URL("/fast") + R"(","method":"GET"})");
    EXPECT_EQ(fast.status, 200);
    EXPECT_EQ(fast.body, R"([{"name":"ok","type":"数字","example":1}])");

    // The held calls cannot finish before this, so it must come before the get() loop.
    target.Release();
    for (auto& call : calls) {
        EXPECT_EQ(call.get(), 200);
    }
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0);
}

}  // namespace
}  // namespace kestrune::testing
