// The token lookup against a real redis-server through the real Redis client.

#include <gtest/gtest.h>

#include "api/client.h"
#include "redisdb/client.h"
#include "support/fake_platform.h"
#include "support/redis_server.h"

namespace kestrune::api {
namespace {

TEST(ApiClientRealRedisTest, TokensComeFromTheAuthTokenHash) {
    kestrune::testing::RedisServer redis;
    ASSERT_TRUE(redis.Ready());
    config::Redis cfg;
    cfg.Addrs = {redis.Addr()};
    auto db = redisdb::NewRedisDB(cfg);
    ASSERT_TRUE(db) << db.error().Text();
    kestrune::testing::FakePlatform server;
    int64_t now = 1'700'000'000;
    // The clock reads now by reference, so the later change to it reaches the client; now has to
    // outlive the client.
    auto client = NewClient(db->value, Config{"", server.Host(), 0}, [&now] { return now; });

    Headers missing{{"x-request-project", "p1"}};
    auto res = client->FindNodeById(missing, "n", nullptr);
    ASSERT_FALSE(res);
    // A missing token comes back as the plain nil error with no prefix, unlike the parse and
    // connection errors below.
    EXPECT_EQ(res.error().Text(), "redis: nil");
    EXPECT_TRUE(redisdb::IsNil(res.error()));

    redis.Command({"HSET", "authToken", "p1",
                   R"({"tokenType":"Bearer","expiresAt":1700000100,"accessToken":"abc"})"});
    // The token expires 100 s after the test's clock, so this lookup can use it.
    Headers headers{{"x-request-project", "p1"}};
    ASSERT_TRUE(client->FindNodeById(headers, "n", nullptr));
    // One request in total also proves that the call without a token failed before reaching the
    // platform.
    ASSERT_EQ(server.Requests().size(), 1U);
    EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer abc");

    redis.Command({"HSET", "authToken", "p1", "not json"});
    now += 96;  // 4 s left: read again
    auto bad = client->FindToken("p1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(),
              "token解析错误: invalid character 'o' in literal null (expecting 'u')");

    redis.Stop();
    auto down = client->FindToken("p1");
    ASSERT_FALSE(down);
    // Only the prefix is compared, since rfind from position 0 matches at the start alone; the
    // rest is the connection error's own wording.
    EXPECT_EQ(down.error().Text().rfind("token查询错误: ", 0), 0U) << down.error().Text();
    db->clean();
}

}  // namespace
}  // namespace kestrune::api
