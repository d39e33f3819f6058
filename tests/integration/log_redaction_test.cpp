// Credentials never reach the logs of a debug-level run, while the peers get them exactly: jobs
// through the development gateway and a call of the test endpoint, with secrets planted in a URL
// password, description headers, request headers, a variable and a peer's failing answer.
#include <csignal>
#include <filesystem>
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
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kJobType = "kestrune-redaction";

TEST(LogRedaction, DebugRunLogsNoSecretAndPeersGetThemAll) {
    RedisServer redis;
    ASSERT_TRUE(redis.Ready());
    DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY);
    ASSERT_TRUE(gateway.Ready());
    WebhookTarget target;
    target.SetReply("/hook", Answer(200, "application/json", R"({"ok":true})"));
    target.SetReply("/deny", Answer(500, "application/json", R"({"access_token":"AnsTok8080"})"));
    TempDir dir;
    const int port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    auto config = WorkerConfig(kJobType, gateway.GrpcAddress(), redis.Addr());
    config.http_port = port;
    config.http_extra = ", MaxLoggerLength: 65536";
    config.log = "{Level: 6, Output: file, OutputFile: logs/kestrune.log}";
    auto started = StartService(dir, config);
    Process& service = *started;
    const std::string log_link = (dir.Path() / "logs" / "kestrune.log").string();
    ASSERT_TRUE(Eventually([&] {
        return ReadFile(log_link).find("HTTP server is running at") != std::string::npos;
    })) << service.Stderr();
    ASSERT_TRUE(WaitForListening(static_cast<uint16_t>(port)));

    const std::string with_password =
        "http://alice:UrlPw4242@127.0.0.1:" + std::to_string(target.Port());
    auto enqueue = [&](const json& config, const json& variables) {
        return gateway.EnqueueWebhookJob(kJobType, "secret-flow", {{"config", config.dump()}},
                                         variables, 1);
    };
    const json variables = {{"#project", "p1"}, {"password", "VarPw5150"}, {"user", "bob"}};
    const int64_t done = enqueue(
        {{"url", with_password + "/hook?u=${user}"},
         {"headers", {{"X-Api-Key", "ApiKey7331"}, {"Authorization", "Bearer AuthTok9001"}}},
         {"body", {{"password", "${password}"}, {"len", "{#${password}.length#}"}}},
         {"paramList", {{{"name", "ok"}}}}},
        variables);
    json job = gateway.Job(done, 20000);
    ASSERT_EQ(job["state"], "completed") << job.dump() << ReadFile(log_link);
    const int64_t failed =
        enqueue({{"url", target.URL("/deny")}, {"mustSuccess", true}}, variables);
    job = gateway.Job(failed, 20000);
    ASSERT_EQ(job["state"], "incident") << job.dump();
    // The engine gets the failure text exactly.
    EXPECT_EQ(job["failures"][0]["errorMessage"],
              R"(处理结果错误,请求不成功:{"access_token":"AnsTok8080"})");

    HttpTestClient client(static_cast<uint16_t>(port));
    const json description = {{"url", with_password + "/hook"},
                              {"headers", {{"X-Api-Key", "ApiKey7331"}}},
                              {"body", {{"password", "BodyPw1212"}}}};
    auto reply = client.Do("POST", "/kestrune/test",
                           {{"Content-Type", "application/json"},
                            {"Authorization", "Bearer ReqTok6060"},
                            {"Cookie", "sid=Cookie3030"},
                            {"X-Api-Key", "ReqKey2020"}},
                           description.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;

    // The target got every secret as sent.
    auto requests = target.Requests();
    ASSERT_EQ(requests.size(), 3U);
    const TargetRequest& from_job = requests[0];
    EXPECT_EQ(from_job.query, "u=bob");
    ASSERT_NE(from_job.Header("X-Api-Key"), nullptr);
    EXPECT_EQ(*from_job.Header("X-Api-Key"), "ApiKey7331");
    ASSERT_NE(from_job.Header("Authorization"), nullptr);
    EXPECT_EQ(*from_job.Header("Authorization"), "Bearer AuthTok9001");
    EXPECT_EQ(json::parse(from_job.body), json({{"len", 9}, {"password", "VarPw5150"}}));
    const TargetRequest& from_test = requests[2];
    ASSERT_NE(from_test.Header("Authorization"), nullptr);
    EXPECT_EQ(*from_test.Header("Authorization"), "Basic YWxpY2U6VXJsUHc0MjQy");  // alice:UrlPw4242
    ASSERT_NE(from_test.Header("X-Api-Key"), nullptr);
    EXPECT_EQ(*from_test.Header("X-Api-Key"), "ApiKey7331");
    EXPECT_EQ(json::parse(from_test.body), json({{"password", "BodyPw1212"}}));

    service.Signal(SIGTERM);
    ASSERT_EQ(service.Wait(), 0);

    std::string logs;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path() / "logs")) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            logs += ReadFile(entry.path());
            ++files;
        }
    }
    ASSERT_GE(files, 1);
    const std::string everything = logs + service.Stdout() + service.Stderr();
    for (const char* secret :
         {"UrlPw4242", "ApiKey7331", "AuthTok9001", "VarPw5150", "AnsTok8080", "ReqTok6060",
          "Cookie3030", "ReqKey2020", "BodyPw1212", "YWxpY2U6VXJsUHc0MjQy"}) {
        EXPECT_THAT(everything, Not(HasSubstr(secret))) << secret;
    }
    // The lines are there, with the secrets masked and everything else as before.
    for (const char* shown :
         {"头数据", "变量数据", "处理后的数据", "alice:***@127.0.0.1", "password:***",
          "access_token", "[http] /kestrune/test-POST", "bob"}) {
        EXPECT_THAT(logs, HasSubstr(shown)) << shown;
    }
    EXPECT_THAT(service.Stdout(), HasSubstr("脚本处理的值 [map[password:***]]"));
}

}  // namespace
}  // namespace kestrune::testing
