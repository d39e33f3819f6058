// POST /kestrune/test through the built binary, over real HTTP on loopback.
#include <csignal>
#include <string>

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

}  // namespace
}  // namespace kestrune::testing
