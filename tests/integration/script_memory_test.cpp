// Script memory through the built binary: jobs whose script holds 150 MB each run on the four
// handler threads without the service keeping what they took, and a script beyond
// Script.MaxMemory fails its job like a script beyond the time limit.
#include <csignal>
#include <cstdint>
#include <iostream>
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

using json = nlohmann::json;

// Starts the service with a chosen Script record, enqueues webhook jobs whose body value n is a
// script, and reads the outcome from the development gateway. Memory figures come from procfs, so
// they cover the whole service process and not the script engine alone. The fixture and its Redis,
// gateway, target and directory are built anew for each test. service_ stays null until
// startService has run, so that call comes first in a test.
constexpr const char* kJobType = "kestrune-script-memory";
// Joining 100,000 empty elements with x gives 99,999 characters, so 1500 such strings come close
// to 150 MB at one byte each. The function returns the array's length, and with a = 0 the whole
// expression yields 1500.
constexpr const char* kHold150 =
    "<js>(function(){var s=[];for(var i=0;i<1500;i++){s.push(new Array(100000).join(\"x\"))}"
    "return s.length})() + ${a}</js>";

// A figure of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when absent.
int64_t statusKb(const Process& p, const std::string& name) {
    const std::string status = ReadFile("/proc/" + std::to_string(p.Pid()) + "/status");
    const size_t at = status.find(name + ":");
    if (at == std::string::npos) {
        return -1;
    }
    // Starts just after the colon; stoll skips the blanks and stops before the unit, so "VmRSS:
    // 2048 kB" gives 2048.
    return std::stoll(status.substr(at + name.size() + 1));
}

class ScriptMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        ASSERT_TRUE(gateway_.Ready());
        target_.SetReply("", Answer(200, "application/json", R"({"ok":true})"));
    }

    void startService(const std::string& script_record) {
        auto config = WorkerConfig(kJobType, gateway_.GrpcAddress(), redis_.Addr());
        config.extra = script_record;
        service_ = StartService(dir_, config);
        ASSERT_TRUE(Serving(*service_));
    }

    int64_t enqueue(const std::string& script) {
        // The description is dumped to text because the config header carries JSON inside a
        // string.
        const json config = {{"url", target_.URL("/hook")}, {"body", {{"n", script}}}};
        return gateway_.EnqueueWebhookJob(kJobType, "memory-flow", {{"config", config.dump()}},
                                          {{"#project", "p1"}, {"a", 0}}, 1);
    }

    RedisServer redis_;
    DevGatewayProcess gateway_{KESTRUNE_DEVGATEWAY_BINARY};
    WebhookTarget target_;
    TempDir dir_;
    std::unique_ptr<Process> service_;
};

TEST_F(ScriptMemoryTest, LargeScriptsGiveTheirMemoryBack) {
    startService("");
    constexpr int kJobs = 10;
    std::vector<int64_t> keys;
    for (int i = 0; i < kJobs; ++i) {
        keys.push_back(enqueue(kHold150));
    }
    for (int64_t key : keys) {
        json job = gateway_.Job(key, 120000);
        ASSERT_EQ(job["state"], "completed") << job.dump() << service_->Stdout();
    }
    // VmHWM is the kernel's high-water mark and does not fall when memory is freed, so one reading
    // after the jobs covers them all.
    const int64_t peak_kb = statusKb(*service_, "VmHWM");
    const int64_t after_jobs_kb = statusKb(*service_, "VmRSS");
    int64_t settled_kb = after_jobs_kb;
    const bool settled = Eventually(
        [&] {
            settled_kb = statusKb(*service_, "VmRSS");
            // The bound is 146484 kB, which is 150 MB: less than the strings of a single script.
            return settled_kb < 150 * 1000 * 1000 / 1024;
        },
        std::chrono::seconds(30));
    std::cout << "script memory: peak RSS " << peak_kb / 1024 << " MB, RSS after the jobs "
              << after_jobs_kb / 1024 << " MB, settled " << settled_kb / 1024 << " MB\n";
    RecordProperty("peak_rss_kb", std::to_string(peak_kb));
    RecordProperty("settled_rss_kb", std::to_string(settled_kb));
    // The bound is 1171875 kB. Four scripts at once hold about 600 MB, while ten scripts whose
    // memory was kept would need about 1500 MB and exceed it.
    EXPECT_LT(peak_kb, int64_t{1200} * 1000 * 1000 / 1024);
    EXPECT_TRUE(settled) << "RSS " << settled_kb << " kB 30 s after the last job";
    for (const auto& request : target_.Requests()) {
        // n arrives as the number 1500, not as text, although the template is a string.
        EXPECT_EQ(json::parse(request.body), json({{"n", 1500}}));
    }

    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0);
}

TEST_F(ScriptMemoryTest, ScriptBeyondMaxMemoryFailsItsJob) {
    startService("Script: {MaxMemory: 64}\n");
    const int64_t key = enqueue(kHold150);
    json job = gateway_.Job(key, 60000);
    ASSERT_EQ(job["state"], "incident") << job.dump();
    // The message quotes the template before substitution, with ${a} still in it.
    EXPECT_EQ(job["failures"][0]["errorMessage"],
              "变量替换错误,替换模版[" + std::string(kHold150) +
                  "]数据错误,脚本执行错误,memory limit of 64 MB exceeded");
    // Substitution fails before the call is made, so the target sees no request.
    EXPECT_EQ(target_.RequestCount(), 0U);

    // The thread goes on with the next job.
    const int64_t small = enqueue("<js>${a} + 1</js>");
    job = gateway_.Job(small, 20000);
    EXPECT_EQ(job["state"], "completed") << job.dump();
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0);
}

}  // namespace
}  // namespace kestrune::testing
