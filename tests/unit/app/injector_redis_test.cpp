#include "app/injector.h"

#include <string>

#include <gtest/gtest.h>

#include "app/config.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "unit/web/web_test_support.h"

namespace kestrune::app {
namespace {

using kestrune::testing::RedisServer;
using kestrune::testing::TempDir;

// The configuration is loaded once per process, so one test walks the whole assembly: the graph
// wired from the loaded records, then a start that fails on Redis and releases what it made.
TEST(InjectorTest, BuildsTheGraphFromTheLoadedConfiguration) {
    RedisServer redis;
    ASSERT_TRUE(redis.Ready());
    TempDir dir;
    auto path = dir.Write("config.json", R"({
        "RunMode": "release",
        "FlowTypeName": "hook-jobs",
        "Zeebe": {"GatewayAddress": "127.0.0.1:1", "UsePlaintextConnection": true},
        "Redis": {"Type": "single", "Addrs": [")" +
                                             redis.Addr() + R"("]},
        "API": {"Host": "127.0.0.1:1", "Timeout": 1}
    })");
    config::MustLoad({path.string()});
    ASSERT_EQ(config::C().FlowTypeName, "hook-jobs");

    auto graph = BuildInjector();
    ASSERT_TRUE(graph) << graph.error().Text();
    auto [injector, clean] = std::move(*graph);
    const auto& bll = *injector->WebhookBll;
    EXPECT_EQ(bll.Worker.JobType, "hook-jobs");
    ASSERT_NE(bll.ZeebeClient, nullptr);
    ASSERT_NE(bll.RedisClient, nullptr);
    ASSERT_NE(bll.APIClient, nullptr);

    // The Redis client and the API client's token cache read the configured server.
    ASSERT_EQ(redis.Command({"SET", "probe", "here"}), "+OK");
    auto probe = bll.RedisClient->Get("probe");
    ASSERT_TRUE(probe) << probe.error().Text();
    EXPECT_EQ(*probe, "here");
    redis.Command({"HSET", "authToken", "p1",
                   R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"tok"})"});
    auto token = bll.APIClient->FindToken("p1");
    ASSERT_TRUE(token) << token.error().Text();
    EXPECT_EQ((*token)->AccessToken, "tok");

    // The engine carries the service's routes and the unmatched-route answer.
    auto missing = web::testing::Serve(*injector->Engine, web::testing::MakeRequest("GET", "/x"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"code":404,"message":"资源不存在"})");
    auto test = web::testing::Serve(*injector->Engine,
                                    web::testing::MakeRequest("POST", "/kestrune/test", "abc"));
    EXPECT_EQ(test.status, 400);
    EXPECT_EQ(test.body, "解析参数错误:invalid character 'a' looking for beginning of value");

    // The clean-up closes the Redis client.
    clean();
    EXPECT_FALSE(bll.RedisClient->Get("probe"));

    // Without Redis the assembly fails with the Redis error and builds nothing.
    redis.Stop();
    auto failed = BuildInjector();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text().rfind("Redis客户端Ping错误: ", 0), 0u) << failed.error().Text();
}

}  // namespace
}  // namespace kestrune::app
