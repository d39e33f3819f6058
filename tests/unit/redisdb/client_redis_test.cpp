#include "redisdb/client.h"

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "redisdb/redis_client.h"
#include "support/redis_server.h"

namespace kestrune::redisdb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RedisServer;

// One server for the tests that do not stop or reconfigure it; keys are prefixed per test.
RedisServer& sharedServer() {
    static RedisServer server;
    return server;
}

config::Redis singleNode(std::vector<std::string> addrs, std::string password = "") {
    config::Redis cfg;
    cfg.Addrs = std::move(addrs);
    cfg.Password = std::move(password);
    return cfg;
}

int64_t pttl(const std::string& key) {
    return std::stoll(sharedServer().Command({"PTTL", key}).substr(1));
}

class RedisClientTest : public ClientFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(sharedServer().Ready());
        Open(singleNode({sharedServer().Addr()}));
    }
};

TEST_F(RedisClientTest, MissingKeyOrFieldIsNil) {
    ASSERT_TRUE(client_->HSet(p_ + "h", {{"present", "1"}}));
    const Result<std::string> results[] = {
        client_->Get(p_ + "absent"),
        client_->HGet(p_ + "absent", "f"),
        client_->HGet(p_ + "h", "absent"),
    };
    for (const auto& r : results) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Text(), "redis: nil");
        EXPECT_TRUE(IsNil(r.error()));
    }
}

TEST_F(RedisClientTest, ServerErrorsPassThroughAndAreNotNil) {
    ASSERT_TRUE(client_->Set(p_ + "s", "v", milliseconds(0)));
    auto r = client_->HGet(p_ + "s", "f");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "WRONGTYPE Operation against a key holding the wrong kind of value");
    EXPECT_FALSE(IsNil(r.error()));
}

TEST_F(RedisClientTest, StringAndKeyOperations) {
    auto set = client_->Set(p_ + "a", "1", milliseconds(0));
    ASSERT_TRUE(set.has_value()) << set.error().Text();
    EXPECT_EQ(*set, "OK");
    ASSERT_TRUE(client_->Set(p_ + "b", "二", milliseconds(0)));
    EXPECT_EQ(client_->Get(p_ + "b").value(), "二");
    std::string binary("x\0y\r\n", 5);
    ASSERT_TRUE(client_->Set(p_ + "bin", binary, milliseconds(0)));
    EXPECT_EQ(client_->Get(p_ + "bin").value(), binary);

    EXPECT_EQ(client_->Exists({p_ + "a", p_ + "b", p_ + "none", p_ + "a"}).value(), 3);
    EXPECT_EQ(client_->Del({p_ + "a", p_ + "b", p_ + "none"}).value(), 2);
    EXPECT_EQ(client_->Exists({p_ + "a"}).value(), 0);
}

TEST_F(RedisClientTest, HashOperations) {
    const std::string h = p_ + "h";
    EXPECT_EQ(client_->HSet(h, {{"a", "1"}, {"b", "2"}}).value(), 2);
    EXPECT_EQ(client_->HSet(h, {{"a", "10"}, {"c", "3"}}).value(), 1);
    EXPECT_TRUE(client_->HMSet(h, {{"d", "4"}}).value());
    EXPECT_TRUE(client_->HSetNX(h, "e", "5").value());
    EXPECT_FALSE(client_->HSetNX(h, "e", "50").value());
    EXPECT_EQ(client_->HGet(h, "a").value(), "10");

    auto values = client_->HMGet(h, {"a", "absent", "e"});
    ASSERT_TRUE(values.has_value()) << values.error().Text();
    ASSERT_EQ(values->size(), 3U);
    EXPECT_EQ((*values)[0], "10");
    EXPECT_EQ((*values)[1], std::nullopt);
    EXPECT_EQ((*values)[2], "5");

    EXPECT_EQ(client_->HDel(h, {"b", "absent", "c"}).value(), 2);
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(client_->HGetAll(h).value(), (Map{{"a", "10"}, {"d", "4"}, {"e", "5"}}));
    EXPECT_EQ(client_->HGetAll(p_ + "absent").value(), Map{});
}

TEST_F(RedisClientTest, SetExpirations) {
    struct Case {
        milliseconds expiration;
        int64_t min_pttl;
        int64_t max_pttl;
    };
    const Case cases[] = {
        {milliseconds(0), -1, -1},
        {milliseconds(1500), 1, 1500},
        {seconds(2), 1001, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expiration.count());
        const std::string key = p_ + std::to_string(c.expiration.count());
        ASSERT_TRUE(client_->Set(key, "v", c.expiration));
        int64_t left = pttl(key);
        EXPECT_GE(left, c.min_pttl);
        EXPECT_LE(left, c.max_pttl);
    }
}

TEST_F(RedisClientTest, KeepTTLKeepsTheTimeToLive) {
    const std::string key = p_ + "k";
    ASSERT_TRUE(client_->Set(key, "v1", seconds(100)));
    ASSERT_TRUE(client_->Set(key, "v2", kKeepTTL));
    EXPECT_EQ(client_->Get(key).value(), "v2");
    EXPECT_GT(pttl(key), 90000);
    ASSERT_TRUE(client_->Set(key, "v3", milliseconds(0)));
    EXPECT_EQ(pttl(key), -1);
}

TEST_F(RedisClientTest, SetNXBothForms) {
    const std::string plain = p_ + "plain";
    EXPECT_TRUE(client_->SetNX(plain, "1", milliseconds(0)).value());
    EXPECT_FALSE(client_->SetNX(plain, "2", milliseconds(0)).value());
    EXPECT_EQ(client_->Get(plain).value(), "1");
    EXPECT_EQ(pttl(plain), -1);

    const std::string timed = p_ + "timed";
    auto first = client_->SetNX(timed, "1", milliseconds(2500));
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_TRUE(*first);
    auto second = client_->SetNX(timed, "2", seconds(5));
    ASSERT_TRUE(second.has_value()) << second.error().Text();  // lost race: false, no error
    EXPECT_FALSE(*second);
    EXPECT_EQ(client_->Get(timed).value(), "1");
    EXPECT_GT(pttl(timed), 0);
    EXPECT_LE(pttl(timed), 2500);
}

TEST_F(RedisClientTest, PipelineSendsAllAndReportsFirstError) {
    auto pipe = client_->Pipeline();
    auto set = pipe->Set(p_ + "a", "1", milliseconds(0));
    auto hset = pipe->HSet(p_ + "h", {{"f", "v"}});
    auto get = pipe->Get(p_ + "a");
    auto missing = pipe->HGet(p_ + "h", "absent");
    auto fields = pipe->HGetAll(p_ + "h");
    auto exists = pipe->Exists({p_ + "a", p_ + "h"});
    EXPECT_EQ(pipe->Len(), 6U);
    EXPECT_EQ(get->Value().error().Text(), "redis: pipeline not executed");

    auto exec = pipe->Exec();
    ASSERT_FALSE(exec.has_value());
    EXPECT_TRUE(IsNil(exec.error()));  // the first failed command: the missing field
    EXPECT_EQ(pipe->Len(), 0U);
    EXPECT_EQ(set->Value().value(), "OK");
    EXPECT_EQ(hset->Value().value(), 1);
    EXPECT_EQ(get->Value().value(), "1");
    EXPECT_TRUE(IsNil(missing->Value().error()));
    EXPECT_EQ(fields->Value().value().at("f"), "v");
    EXPECT_EQ(exists->Value().value(), 2);

    auto empty = client_->Pipeline();
    EXPECT_TRUE(empty->Exec().has_value());
}

TEST_F(RedisClientTest, TxPipelineRunsAsOneTransaction) {
    auto tx = client_->TxPipeline();
    auto set = tx->Set(p_ + "a", "1", milliseconds(0));
    auto wrong = tx->HGet(p_ + "a", "f");  // fails when run, the others still apply
    auto get = tx->Get(p_ + "a");
    auto exec = tx->Exec();
    ASSERT_FALSE(exec.has_value());
    EXPECT_EQ(exec.error().Text(),
              "WRONGTYPE Operation against a key holding the wrong kind of value");
    EXPECT_EQ(set->Value().value(), "OK");
    EXPECT_EQ(wrong->Value().error().Text(),
              "WRONGTYPE Operation against a key holding the wrong kind of value");
    EXPECT_EQ(get->Value().value(), "1");

    // A command refused while queueing discards the whole transaction.
    auto aborted = client_->TxPipeline();
    auto not_run = aborted->Set(p_ + "b", "1", milliseconds(0));
    auto bad = aborted->Do({"SET", p_ + "b"});
    ASSERT_FALSE(aborted->Exec().has_value());
    EXPECT_EQ(bad->Value().error().Text(), "ERR wrong number of arguments for 'set' command");
    EXPECT_EQ(not_run->Value().error().Text().rfind("EXECABORT", 0), 0U);
    EXPECT_EQ(client_->Exists({p_ + "b"}).value(), 0);
}

TEST_F(RedisClientTest, CleanUpClosesTheClient) {
    auto pipe = client_->Pipeline();
    clean_();
    clean_ = nullptr;
    EXPECT_EQ(client_->Get(p_ + "a").error().Text(), "redis: client is closed");
    pipe->Get(p_ + "a");
    EXPECT_EQ(pipe->Exec().error().Text(), "redis: client is closed");
}

TEST(NewRedisDBTest, SelectsSingleNodeOrCluster) {
    ASSERT_TRUE(sharedServer().Ready());
    struct Case {
        const char* type;
        const char* error;  // "" when the PING succeeds
    };
    // The server runs without cluster support, so only the cluster client fails.
    const Case cases[] = {
        {"", ""},
        {"single", ""},
        {"cluster", "Redis客户端Ping错误: ERR This instance has cluster support disabled"},
        {"Cluster", "Redis客户端Ping错误: ERR This instance has cluster support disabled"},
        {"CLUSTER", "Redis客户端Ping错误: ERR This instance has cluster support disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto cfg = singleNode({sharedServer().Addr()});
        cfg.Type = c.type;
        auto db = NewRedisDB(cfg);
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(db.has_value()) << db.error().Text();
            db->clean();
        } else {
            ASSERT_FALSE(db.has_value());
            EXPECT_EQ(db.error().Text(), c.error);
        }
    }
}

TEST(NewRedisDBTest, SingleNodeUsesOnlyTheFirstAddress) {
    ASSERT_TRUE(sharedServer().Ready());
    auto db = NewRedisDB(singleNode({sharedServer().Addr(), "127.0.0.1:1"}));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db->clean();

    auto wrong_first = NewRedisDB(singleNode({"127.0.0.1:1", sharedServer().Addr()}));
    ASSERT_FALSE(wrong_first.has_value());
    EXPECT_EQ(wrong_first.error().Text(),
              "Redis客户端Ping错误: dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(NewRedisDBTest, StartFailures) {
    struct Case {
        const char* name;
        config::Redis cfg;
        const char* error;
    };
    config::Redis absent;  // Addrs missing altogether
    const Case cases[] = {
        {"no address", singleNode({}), "Redis客户端Ping错误: redis: no address configured"},
        {"absent list", absent, "Redis客户端Ping错误: redis: no address configured"},
        {"closed port", singleNode({"127.0.0.1:1"}),
         "Redis客户端Ping错误: dial tcp 127.0.0.1:1: connect: connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = NewRedisDB(c.cfg);
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().Text(), c.error);
    }
}

TEST(NewRedisDBTest, Password) {
    RedisServer server(RedisServer::Options{"s3cret", false});
    ASSERT_TRUE(server.Ready());
    struct Case {
        const char* password;
        const char* error;
    };
    const Case cases[] = {
        {"s3cret", ""},
        {"wrong",
         "Redis客户端Ping错误: WRONGPASS invalid username-password pair or user is disabled."},
        {"", "Redis客户端Ping错误: NOAUTH Authentication required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        auto db = NewRedisDB(singleNode({server.Addr()}, c.password));
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(db.has_value()) << db.error().Text();
            EXPECT_TRUE(db->value->Set("k", "v", milliseconds(0)).has_value());
            EXPECT_EQ(db->value->Get("k").value(), "v");
            db->clean();
        } else {
            ASSERT_FALSE(db.has_value());
            EXPECT_EQ(db.error().Text(), c.error);
        }
    }
}

int64_t connectedClients(const RedisServer& server) {
    std::string info = server.Command({"INFO", "clients"});
    std::smatch m;
    static const std::regex kClients("connected_clients:(\\d+)");
    return std::regex_search(info, m, kClients) ? std::stoll(m[1]) : -1;
}

TEST(RedisPoolTest, ManyThreadsShareABoundedPool) {
    RedisServer server;
    ASSERT_TRUE(server.Ready());
    auto cfg = singleNode({server.Addr()});
    cfg.PoolSize = 3;
    auto db = NewRedisDB(cfg);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto client = db->value;

    constexpr int kThreads = 8;
    constexpr int kCommands = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCommands; ++i) {
                std::string key = "k" + std::to_string(t) + "-" + std::to_string(i % 10);
                std::string value = std::to_string(i);
                if (!client->Set(key, value, milliseconds(0)) ||
                    client->Get(key).value_or("") != value) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // The pool's connections plus the one asking.
    EXPECT_LE(connectedClients(server), 3 + 1);
    db->clean();
}

TEST(RedisPoolTest, KilledConnectionsAreRedialled) {
    RedisServer server;
    ASSERT_TRUE(server.Ready());
    auto cfg = singleNode({server.Addr()});
    cfg.PoolSize = 2;
    auto db = NewRedisDB(cfg);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto client = db->value;
    ASSERT_TRUE(client->Set("k", "v", milliseconds(0)));

    EXPECT_EQ(server.Command({"CLIENT", "KILL", "TYPE", "normal"}), ":1");
    auto got = client->Get("k");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, "v");
    db->clean();
}

TEST(RedisPoolTest, ReadTimeoutDropsTheConnection) {
    RedisServer server;
    ASSERT_TRUE(server.Ready());
    NodeOptions opts;
    opts.addr = server.Addr();
    opts.pool_size = 1;
    opts.io_timeout = milliseconds(200);
    auto client = std::make_shared<RedisClient>(opts);

    auto blocked = client->Do({"BLPOP", "list", "5"});
    ASSERT_FALSE(blocked.has_value());
    static const std::regex kTimeout(R"(read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout)");
    EXPECT_TRUE(std::regex_match(blocked.error().Text(), kTimeout)) << blocked.error().Text();

    // The late BLPOP reply must not be read as the answer to the next command.
    ASSERT_TRUE(client->Set("k", "v", milliseconds(0)));
    EXPECT_EQ(client->Get("k").value(), "v");
    ASSERT_TRUE(client->Close().has_value());
    EXPECT_EQ(client->Close().error().Text(), "redis: client is closed");
}

TEST(RedisPoolTest, SurvivesANodeRestart) {
    RedisServer server;
    ASSERT_TRUE(server.Ready());
    auto db = NewRedisDB(singleNode({server.Addr()}));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto client = db->value;
    ASSERT_TRUE(client->Set("k", "v", milliseconds(0)));

    server.Stop();
    auto down = client->Get("k");
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().Text(), "dial tcp " + server.Addr() + ": connect: connection refused");

    ASSERT_TRUE(server.Start());
    auto after = client->Get("k");  // nothing persisted
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(IsNil(after.error())) << after.error().Text();
    EXPECT_TRUE(client->Set("k", "w", milliseconds(0)).has_value());
    EXPECT_EQ(client->Get("k").value(), "w");
    db->clean();
}

}  // namespace
}  // namespace kestrune::redisdb
