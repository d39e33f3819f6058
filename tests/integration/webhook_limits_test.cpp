// Bounds on webhook calls through the built binary: the answer length limit (plain and gzip) with
// the process's peak memory read from /proc, and the egress policy on every connection a call
// opens, redirects included.
#include <csignal>
#include <cstdlib>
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
using ::testing::Not;

constexpr std::size_t kMB = 1024 * 1024;

// A field of /proc/<pid>/status in bytes (the file gives kB).
std::size_t statusBytes(const Process& p, const std::string& field) {
    const std::string status = ReadFile("/proc/" + std::to_string(p.Pid()) + "/status");
    auto at = status.find(field + ":");
    return at == std::string::npos
               ? 0
               : std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 10) * 1024;
}

class WebhookLimitsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(redis_.Ready()); }

    void start(const std::string& extra = "") {
        if (service_) {
            service_->Signal(SIGTERM);
            EXPECT_EQ(service_->Wait(), 0);
        }
        port_ = FreeLoopbackPort();
        ServiceConfig config;
        config.http_port = port_;
        config.redis = redis_.Addr();
        config.extra = extra;
        service_ = StartService(dir_, config);
        ASSERT_TRUE(Serving(*service_, port_));
    }

    HttpReply call(const std::string& url) {
        HttpTestClient client(static_cast<uint16_t>(port_));
        return client.Do("POST", "/kestrune/test", {{"Content-Type", "application/json"}},
                         R"({"url":")" + url + R"(","method":"GET"})");
    }

    void TearDown() override {
        if (service_) {
            service_->Signal(SIGTERM);
            EXPECT_EQ(service_->Wait(), 0);
        }
    }

    RedisServer redis_;
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> service_;
};

// Past the limit the transfer stops at once: a 100 MB answer and a gzip body inflating to
// 128 MB each cost little more than the limit; an answer within it (one 24 MB string) costs at
// most 3 times its size.
TEST_F(WebhookLimitsTest, AnswerLengthIsBoundedAfterDecompression) {
    WebhookTarget target;
    target.SetReply("/big", LargeAnswer(100 * kMB));
    target.SetReply("/bomb", GzipBomb(128 * kMB));
    target.SetReply("/fits", LargeAnswer(24 * kMB));
    start();
    const std::size_t idle = statusBytes(*service_, "VmRSS");
    ASSERT_GT(idle, 0U);

    for (const char* path : {"/big", "/bomb"}) {
        SCOPED_TRACE(path);
        auto reply = call(target.URL(path));
        EXPECT_EQ(reply.status, 400);
        EXPECT_THAT(reply.body, HasSubstr("answer body exceeds the limit of 33554432 bytes"))
            << reply.body.substr(0, 300);
        EXPECT_LT(statusBytes(*service_, "VmHWM"), idle + 48 * kMB);
    }

    auto fits = call(target.URL("/fits"));
    EXPECT_EQ(fits.status, 200);
    EXPECT_THAT(fits.body.substr(0, 40), HasSubstr(R"("name":"data")"));
    const std::size_t peak = statusBytes(*service_, "VmHWM");
    EXPECT_LE(peak, idle + 3 * 24 * kMB) << "peak " << peak / kMB << " MB, idle " << idle / kMB;

    // The limit is a setting.
    start("Webhook: {MaxAnswerLength: 1048576}\n");
    auto small = call(target.URL("/fits"));
    EXPECT_EQ(small.status, 400);
    EXPECT_THAT(small.body, HasSubstr("answer body exceeds the limit of 1048576 bytes"));
}

// DenyNetworks refuses 127.0.0.0/8 except the one allowed address: a call to 127.0.0.1, to
// localhost and to the allowed address redirecting to 127.0.0.1 never reach the denied target.
// With the lists empty the same calls are made.
TEST_F(WebhookLimitsTest, EgressPolicyChecksEveryConnection) {
    WebhookTarget denied;
    WebhookTarget allowed("127.0.0.2");
    denied.SetReply("/ok", Answer(200, "application/json", R"({"v":1})"));
    allowed.SetReply("/ok", Answer(200, "application/json", R"({"v":2})"));
    allowed.SetReply("/hop", Redirect(302, denied.URL("/ok")));
    allowed.SetReply("/file", Redirect(302, "file:///etc/hostname"));
    const std::string localhost = "http://localhost:" + std::to_string(denied.Port()) + "/ok";
    const std::string denied_addr = "127.0.0.1:" + std::to_string(denied.Port());

    start("Webhook: {DenyNetworks: [127.0.0.0/8], AllowNetworks: [127.0.0.2/32]}\n");
    struct Case {
        std::string url;
        int status;
        std::string want;
    };
    const Case refused[] = {
        {denied.URL("/ok"), 400,
         "dial tcp " + denied_addr + ": address 127.0.0.1 refused by the egress policy"},
        // localhost may resolve to ::1 as well, which neither list allows either.
        {localhost, 400, "refused by the egress policy"},
        {allowed.URL("/hop"), 400,
         "dial tcp " + denied_addr + ": address 127.0.0.1 refused by the egress policy"},
        {allowed.URL("/ok"), 200, R"("example":2)"},
        {allowed.URL("/file"), 400, R"(Protocol "file" not supported)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url);
        auto reply = call(c.url);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_THAT(reply.body, HasSubstr(c.want)) << service_->Stdout();
    }
    EXPECT_EQ(denied.RequestCount(), 0U);

    start();
    for (const std::string& url : {denied.URL("/ok"), localhost, allowed.URL("/hop")}) {
        SCOPED_TRACE(url);
        auto reply = call(url);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_THAT(reply.body, Not(HasSubstr("egress")));
    }
    EXPECT_EQ(denied.RequestCount(), 3U);

    // A range that is not one stops the start.
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0);
    service_.reset();
    dir_.Write("config.yaml", "RunMode: release\nHTTP: {Host: 127.0.0.1, Port: " +
                                  std::to_string(FreeLoopbackPort()) +
                                  "}\nLog: {Level: 4, Output: stdout}\nRedis: {Addrs: [\"" +
                                  redis_.Addr() + "\"]}\nWebhook: {DenyNetworks: [10.0.0.0/33]}\n");
    Process bad(KESTRUNE_BINARY, Process::Options{{"-c", "./config.yaml"}, {}, dir_.Path()});
    auto status = bad.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_THAT(bad.Stdout() + bad.Stderr(),
                HasSubstr("Webhook.DenyNetworks/AllowNetworks: invalid CIDR address: 10.0.0.0/33"));
}

}  // namespace
}  // namespace kestrune::testing
