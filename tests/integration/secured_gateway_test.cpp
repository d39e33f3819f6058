// The worker against secured and multi-tenant gateways: bearer tokens from an OAuth token
// endpoint, TLS with a private CA made by openssl here, tenant filters and job streaming,
// through the built binary and the development gateway.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/service.h"
#include "support/dev_gateway_process.h"
#include "support/fake_platform.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/test_pki.h"
#include "support/webhook_target.h"

namespace kestrune::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Runs the worker against gateways started with different flags and compares three views: the
// gateway's job states and counters, the requests at the webhook target, and the worker's log.
// Redis, the platform, the target and the directory belong to the fixture, while the gateway is
// local to a test because its flags vary. Order matters: the negative cases first wait for a log
// line or a completed job, so that a job found untouched was refused or passed over and not merely
// waiting for a worker that had yet to poll.
constexpr const char* kJobType = "kestrune-secured";
// The tests that configure it also search the worker's output for it, so it must be a text that
// would not turn up there by chance.
constexpr const char* kSecret = "s3cret-Of-The-Client";

class SecuredGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        target_.SetReply("", Answer(200, "application/json", R"({"ok":true})"));
    }

    // Starts kestrune with the given members of its Zeebe record; waits for its HTTP line.
    std::unique_ptr<Process> startService(const DevGatewayProcess& gateway,
                                          const std::string& zeebe) {
        // Passing the platform's host adds an API record to the configuration; WorkerConfig leaves
        // that record out when the host is empty.
        auto config =
            WorkerConfig(kJobType, gateway.GrpcAddress(), redis_.Addr(), platform_.Host());
        config.log = "{Level: 5, Output: stdout}";
        // This replaces the default members, including UsePlaintextConnection: true, so callers
        // that need plaintext have to say so themselves.
        config.zeebe = zeebe;
        auto service = StartService(dir_, config);
        // An ASSERT macro returns without a value and cannot be used in a function that returns a
        // pointer, so a failed start is recorded here and the process is still handed back.
        EXPECT_TRUE(Serving(*service));
        return service;
    }

    std::vector<int64_t> enqueue(DevGatewayProcess& gateway,
                                 int count,
                                 const std::string& tenant = "") {
        json job = {{"type", kJobType},
                    {"bpmnProcessId", "secured-flow"},
                    {"elementId", "step1"},
                    {"customHeaders", {{"config", json{{"url", target_.URL("/hook")}}.dump()}}},
                    {"variables", {{"#project", "p1"}}},
                    {"count", count}};
        // The member is left out, not sent empty, when the caller names no tenant.
        if (!tenant.empty()) {
            job["tenantId"] = tenant;
        }
        auto keys = gateway.Enqueue(job);
        // The gateway answers with one key for each job, so count = 20 must give 20 keys.
        EXPECT_EQ(keys.size(), static_cast<size_t>(count));
        return keys;
    }

    static void expectCompleted(DevGatewayProcess& gateway, const std::vector<int64_t>& keys) {
        for (auto key : keys) {
            EXPECT_EQ(gateway.Job(key, 20000)["state"], "completed") << key;
        }
    }

    static json authStats(DevGatewayProcess& gateway) {
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of
        // throwing out of the test.
        return json::parse(gateway.Request("GET", "/auth").body, nullptr, false);
    }

    static std::string tokenURL(const DevGatewayProcess& gateway) {
        // The development gateway serves the token endpoint on its own HTTP port, so its counters
        // cover token requests as well as refused calls.
        return "http://127.0.0.1:" + std::to_string(gateway.HttpPort()) + "/oauth/token";
    }

    RedisServer redis_;
    FakePlatform platform_;
    WebhookTarget target_;
    TempDir dir_;
};

TEST_F(SecuredGatewayTest, WithoutCredentialsNothingIsCompletedAndTheRefusalIsLogged) {
    DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY, {"--require-token", "tok-1"});
    ASSERT_TRUE(gateway.Ready());
    auto service = startService(gateway, "UsePlaintextConnection: true");
    auto keys = enqueue(gateway, 1);
    // The refusal has to be in the log before the job is looked at; until then an untouched job
    // would prove nothing.
    ASSERT_TRUE(service->WaitForStdout([](const std::string& out) {
        return out.find("code = Unauthenticated") != std::string::npos;
    })) << service->Stdout();
    EXPECT_EQ(gateway.Job(keys[0])["state"], "activatable");
    EXPECT_EQ(gateway.Stats()["jobsPolled"], 0);
    // A lower bound, since the worker may have retried before the counter is read.
    EXPECT_GE(authStats(gateway)["refusedCalls"].get<int>(), 1);
}

TEST_F(SecuredGatewayTest, TokenIsFetchedOncePerLifetimeAndReplacedAfterARefusal) {
    DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY,
                              {"--require-token", "tok-1", "--token-client-id", "kestrune",
                               "--token-client-secret", kSecret});
    ASSERT_TRUE(gateway.Ready());
    auto service = startService(
        gateway, "UsePlaintextConnection: true, ClientId: kestrune, ClientSecret: \"" +
                     std::string(kSecret) + "\", AuthorizationServerURL: \"" + tokenURL(gateway) +
                     "\", TokenAudience: zeebe-api, TokenScope: \"jobs:read jobs:write\"");
    expectCompleted(gateway, enqueue(gateway, 20));
    auto stats = authStats(gateway);
    // Polling and completing 20 jobs takes many calls, yet they share a single token request.
    EXPECT_EQ(stats["tokenRequests"], 1);
    // The endpoint reports that a secret came with the grant, not its value. The scope keeps its
    // space and arrives as one string.
    EXPECT_EQ(stats["lastGrant"], (json{{"grant_type", "client_credentials"},
                                        {"client_id", "kestrune"},
                                        {"audience", "zeebe-api"},
                                        {"scope", "jobs:read jobs:write"},
                                        {"has_secret", true}}));

    // Revoked: the calls with the old token are refused, the worker fetches the new one and
    // jobs flow again, including one handed out by a poll that began with the old token.
    ASSERT_EQ(gateway.Request("POST", "/auth", R"({"token":"tok-2"})").status, 200);
    expectCompleted(gateway, enqueue(gateway, 3));
    stats = authStats(gateway);
    // One further request in total: however many calls were refused with the old token, they led
    // to a single new fetch.
    EXPECT_EQ(stats["tokenRequests"], 2);
    // How many calls still carried the old token depends on timing, so only a minimum is fixed.
    EXPECT_GE(stats["refusedCalls"].get<int>(), 1);
    EXPECT_THAT(service->Stdout(), Not(HasSubstr(kSecret)));
    EXPECT_THAT(service->Stdout(), Not(HasSubstr("tok-2")));
}

TEST_F(SecuredGatewayTest, AFailingTokenEndpointIsLoggedAndBackedOffLikeAnUnreachableGateway) {
    DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY, {"--require-token", "tok-1"});
    ASSERT_TRUE(gateway.Ready());
    // The port was free when asked for and nothing is started on it, so the token request fails to
    // connect.
    const std::string url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/token";
    auto service = startService(
        gateway, "UsePlaintextConnection: true, ClientId: kestrune, ClientSecret: \"" +
                     std::string(kSecret) + "\", AuthorizationServerURL: \"" + url + "\"");
    // The second failure waits twice as long as the first.
    ASSERT_TRUE(service->WaitForStdout([](const std::string& out) {
        // A 200 ms wait follows the second failure, so finding it shows that the first wait of 100
        // ms has already passed.
        return out.find("oauth token: Post") != std::string::npos &&
               out.find("retry in 200 ms") != std::string::npos;
    })) << service->Stdout();
    // The code is Unavailable, not Unauthenticated: a token that could not be fetched counts as a
    // connection problem and not as a refusal.
    EXPECT_THAT(service->Stdout(),
                HasSubstr("code = Unavailable desc = Getting metadata from plugin failed with "
                          "error: oauth token: Post"));
    EXPECT_THAT(service->Stdout(), Not(HasSubstr(kSecret)));
    // The words after the token endpoint's URL hold no secret: they are logged as they are.
    EXPECT_THAT(service->Stdout(), HasSubstr(url + "\\\": dial tcp "));
    EXPECT_THAT(service->Stdout(), Not(HasSubstr("***")));
    EXPECT_EQ(authStats(gateway)["refusedCalls"], 0);  // no call went out without a token
}

TEST_F(SecuredGatewayTest, StartFailsNamingTheMissingKey) {
    DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY);
    ASSERT_TRUE(gateway.Ready());
    struct Case {
        std::string zeebe;
        std::string message;
    };
    // Each entry has one thing wrong, so the message it must produce is unambiguous. The last one
    // expects escaped quotes because the path is quoted inside a log message that is itself
    // quoted.
    const Case cases[] = {
        {"ClientId: a, AuthorizationServerURL: \"http://127.0.0.1:1/t\"",
         "Zeebe.ClientSecret must be set when Zeebe.ClientId is set"},
        {"ClientId: a, ClientSecret: b",
         "Zeebe.AuthorizationServerURL must be set when Zeebe.ClientId is set"},
        {"CaCertificatePath: /nonexistent/ca.pem",
         "Zeebe.CaCertificatePath: cannot read \\\"/nonexistent/ca.pem\\\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zeebe);
        // Written by hand instead of through WorkerConfig, and overwritten on each pass. The
        // gateway and Redis addresses are valid, which leaves the Zeebe members as the reason for
        // the failed start.
        dir_.Write("config.yaml", "Log: {Level: 5, Output: stdout}\nZeebe: {GatewayAddress: \"" +
                                      gateway.GrpcAddress() + "\", " + c.zeebe +
                                      "}\nRedis: {Addrs: [\"" + redis_.Addr() + "\"]}\n");
        Process service(KESTRUNE_BINARY,
                        Process::Options{{"-c", "./config.yaml"}, {}, dir_.Path()});
        EXPECT_EQ(service.Wait(), 1);
        // Both streams are searched, so the test does not depend on which of them carries the
        // message.
        EXPECT_THAT(service.Stdout() + service.Stderr(), HasSubstr(c.message));
    }
}

TEST_F(SecuredGatewayTest, PrivateCaConnectsWithItsRootsAndFailsWithoutThem) {
    TempDir certs;
    TestPki pki(certs);
    ASSERT_TRUE(pki.ok);
    DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY,
                              {"--tls-cert", pki.cert, "--tls-key", pki.key});
    ASSERT_TRUE(gateway.Ready());
    {
        // The system's roots do not know the private CA: nothing is handed out.
        auto service = startService(gateway, "UsePlaintextConnection: false");
        // The same key is used for both workers, so the job that the first cannot reach is the one
        // the second must complete.
        auto keys = enqueue(gateway, 1);
        ASSERT_TRUE(service->WaitForStdout([](const std::string& out) {
            return out.find("zb activate jobs error") != std::string::npos;
        })) << service->Stdout();
        EXPECT_EQ(gateway.Job(keys[0])["state"], "activatable");
        // The first worker is stopped before the second starts, so the completion below can be
        // credited to the one that has the roots.
        service->Signal(SIGTERM);
        EXPECT_EQ(service->Wait(), 0);
        auto with_roots = startService(
            gateway, "UsePlaintextConnection: false, CaCertificatePath: \"" + pki.ca + "\"");
        expectCompleted(gateway, keys);
    }
}

TEST_F(SecuredGatewayTest, TenantJobsGoOnlyToAWorkerThatAsksForTheTenant) {
    DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY);
    ASSERT_TRUE(gateway.Ready());
    // These jobs are waiting before the worker exists, so its polls could have taken them if the
    // tenant filter did not hold.
    auto other = enqueue(gateway, 2, "tenant-b");
    auto service = startService(
        gateway, "UsePlaintextConnection: true, WorkerName: kestrune-a, TenantIds: [tenant-a]");
    auto mine = enqueue(gateway, 2, "tenant-a");
    expectCompleted(gateway, mine);
    // Checked after tenant-a's jobs are completed, which shows that the worker was active while
    // these stayed behind.
    for (auto key : other) {
        EXPECT_EQ(gateway.Job(key)["state"], "activatable");
    }
    auto activations = gateway.Activations();
    ASSERT_FALSE(activations.empty());
    EXPECT_EQ(activations.back()["worker"], "kestrune-a");
    EXPECT_EQ(activations.back()["tenantIds"], json::array({"tenant-a"}));
    EXPECT_EQ(gateway.Job(mine[0])["worker"], "kestrune-a");
}

TEST_F(SecuredGatewayTest, StreamedJobsAreCompletedWithoutAnyPollCarryingThem) {
    DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY);
    ASSERT_TRUE(gateway.Ready());
    auto service = startService(gateway, "UsePlaintextConnection: true, StreamEnabled: true");
    // Jobs enqueued before the stream is open could be taken by a poll, and the zero expected for
    // jobsPolled would then fail.
    ASSERT_TRUE(Eventually([&] { return gateway.Stats()["streams"] == 1; }));
    // Idle worker: its long poll is open, yet the stream is served first.
    auto keys = enqueue(gateway, 30);
    expectCompleted(gateway, keys);
    auto stats = gateway.Stats();
    EXPECT_EQ(stats["jobsPushed"], 30);
    EXPECT_EQ(stats["jobsPolled"], 0);
}

TEST_F(SecuredGatewayTest, PushedJobsFindingTheWorkerFullAreFailedBackUnchanged) {
    DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY);
    ASSERT_TRUE(gateway.Ready());
    TargetReply slow = Answer(200, "application/json", R"({"late":true})");
    // The target keeps the call open until Release and answers it then, which keeps the worker's
    // one slot occupied for as long as the test needs.
    slow.hold = true;
    slow.answer_on_release = true;
    target_.SetReply("/hook", slow);
    auto service = startService(gateway,
                                "UsePlaintextConnection: true, StreamEnabled: true, "
                                "MaxJobsActive: 1, Concurrency: 1");
    ASSERT_TRUE(Eventually([&] { return gateway.Stats()["streams"] == 1; }));
    auto first = enqueue(gateway, 1);
    // The slot must be taken before more jobs arrive; otherwise one of them could be accepted
    // instead of handed back.
    ASSERT_TRUE(Eventually([&] { return target_.InFlight() == 1; }));
    auto more = enqueue(gateway, 2);
    // The worker is full: the second job comes back at once, its retries untouched.
    auto back = gateway.Job(more[0], 20000, true);
    ASSERT_FALSE(back["failures"].empty()) << back.dump();
    // Handed back with its retries untouched and no back-off, so the engine offers it again.
    auto failure = back["failures"][0];
    // The time of the failure differs from run to run, so it is removed before the whole object is
    // compared.
    failure.erase("failedAt");
    EXPECT_EQ(failure, (json{{"retries", 3},
                             {"errorMessage", "worker is at its limit of 1 active jobs"},
                             {"retryBackOff", 0}}));
    // Pushed straight back, it is handed back again, but at the polling pace, not at full speed.
    ASSERT_TRUE(Eventually([&] { return gateway.Stats()["failures"].get<int>() >= 3; }));
    const auto paced_from = std::chrono::steady_clock::now();
    // The count is taken afresh so that the earlier failures do not shorten the measured span:
    // from 3, for example, it has to reach 6.
    const int failures_then = gateway.Stats()["failures"].get<int>();
    ASSERT_TRUE(
        Eventually([&] { return gateway.Stats()["failures"].get<int>() >= failures_then + 3; }));
    // Two jobs bounce between gateway and worker here. Without pacing, three more failures would
    // take far less than 200 ms on loopback.
    EXPECT_GE(std::chrono::steady_clock::now() - paced_from, std::chrono::milliseconds(200));
    // Answering the held call completes the first job and frees the slot for the two that were
    // handed back.
    target_.Release();
    expectCompleted(gateway, first);
    expectCompleted(gateway, more);
    // Still 3 after repeated failures, because each hand-back reports the retries it was given.
    EXPECT_EQ(gateway.Job(more[0])["retries"], 3);
}

TEST_F(SecuredGatewayTest, AGatewayWithoutStreamingTurnsItOffWithOneWarning) {
    DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY, {"--no-stream"});
    ASSERT_TRUE(gateway.Ready());
    auto service = startService(gateway, "UsePlaintextConnection: true, StreamEnabled: true");
    auto keys = enqueue(gateway, 3);
    expectCompleted(gateway, keys);
    // With no stream to push through, the three jobs must have come from polls.
    EXPECT_EQ(gateway.Stats()["jobsPolled"], 3);
    const std::string out = service->Stdout();
    const std::string warning = "zb job streaming is not supported by the gateway, polling only";
    auto at = out.find(warning);
    ASSERT_NE(at, std::string::npos) << out;
    // The search resumes one character after the first match, so a repeated warning would be
    // found.
    EXPECT_EQ(out.find(warning, at + 1), std::string::npos);
}

}  // namespace
}  // namespace kestrune::testing
