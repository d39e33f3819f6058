// Named credential profiles through the built binary, the development gateway and loopback
// targets: what each kind of credential puts on the wire, the hosts it may go to, OAuth tokens
// shared and renewed, mutual TLS against an openssl server that requires a client certificate,
// and no secret in logs, failure texts or the preview.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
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
#include "support/test_pki.h"
#include "support/webhook_target.h"

namespace kestrune::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kJobType = "kestrune-profiles";
constexpr int kWaitMs = 20000;
constexpr const char* kPassword = "pw-5ecret-basic";
constexpr const char* kToken = "tok-5ecret-bearer";
constexpr const char* kHeaderKey = "key-5ecret-header";
constexpr const char* kQueryKey = "key-5ecret-query";
constexpr const char* kClientSecret = "cs-5ecret-oauth";

class WebhookProfilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        ASSERT_TRUE(gateway_.Ready());
    }

    void TearDown() override {
        if (service_) {
            service_->Signal(SIGTERM);
            EXPECT_EQ(service_->Wait(), 0);
        }
    }

    // Starts the worker with the profiles (YAML under Webhook.Profiles) and Log.Level 6.
    void startService(const std::string& profiles, const std::string& extra = "") {
        auto config = WorkerConfig(kJobType, gateway_.GrpcAddress(), redis_.Addr());
        http_port_ = config.http_port;
        config.log = "{Level: 6, Output: stdout}";
        config.extra = "Preview: {Enable: true}\nWebhook:\n  Profiles:\n" + profiles + extra;
        service_ = StartService(dir_, config);
        ASSERT_TRUE(Serving(*service_, http_port_));
    }

    int64_t enqueue(const json& config, const json& variables = {{"#project", "p1"}}) {
        return gateway_.EnqueueWebhookJob(kJobType, "order-flow", {{"config", config.dump()}},
                                          variables, 1);
    }

    json ended(int64_t key) {
        json job = gateway_.Job(key, kWaitMs);
        EXPECT_TRUE(job["state"] == "completed" || job["state"] == "incident")
            << job.dump() << service_->Stdout();
        return job;
    }

    static std::string failure(const json& job) {
        if (job["state"] != "incident" || job["failures"].empty()) {
            return "(not failed) " + job.dump();
        }
        return job["failures"][0]["errorMessage"].get<std::string>();
    }

    std::vector<TargetRequest> requestsTo(const WebhookTarget& target, const std::string& path) {
        std::vector<TargetRequest> out;
        for (auto& r : target.Requests()) {
            if (r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }

    HttpReply post(const std::string& route, const json& body) {
        HttpTestClient client(static_cast<uint16_t>(http_port_), std::chrono::seconds(30));
        return client.Do("POST", route, {{"Content-Type", "application/json"}}, body.dump());
    }

    // Everything the service wrote.
    std::string logs() const { return service_->Stdout() + service_->Stderr(); }

    RedisServer redis_;
    DevGatewayProcess gateway_{KESTRUNE_DEVGATEWAY_BINARY};
    WebhookTarget target_;
    TempDir dir_;
    int http_port_ = 0;
    std::unique_ptr<Process> service_;
};

// Basic (password from a file), bearer, API key in a header and in the query: each puts exactly
// its credential on the wire, replacing a header of the same name. A host outside Hosts, a
// redirect to one and an unknown profile get no credential and no call; the test endpoint
// ignores the member; a description without it is sent as before; the preview masks the
// credentials; no secret reaches the logs at the most detailed level.
TEST_F(WebhookProfilesTest, StaticCredentialsGoOnlyToTheirHosts) {
    dir_.Write("basic.pw", std::string(kPassword) + "\n");
    const std::string host = "127.0.0.1:" + std::to_string(target_.Port());
    const std::string localhost = "http://localhost:" + std::to_string(target_.Port());
    target_.SetReply("/hop", Redirect(302, localhost + "/landed"));
    startService("    basic: {Hosts: [\"" + host +
                 "\"], Auth: {Type: basic, Username: alice, PasswordFile: ./basic.pw}}\n"
                 "    bearer: {Hosts: [127.0.0.1], Auth: {Type: bearer, Token: " +
                 kToken +
                 "}}\n"
                 "    hkey: {Hosts: [127.0.0.1], Auth: {Type: apikey, Name: X-Api-Token, "
                 "Value: " +
                 kHeaderKey +
                 "}}\n"
                 "    qkey: {Hosts: [127.0.0.1], Auth: {Type: apikey, Name: key, In: query, "
                 "Value: " +
                 kQueryKey + "}}\n");

    struct Wire {
        std::string profile;
        std::string header;  // the header carrying the credential ("" for the query)
        std::string value;
    };
    const Wire wires[] = {
        {"basic", "Authorization", "Basic YWxpY2U6cHctNWVjcmV0LWJhc2lj"},
        {"bearer", "Authorization", std::string("Bearer ") + kToken},
        {"hkey", "X-Api-Token", kHeaderKey},
        {"qkey", "", kQueryKey},
    };
    std::vector<int64_t> keys;
    for (const auto& w : wires) {
        keys.push_back(enqueue({{"url", target_.URL("/" + w.profile + "?a=1")},
                                {"method", "GET"},
                                {"profile", "${which}"},
                                {"headers", {{"Authorization", "Bearer forged"}}}},
                               {{"#project", "p1"}, {"which", w.profile}}));
    }
    const int64_t plain =
        enqueue({{"url", target_.URL("/plain")}, {"headers", {{"Authorization", "Bearer mine"}}}});
    const int64_t outside = enqueue({{"url", localhost + "/outside"}, {"profile", "basic"}});
    const int64_t unknown = enqueue({{"url", target_.URL("/unknown")}, {"profile", "nobody"}});
    const int64_t hop = enqueue({{"url", target_.URL("/hop")}, {"profile", "bearer"}});

    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& w = wires[i];
        SCOPED_TRACE(w.profile);
        json job = ended(keys[i]);
        EXPECT_EQ(job["state"], "completed") << job.dump();
        auto seen = requestsTo(target_, "/" + w.profile);
        ASSERT_EQ(seen.size(), 1U);
        if (w.header.empty()) {
            EXPECT_EQ(seen[0].query, std::string("a=1&key=") + kQueryKey);
            ASSERT_NE(seen[0].Header("Authorization"), nullptr);
            EXPECT_EQ(*seen[0].Header("Authorization"), "Bearer forged");
        } else {
            EXPECT_EQ(seen[0].HeaderCount(w.header), 1U);
            ASSERT_NE(seen[0].Header(w.header), nullptr);
            EXPECT_EQ(*seen[0].Header(w.header), w.value);
        }
    }

    json job = ended(plain);
    EXPECT_EQ(job["state"], "completed");
    auto seen = requestsTo(target_, "/plain");
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(*seen[0].Header("Authorization"), "Bearer mine");
    EXPECT_EQ(seen[0].HeaderCount("X-Api-Token"), 0U);

    EXPECT_THAT(failure(ended(outside)),
                HasSubstr("webhook profile \"basic\" may not be used for host \"localhost:" +
                          std::to_string(target_.Port()) + "\""));
    EXPECT_THAT(failure(ended(unknown)),
                HasSubstr("unknown webhook profile \"nobody\" for host \"" + host + "\""));
    EXPECT_THAT(failure(ended(hop)), HasSubstr("redirect to \"" + localhost +
                                               "/landed\" refused: host outside the allowed "
                                               "hosts"));
    EXPECT_TRUE(requestsTo(target_, "/outside").empty());
    EXPECT_TRUE(requestsTo(target_, "/unknown").empty());
    EXPECT_TRUE(requestsTo(target_, "/landed").empty());

    // The test endpoint calls without credentials.
    auto tested = post("/kestrune/test", {{"url", target_.URL("/tested")}, {"profile", "bearer"}});
    EXPECT_EQ(tested.status, 200) << tested.body;
    seen = requestsTo(target_, "/tested");
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].Header("Authorization"), nullptr);

    // The preview sends with the profile and shows "***" for the credential.
    for (const char* profile : {"qkey", "hkey"}) {
        SCOPED_TRACE(profile);
        auto shown =
            post("/kestrune/preview", {{"config",
                                        {{"url", target_.URL(std::string("/preview-") + profile)},
                                         {"method", "GET"},
                                         {"profile", profile}}},
                                       {"variables", {{"#project", "p1"}}}});
        ASSERT_EQ(shown.status, 200) << shown.body;
        EXPECT_THAT(shown.body, Not(HasSubstr(kQueryKey)));
        EXPECT_THAT(shown.body, Not(HasSubstr(kHeaderKey)));
        auto parsed = json::parse(shown.body);
        if (std::string(profile) == "qkey") {
            EXPECT_EQ(parsed["request"]["url"], target_.URL("/preview-qkey?key=***"));
        } else {
            EXPECT_EQ(parsed["request"]["headers"]["X-Api-Token"], "***");
        }
        EXPECT_EQ(requestsTo(target_, std::string("/preview-") + profile).size(), 1U);
    }

    for (const char* secret : {kPassword, kToken, kHeaderKey, kQueryKey, "YWxpY2U6cHctNWVjcmV0"}) {
        EXPECT_THAT(logs(), Not(HasSubstr(secret))) << secret;
    }
}

// Many jobs share one token; the token endpoint sees the expected form. A target refusing the
// token with 401 makes the worker renew it once and call again with the new one. A failing
// token endpoint fails the job with its status, never the secret.
TEST_F(WebhookProfilesTest, OAuthTokenIsSharedRenewedOnRefusalAndFailuresAreClear) {
    WebhookTarget idp;
    idp.SetReply("/token", Answer(200, "application/json",
                                  R"({"access_token":"acc3ss-1","expires_in":3600})"));
    idp.SetReply("/broken", Answer(401, "application/json", R"({"error":"invalid_client"})"));
    const std::string management_port = std::to_string(FreeLoopbackPort());
    startService(
        "    crm:\n"
        "      Hosts: [127.0.0.1]\n"
        "      Auth: {Type: oauth2, TokenURL: \"" +
            idp.URL("/token") + "\", ClientId: kestrune, ClientSecret: " + kClientSecret +
            ", Scope: \"crm.read crm.write\", Audience: crm}\n"
            "    broken:\n"
            "      Hosts: [127.0.0.1]\n"
            "      Auth: {Type: oauth2, TokenURL: \"" +
            idp.URL("/broken") + "\", ClientId: kestrune, ClientSecret: " + kClientSecret +
            ", ClientAuth: basic}\n",
        "Management: {Enable: true, Host: 127.0.0.1, Port: " + management_port + "}\n");

    constexpr int kJobs = 8;
    std::vector<int64_t> keys;
    for (int i = 0; i < kJobs; ++i) {
        keys.push_back(enqueue({{"url", target_.URL("/api")}, {"profile", "crm"}}));
    }
    for (auto key : keys) {
        EXPECT_EQ(ended(key)["state"], "completed");
    }
    auto tokens = requestsTo(idp, "/token");
    ASSERT_EQ(tokens.size(), 1U);
    EXPECT_EQ(tokens[0].method, "POST");
    EXPECT_EQ(*tokens[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(tokens[0].body, std::string("grant_type=client_credentials&client_id=kestrune&"
                                          "client_secret=") +
                                  kClientSecret + "&audience=crm&scope=crm.read+crm.write");
    auto calls = requestsTo(target_, "/api");
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kJobs));
    for (const auto& call : calls) {
        EXPECT_EQ(*call.Header("Authorization"), "Bearer acc3ss-1");
    }

    // The target now refuses the token: one renewal and one more call with it.
    idp.SetReply("/token", Answer(200, "application/json",
                                  R"({"access_token":"acc3ss-2","expires_in":3600})"));
    target_.SetReply("/refusing", Answer(401, "application/json", R"({"error":"expired"})"));
    json job = ended(enqueue({{"url", target_.URL("/refusing")}, {"profile", "crm"}}));
    EXPECT_EQ(job["state"], "completed") << job.dump();
    EXPECT_EQ(job["variables"]["step1"]["statusCode"], 401);
    calls = requestsTo(target_, "/refusing");
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(*calls[0].Header("Authorization"), "Bearer acc3ss-1");
    EXPECT_EQ(*calls[1].Header("Authorization"), "Bearer acc3ss-2");
    EXPECT_EQ(requestsTo(idp, "/token").size(), 2U);
    // And the renewed token serves the next jobs.
    target_.SetReply("/refusing", Answer(200, "application/json", "{}"));
    EXPECT_EQ(ended(enqueue({{"url", target_.URL("/refusing")}, {"profile", "crm"}}))["state"],
              "completed");
    EXPECT_EQ(requestsTo(idp, "/token").size(), 2U);

    const std::string failed =
        failure(ended(enqueue({{"url", target_.URL("/never")}, {"profile", "broken"}})));
    EXPECT_THAT(failed, HasSubstr("oauth token: " + idp.URL("/broken") + " answered 401"));
    EXPECT_THAT(failed, Not(HasSubstr(kClientSecret)));
    EXPECT_TRUE(requestsTo(target_, "/never").empty());
    auto broken = requestsTo(idp, "/broken");
    ASSERT_EQ(broken.size(), 1U);
    // Client authentication as HTTP Basic: id and secret leave the form.
    EXPECT_EQ(broken[0].body, "grant_type=client_credentials");
    ASSERT_NE(broken[0].Header("Authorization"), nullptr);
    EXPECT_THAT(*broken[0].Header("Authorization"), ::testing::StartsWith("Basic "));

    HttpTestClient management(static_cast<uint16_t>(std::stoi(management_port)));
    auto metrics = management.Do("GET", "/metrics", {}, "");
    EXPECT_THAT(metrics.body, HasSubstr(R"(kestrune_webhook_token_requests_total{profile="crm",)"
                                        R"(result="ok"} 2)"));
    EXPECT_THAT(metrics.body, HasSubstr(R"(kestrune_webhook_token_requests_total{)"
                                        R"(profile="broken",result="error"} 1)"));
    for (const char* secret : {kClientSecret, "acc3ss-1", "acc3ss-2"}) {
        EXPECT_THAT(logs(), Not(HasSubstr(secret))) << secret;
    }
}

// An HTTPS target that requires a client certificate from the test CA: the profile with the
// certificate reaches it, a call without fails. A key that does not load stops the start.
TEST_F(WebhookProfilesTest, MutualTLSWithAProfileCertificate) {
    TempDir pki_dir;
    TestPki pki(pki_dir, true);
    ASSERT_TRUE(pki.ok);
    pki_dir.Write("answer.json", R"({"secure":true})");
    const int port = FreeLoopbackPort();
    Process server(
        "/usr/bin/openssl",
        Process::Options{{"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                          pki.prefix + "server.pem", "-key", pki.prefix + "server.key", "-CAfile",
                          pki.prefix + "ca.pem", "-Verify", "1", "-WWW"},
                         {},
                         pki_dir.Path()});
    ASSERT_TRUE(WaitForListening(static_cast<uint16_t>(port)));

    startService("    secure:\n      Hosts: [\"127.0.0.1:" + std::to_string(port) +
                 "\"]\n"
                 "      ClientCertificate: " +
                 pki.prefix + "client.pem\n      ClientKey: " + pki.prefix +
                 "client.key\n      CaCertificate: " + pki.prefix +
                 "ca.pem\n"
                 "    trustonly:\n      Hosts: [\"127.0.0.1:" +
                 std::to_string(port) + "\"]\n      CaCertificate: " + pki.prefix + "ca.pem\n");
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/answer.json";
    json job = ended(enqueue({{"url", url}, {"method", "GET"}, {"profile", "secure"}}));
    ASSERT_EQ(job["state"], "completed") << job.dump();
    EXPECT_EQ(job["variables"]["step1"]["statusCode"], 200);
    // Trusted but without a certificate: the server ends the handshake.
    EXPECT_THAT(
        failure(ended(enqueue({{"url", url}, {"method", "GET"}, {"profile", "trustonly"}}))),
        HasSubstr("发送数据请求错误"));
    // Without the profile the test CA is not trusted either.
    EXPECT_THAT(failure(ended(enqueue({{"url", url}, {"method", "GET"}}))),
                HasSubstr("tls: failed to verify certificate"));
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0);
    service_.reset();
    server.Signal(SIGTERM);
    server.Wait();

    // A key that is no key stops the start, naming the profile and the key.
    pki_dir.Write("bad.key", "not a key\n");
    auto config = WorkerConfig(kJobType, gateway_.GrpcAddress(), redis_.Addr());
    config.extra =
        "Webhook:\n  Profiles:\n    secure:\n      Hosts: [127.0.0.1]\n"
        "      ClientCertificate: " +
        pki.prefix + "client.pem\n      ClientKey: " + pki.prefix + "bad.key\n";
    auto failing = StartService(dir_, config);
    EXPECT_EQ(failing->Wait(), 1);
    EXPECT_THAT(failing->Stderr() + failing->Stdout(),
                HasSubstr("Webhook.Profiles.secure: ClientKey does not load"));
}

}  // namespace
}  // namespace kestrune::testing
