// Bounds and refusals through the built binary: the unspecified addresses under the egress
// policy (test endpoint, preview, jobs and a redirect), request bodies and job variables that
// would build far more than their size, the management listener under slow clients, and
// flattened keys of an echoed answer in a trace-level log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/service.h"
#include "support/dev_gateway_process.h"
#include "support/fake_platform.h"
#include "support/gzip.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/raw_conn.h"
#include "support/redis_server.h"
#include "support/webhook_target.h"

namespace kestrune::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kJobType = "kestrune-hardening";
constexpr size_t kMB = size_t{1} << 20;

// A kB figure of /proc/<pid>/status, in bytes; 0 when missing.
size_t statusBytes(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoul(line.substr(key.size() + 1)) * 1024;
        }
    }
    return 0;
}

// Starts the peak (VmHWM) anew at the current resident size.
void resetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Whether this host can listen on ::1 (some sandboxes have no IPv6 loopback).
bool haveIPv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

class HardeningTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        ASSERT_TRUE(gateway_.Ready());
        SeedPlatformToken(redis_);
    }

    void TearDown() override { stop(); }

    void stop() {
        if (service_) {
            service_->Signal(SIGTERM);
            EXPECT_EQ(service_->Wait(), 0);
            service_.reset();
        }
    }

    void start(const std::string& extra, const std::string& log = "{Level: 4, Output: stdout}") {
        stop();
        http_port_ = FreeLoopbackPort();
        auto config =
            WorkerConfig(kJobType, gateway_.GrpcAddress(), redis_.Addr(), platform_.Host());
        config.http_port = http_port_;
        config.log = log;
        config.extra = extra;
        service_ = StartService(dir_, config);
        ASSERT_TRUE(Serving(*service_, http_port_));
    }

    HttpReply post(const std::string& target,
                   const std::string& body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpTestClient client(static_cast<uint16_t>(http_port_), seconds(60));
        headers.emplace_back("Content-Type", "application/json");
        return client.Do("POST", target, headers, body);
    }

    // Runs the description as a job and waits for its end.
    json runJob(const json& config, const json& variables) {
        const int64_t key = gateway_.EnqueueWebhookJob(kJobType, "hardening-flow",
                                                       {{"config", config.dump()}}, variables, 1);
        return gateway_.Job(key, 20000);
    }

    RedisServer redis_;
    DevGatewayProcess gateway_{KESTRUNE_DEVGATEWAY_BINARY};
    FakePlatform platform_;
    TempDir dir_;
    int http_port_ = 0;
    std::unique_ptr<Process> service_;
};

const json kVariables = {{"#project", "p1"}};

// 0.0.0.0, 0 and :: connect to the local host: with a loopback range denied, they are refused
// from the test endpoint, the preview and a job, directly and through a redirect from an
// allowed address, and the listeners behind them see no request. Without the policy the same
// calls reach them.
TEST_F(HardeningTest, UnspecifiedAddressesAreTheLocalHostToTheEgressPolicy) {
    WebhookTarget v4("127.0.0.1");
    WebhookTarget hop("127.0.0.2");
    v4.SetReply("/ok", Answer(200, "application/json", R"({"v":4})"));
    const std::string port4 = std::to_string(v4.Port());
    std::vector<std::string> urls = {"http://0.0.0.0:" + port4 + "/ok",
                                     "http://0:" + port4 + "/ok"};
    hop.SetReply("/hop", Redirect(302, urls[0]));
    std::unique_ptr<WebhookTarget> v6;
    if (haveIPv6Loopback()) {
        v6 = std::make_unique<WebhookTarget>("::1");
        v6->SetReply("/ok", Answer(200, "application/json", R"({"v":6})"));
        urls.push_back("http://[::]:" + std::to_string(v6->Port()) + "/ok");
    } else {
        std::cout << "no IPv6 loopback here: [::] is not tried\n";
    }
    urls.push_back(hop.URL("/hop"));
    auto reached = [&] { return v4.RequestCount() + (v6 ? v6->RequestCount() : 0); };

    start("Webhook: {DenyNetworks: [127.0.0.1/32, \"::1/128\"]}\nPreview: {Enable: true}\n");
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        const json description = {{"url", url}, {"method", "GET"}};
        auto tested = post("/kestrune/test", description.dump());
        EXPECT_EQ(tested.status, 400);
        EXPECT_THAT(tested.body, HasSubstr("refused by the egress policy"));
        auto previewed = post("/kestrune/preview",
                              json{{"config", description}, {"variables", kVariables}}.dump());
        EXPECT_THAT(previewed.body, HasSubstr("refused by the egress policy")) << previewed.body;
        json job = runJob(description, kVariables);
        ASSERT_EQ(job["state"], "incident") << job.dump();
        EXPECT_THAT(job["failures"][0]["errorMessage"].get<std::string>(),
                    HasSubstr("refused by the egress policy"));
    }
    EXPECT_GE(hop.RequestCount(), 3U);  // the redirect itself is allowed

    // The whole loopback range denied, and an allow list that does not hold them.
    for (const char* webhook : {"Webhook: {DenyNetworks: [127.0.0.0/8, \"::1/128\"]}\n",
                                "Webhook: {AllowNetworks: [127.0.0.0/8, \"::1/128\"]}\n"}) {
        start(webhook);
        for (size_t i = 0; i + 1 < urls.size(); ++i) {
            SCOPED_TRACE(std::string(webhook) + urls[i]);
            auto tested = post("/kestrune/test", json{{"url", urls[i]}, {"method", "GET"}}.dump());
            EXPECT_EQ(tested.status, 400);
            EXPECT_THAT(tested.body, HasSubstr("refused by the egress policy"));
        }
    }
    EXPECT_EQ(reached(), 0U);

    start("Preview: {Enable: true}\n");
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        auto tested = post("/kestrune/test", json{{"url", url}, {"method", "GET"}}.dump());
        EXPECT_EQ(tested.status, 200) << tested.body;
    }
    EXPECT_EQ(reached(), urls.size());
}

// "[1,1,…]" of n elements.
std::string ones(size_t n) {
    std::string out;
    out.reserve(2 * n + 1);
    out.push_back('[');
    for (size_t i = 0; i < n; ++i) {
        out.append(i == 0 ? "1" : ",1");
    }
    out.push_back(']');
    return out;
}

// Nests of depth levels ("[[…]]") repeated until about size bytes.
std::string nests(size_t size, size_t depth) {
    std::string nest = std::string(depth, '[') + std::string(depth, ']');
    std::string out = "[" + nest;
    while (out.size() + nest.size() + 2 < size) {
        out.push_back(',');
        out.append(nest);
    }
    out.push_back(']');
    return out;
}

// {"0":0,"1":0,…} of about size bytes.
std::string members(size_t size) {
    std::string out = "{";
    for (size_t i = 0; out.size() < size; ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        out.append("\"").append(std::to_string(i)).append("\":0");
    }
    out.push_back('}');
    return out;
}

// A small gzip body that decodes to 31.5 million small numbers (and the other shapes that build
// far more than their text) gets 413 from the test endpoint and the preview, and the request
// costs at most 4 times its decompressed size at its peak. Jobs whose variables would do the
// same fail with the decoder's text, and so does a call whose answer would.
TEST_F(HardeningTest, DecodingIsBoundedByWhatItBuilds) {
    WebhookTarget target;
    const std::string url = target.URL("/x");
    const struct {
        const char* name;
        const char* route;
        std::string body;
    } cases[] = {
        {"31.5 million numbers", "/kestrune/test",
         R"({"url":")" + url + R"(","method":"POST","body":)" + ones(31'500'000) + "}"},
        {"31.5 million numbers in preview variables", "/kestrune/preview",
         R"({"config":{"url":")" + url + R"("},"variables":{"a":)" + ones(31'500'000) + "}}"},
        {"deep nests", "/kestrune/test",
         R"({"url":")" + url + R"(","body":)" + nests(60 * kMB, 500) + "}"},
        {"tiny members", "/kestrune/test",
         R"({"url":")" + url + R"(","body":)" + members(60 * kMB) + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string gz = Gzip(c.body);
        // A fresh process each time: memory an earlier case freed would hide this one's.
        start("Preview: {Enable: true}\n");
        const pid_t pid = service_->Pid();
        ASSERT_EQ(post("/kestrune/test", "{}").status, 400);  // warm
        resetPeak(pid);
        const size_t idle = statusBytes(pid, "VmRSS");
        const auto started = Clock::now();
        auto reply = post(c.route, gz, {{"Content-Encoding", "gzip"}});
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        const size_t peak = statusBytes(pid, "VmHWM");
        const double ratio = static_cast<double>(peak - idle) / static_cast<double>(c.body.size());
        std::cout << c.name << ": " << gz.size() / 1024 << " KB gzip, " << c.body.size() / kMB
                  << " MB decoded; idle " << idle / kMB << " MB, peak " << peak / kMB << " MB, "
                  << ratio << "x the decoded size, " << took.count() << " ms\n";
        EXPECT_EQ(reply.status, 413) << reply.body.substr(0, 300);
        EXPECT_THAT(reply.body, StartsWith("request body too large to decode: json: decoding "
                                           "takes more than "));
        EXPECT_LE(ratio, 4.0);
    }
    EXPECT_EQ(target.RequestCount(), 0U);

    // A job's variables: 1.5 million numbers (3 MB of text).
    json variables = kVariables;
    variables["big"] = json::parse(ones(1'500'000));
    json job = runJob({{"url", url}}, variables);
    ASSERT_EQ(job["state"], "incident") << job.dump().substr(0, 300);
    EXPECT_THAT(job["failures"][0]["errorMessage"].get<std::string>(),
                HasSubstr("json: decoding takes more than"));
    EXPECT_EQ(target.RequestCount(), 0U);

    // A webhook answer of 10 million numbers (20 MB) fails the call with the same text.
    target.SetReply("/many", Answer(200, "application/json", ones(10'000'000)));
    start("");
    const pid_t pid = service_->Pid();
    ASSERT_EQ(post("/kestrune/test", "{}").status, 400);  // warm
    resetPeak(pid);
    const size_t idle = statusBytes(pid, "VmRSS");
    auto answered = post("/kestrune/test", json{{"url", target.URL("/many")}}.dump());
    const size_t peak = statusBytes(pid, "VmHWM");
    std::cout << "answer of 10 million numbers: idle " << idle / kMB << " MB, peak " << peak / kMB
              << " MB\n";
    EXPECT_EQ(answered.status, 400);
    EXPECT_THAT(answered.body, HasSubstr("json: decoding takes more than"));
    EXPECT_LE(peak - idle, 4 * 20'000'001U + 16 * kMB);  // and the decoder's 16 MiB allowance
    EXPECT_EQ(::kill(pid, 0), 0);
}

// 200 clients holding unfinished requests on the management port, each one byte further every
// round, leave /healthz answering within 1 s: with the default limits, and with room for only 50
// connections (a probe then takes a slow client's place). A client that stops sending gets 408
// after Management.ReadHeaderTimeout; the HTTP/1.1 Host rules hold there too.
TEST_F(HardeningTest, SlowClientsDoNotLockTheProbesOut) {
    const int mgmt_port = FreeLoopbackPort();
    const std::string management =
        "Management: {Enable: true, Host: 127.0.0.1, Port: " + std::to_string(mgmt_port);
    for (const char* limits : {", ReadHeaderTimeout: 30}", ", MaxConnections: 50}"}) {
        SCOPED_TRACE(limits);
        start(management + limits + "\n");
        ASSERT_TRUE(WaitForListening(static_cast<uint16_t>(mgmt_port)));
        std::vector<std::unique_ptr<RawConn>> slow;
        for (int i = 0; i < 200; ++i) {
            slow.push_back(std::make_unique<RawConn>(mgmt_port));
            ASSERT_TRUE(slow.back()->Ok()) << i;
            slow.back()->Send("G");
        }
        size_t sent = 0;
        for (const char* next : {"E", "T", " "}) {
            SCOPED_TRACE(next);
            const auto started = Clock::now();
            HttpTestClient probe(static_cast<uint16_t>(mgmt_port), seconds(1));
            EXPECT_EQ(probe.Do("GET", "/healthz").status, 200);
            EXPECT_LT(Clock::now() - started, seconds(1));
            for (auto& conn : slow) {
                sent += conn->Send(next) ? 1 : 0;
            }
        }
        if (std::string_view(limits).find("MaxConnections") == std::string_view::npos) {
            EXPECT_EQ(sent, 3U * 200);  // every slow client is still there
        }
    }

    start("Management: {Enable: true, Host: 127.0.0.1, Port: " + std::to_string(mgmt_port) +
          ", ReadHeaderTimeout: 1, MaxConnections: 300}\n");
    ASSERT_TRUE(WaitForListening(static_cast<uint16_t>(mgmt_port)));
    {
        RawConn conn(mgmt_port);
        conn.Send("GET /healthz HTTP/1.1\r\nHost: a\r\n");
        const auto started = Clock::now();
        EXPECT_THAT(conn.ReadUntilClose(seconds(10)), StartsWith("HTTP/1.1 408 "));
        EXPECT_LT(Clock::now() - started, seconds(5));
    }
    for (const char* raw :
         {"GET /healthz HTTP/1.1\r\n\r\n", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
          "GET /healthz HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n 2\r\n\r\n"}) {
        SCOPED_TRACE(raw);
        RawConn conn(mgmt_port);
        conn.Send(raw);
        EXPECT_THAT(conn.ReadUntilClose(seconds(10)), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    }
    RawConn old(mgmt_port);
    old.Send("GET /healthz HTTP/1.0\r\n\r\n");
    EXPECT_THAT(old.ReadUntilClose(seconds(10)), StartsWith("HTTP/1.0 200 OK\r\n"));
}

// An answer echoing the request's headers is flattened to headers_Authorization and
// headers_Cookie in the job's trace-level lines: their values stay out of the log.
TEST_F(HardeningTest, EchoedCredentialsStayOutOfATraceLog) {
    WebhookTarget target;
    target.SetReply("/echo", Answer(200, "application/json",
                                    R"({"headers":{"Authorization":"Bearer EchoTok4711",)"
                                    R"("Cookie":"sid=EchoCookie0815","Accept":"*/*"}})"));
    start("", "{Level: 6, Output: stdout}");
    const json description = {{"url", target.URL("/echo")},
                              {"headers", {{"Authorization", "Bearer EchoTok4711"}}},
                              {"paramList", {{{"name", "headers_Accept"}}}}};
    json job = runJob(description, kVariables);
    ASSERT_EQ(job["state"], "completed") << job.dump() << service_->Stdout();
    auto tested = post("/kestrune/test", description.dump());
    EXPECT_EQ(tested.status, 200) << tested.body;
    service_->Signal(SIGTERM);
    ASSERT_EQ(service_->Wait(), 0);
    const std::string logs = service_->Stdout() + service_->Stderr();
    service_.reset();
    ASSERT_EQ(target.RequestCount(), 2U);
    EXPECT_EQ(*target.Requests()[0].Header("Authorization"), "Bearer EchoTok4711");
    EXPECT_THAT(logs, HasSubstr("headers_Authorization"));  // the flattened answer was logged
    EXPECT_THAT(logs, HasSubstr("headers_Cookie"));
    for (const char* secret : {"EchoTok4711", "EchoCookie0815"}) {
        EXPECT_THAT(logs, Not(HasSubstr(secret))) << secret;
    }
}

}  // namespace
}  // namespace kestrune::testing
