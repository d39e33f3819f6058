/*
 * Runs a gateway inside the test process and talks to it over loopback: gRPC for the job commands,
 * HTTP for enqueuing jobs and reading their state back. SetUp starts the gateway first, because
 * the channel, the stub and the HTTP client are built from the addresses it reports. The helpers
 * then wrap one request each, so a test reads as a sequence of enqueue, activate, settle and
 * inspect. A derived fixture changes the gateway by filling options_ before SetUp copies it.
 */
#pragma once

// A development gateway on 127.0.0.1 port 0 with a real gRPC client and HTTP client.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devgateway/dev_gateway.h"
#include "gateway.grpc.pb.h"
#include "support/http_test_client.h"

namespace kestrune::devgateway::testing {

namespace gp = gateway_protocol;
using nlohmann::json;

// Result of one ActivateJobs call read to its end. Jobs from all messages are joined in arrival
// order, so messages is the way to see how the answer was split; it stays 0 if the stream ends
// without sending anything.
struct Activation {
    grpc::Status status;
    std::vector<gp::ActivatedJob> jobs;
    int messages = 0;
    std::chrono::milliseconds took{0};
};

// With the default request_timeout of -1 a call that finds no job is answered at once; a positive
// value holds it for that many milliseconds. The separate timeout is how long a handed-out job
// stays locked.
inline gp::ActivateJobsRequest ActivateRequest(const std::string& type,
                                               int32_t max_jobs = 10,
                                               int64_t request_timeout = -1,
                                               int64_t timeout = 60000) {
    gp::ActivateJobsRequest req;
    req.set_type(type);
    req.set_worker("tester");
    req.set_timeout(timeout);
    req.set_maxjobstoactivate(max_jobs);
    req.set_requesttimeout(request_timeout);
    return req;
}

// Takes the stub as a parameter so that a test can pass one on its own channel, for example with a
// smaller receive limit.
inline Activation ActivateWith(gp::Gateway::Stub& stub,
                               const gp::ActivateJobsRequest& req,
                               std::chrono::milliseconds deadline) {
    Activation out;
    // The duration is measured on the steady clock, so a change of the wall clock cannot distort
    // it.
    auto start = std::chrono::steady_clock::now();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    auto reader = stub.ActivateJobs(&ctx, req);
    gp::ActivateJobsResponse resp;
    // Read returns false both at a normal end and on an error. Finish tells the two apart, and
    // jobs received before an error are kept.
    while (reader->Read(&resp)) {
        ++out.messages;
        for (const auto& job : resp.jobs()) {
            out.jobs.push_back(job);
        }
    }
    out.status = reader->Finish();
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return out;
}

class GatewayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        GatewayOptions opts = options_;
        // Set after the copy, so whatever a derived fixture put in the addresses is overwritten.
        // Port 0 lets the system choose a free port, which keeps parallel test runs from
        // colliding.
        opts.grpc_address = "127.0.0.1:0";
        opts.http_address = "127.0.0.1:0";
        auto started = DevGateway::Start(opts);
        ASSERT_TRUE(started) << started.error().Text();
        gateway_ = std::move(*started);
        channel_ = grpc::CreateChannel(gateway_->GrpcAddress(), grpc::InsecureChannelCredentials());
        stub_ = gp::Gateway::NewStub(channel_);
        auto split = SplitHostPort(gateway_->HttpAddress());
        ASSERT_TRUE(split);
        http_port_ = split->second;
        http_ = std::make_unique<kestrune::testing::HttpTestClient>(http_port_);
    }

    // Set by a derived fixture's constructor; the addresses are always loopback port 0.
    GatewayOptions options_;

    void TearDown() override {
        // Null if Start failed: googletest still runs TearDown after a fatal failure in SetUp.
        if (gateway_) {
            gateway_->Stop();
        }
    }

    Activation Activate(const gp::ActivateJobsRequest& req,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        return ActivateWith(*stub_, req, deadline);
    }

    grpc::Status Complete(int64_t key, const std::string& variables) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        gp::CompleteJobRequest req;
        req.set_jobkey(key);
        req.set_variables(variables);
        gp::CompleteJobResponse resp;
        return stub_->CompleteJob(&ctx, req, &resp);
    }

    // The retries value is the number left after this failure, as chosen by the caller; it is not
    // a number to subtract.
    grpc::Status FailJob(int64_t key,
                         int32_t retries,
                         const std::string& message,
                         int64_t retry_back_off_ms = 0) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        gp::FailJobRequest req;
        req.set_jobkey(key);
        req.set_retries(retries);
        req.set_errormessage(message);
        req.set_retrybackoff(retry_back_off_ms);
        gp::FailJobResponse resp;
        return stub_->FailJob(&ctx, req, &resp);
    }

    grpc::Status ThrowError(int64_t key,
                            const std::string& code,
                            const std::string& message,
                            const std::string& variables) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        gp::ThrowErrorRequest req;
        req.set_jobkey(key);
        req.set_errorcode(code);
        req.set_errormessage(message);
        req.set_variables(variables);
        gp::ThrowErrorResponse resp;
        return stub_->ThrowError(&ctx, req, &resp);
    }

    // POST /jobs; the keys, or none when the answer is not 200.
    std::vector<int64_t> Enqueue(const json& body) {
        auto reply =
            http_->Do("POST", "/jobs", {{"Content-Type", "application/json"}}, body.dump());
        // EXPECT rather than ASSERT, because ASSERT macros need a function that returns void. The
        // early return below then keeps an error body from being parsed.
        EXPECT_EQ(reply.status, 200) << reply.body;
        if (reply.status != 200) {
            return {};
        }
        return json::parse(reply.body).at("keys").get<std::vector<int64_t>>();
    }

    // If the enqueue failed the list is empty and at(0) throws, which ends the test instead of
    // letting it go on with a made-up key.
    int64_t EnqueueOne(const std::string& type) { return Enqueue(json{{"type", type}}).at(0); }

    // GET path as JSON; null when the answer is not 200 or not JSON.
    json GetJson(const std::string& target, int* status = nullptr) {
        auto reply = http_->Do("GET", target);
        if (status != nullptr) {
            *status = reply.status;
        }
        if (reply.status != 200) {
            return nullptr;
        }
        return json::parse(reply.body, nullptr, false);
    }

    json Job(int64_t key) { return GetJson("/jobs/" + std::to_string(key)); }

    // Declared before the clients, so it is destroyed after them.
    std::unique_ptr<DevGateway> gateway_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<gp::Gateway::Stub> stub_;
    uint16_t http_port_ = 0;
    std::unique_ptr<kestrune::testing::HttpTestClient> http_;
};

}  // namespace kestrune::devgateway::testing
