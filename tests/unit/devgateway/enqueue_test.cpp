/*
 * Runs the enqueue command against a live gateway and checks its exit code and what it writes to
 * its two output streams. The command blocks until its job has an outcome, so a worker has to run
 * beside it: a test starts workOnce, then calls Run, then collects the job from the future. The
 * worker reports a completion, a failure or a BPMN error, and each is printed in its own form. The
 * last test repeats the successful path with the built program, using separate processes for
 * serving and enqueueing.
 */
#include "devgateway/enqueue.h"

#include <csignal>
#include <functional>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.h"
#include "unit/devgateway/gateway_fixture.h"

namespace kestrune::devgateway::testing {
namespace {

using kestrune::testing::Process;
using kestrune::testing::TempDir;

// The url is never requested here: the workers in these tests report an outcome of their own
// without reading the description.
constexpr const char* kConfig = R"({"method":"GET","url":"http://127.0.0.1:1/x","paramList":[]})";

// Takes one job of the type (long-polling, bounded) and hands it to act.
std::future<std::optional<gp::ActivatedJob>> workOnce(
    const std::string& grpc_address,
    const std::string& type,
    std::function<void(gp::Gateway::Stub&, const gp::ActivatedJob&)> act) {
    // Address, type and callback are copied, because the thread goes on after workOnce has
    // returned. The async policy matters too: a deferred task would start only at get(), after Run
    // had already waited in vain.
    return std::async(std::launch::async, [=]() -> std::optional<gp::ActivatedJob> {
        auto channel = grpc::CreateChannel(grpc_address, grpc::InsecureChannelCredentials());
        auto stub = gp::Gateway::NewStub(channel);
        // The number of rounds is limited so that the thread ends even if no job ever comes. The
        // caller then gets nullopt, which the tests catch by asserting on the result.
        for (int round = 0; round < 5; ++round) {
            auto got =
                ActivateWith(*stub, ActivateRequest(type, 1, 5000), std::chrono::seconds(10));
            if (!got.jobs.empty()) {
                // The outcome is reported before the job is returned, so once the future is ready
                // the gateway has already been told.
                act(*stub, got.jobs[0]);
                return got.jobs[0];
            }
        }
        return std::nullopt;
    });
}

void completeWith(gp::Gateway::Stub& stub, int64_t key, const std::string& variables) {
    grpc::ClientContext ctx;
    gp::CompleteJobRequest req;
    req.set_jobkey(key);
    req.set_variables(variables);
    gp::CompleteJobResponse resp;
    EXPECT_TRUE(stub.CompleteJob(&ctx, req, &resp).ok());
}

// retries is the number left after this failure, not the number used up. The caller has to work it
// out, for example as job.retries() - 1.
void failWith(gp::Gateway::Stub& stub, int64_t key, int32_t retries, const std::string& message) {
    grpc::ClientContext ctx;
    gp::FailJobRequest req;
    req.set_jobkey(key);
    req.set_retries(retries);
    req.set_errormessage(message);
    gp::FailJobResponse resp;
    EXPECT_TRUE(stub.FailJob(&ctx, req, &resp).ok());
}

// Keeps the output of the latest Run in out_ and err_, where the tests compare it or add it to
// their failure messages.
class EnqueueTest : public GatewayFixture {
protected:
    // A complete set of options that works as it is, so a test changes only the field it is about.
    // The element id and type must fit what the worker asks for and what the tests expect.
    EnqueueOptions Options(std::string config) {
        EnqueueOptions opts;
        opts.http = gateway_->HttpAddress();
        opts.type = "kestrune-webhook";
        opts.element_id = "step1";
        opts.config = std::move(config);
        opts.variables = R"({"#project":"p1"})";
        opts.wait_seconds = 10;
        return opts;
    }

    // Calls the command inside the test process with string streams in place of the real ones.
    // Both texts are replaced on each call, so in a loop they belong to the latest run.
    int Run(const EnqueueOptions& opts) {
        std::ostringstream out;
        std::ostringstream err;
        int code = RunEnqueue(opts, out, err);
        out_ = out.str();
        err_ = err.str();
        return code;
    }

    std::string out_;
    std::string err_;
};

TEST_F(EnqueueTest, PrintsTheCompletedVariables) {
    // The worker has to be started before Run, which does not return until the job has an outcome
    // or the wait is over.
    auto worker = workOnce(gateway_->GrpcAddress(), "kestrune-webhook",
                           [](gp::Gateway::Stub& stub, const gp::ActivatedJob& job) {
                               completeWith(stub, job.key(),
                                            R"({"#project":"p1","step1":{"statusCode":200}})");
                           });
    EXPECT_EQ(Run(Options(kConfig)), 0) << err_;
    auto job = worker.get();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->elementid(), "step1");
    // The description travels as a text under the key "config" in the custom headers, not as a
    // nested object.
    EXPECT_EQ(json::parse(job->customheaders()), (json{{"config", kConfig}}));
    EXPECT_EQ(json::parse(job->variables()), (json{{"#project", "p1"}}));
    EXPECT_EQ(job->retries(), 3);
    // Compared as text and not as JSON, because the two-space indent and the final line feed are
    // part of what is checked.
    EXPECT_EQ(out_,
              "{\n  \"#project\": \"p1\",\n  \"step1\": {\n    \"statusCode\": 200\n  }\n}\n");
}

TEST_F(EnqueueTest, PrintsTheFirstFailureEvenWithRetriesLeft) {
    TempDir dir;
    // Here the config option is a path instead of the description itself. The line feed written at
    // the end of the file must not reach the job's header, which is compared with kConfig below.
    auto file = dir.Write("webhook.json", std::string(kConfig) + "\n");
    auto worker =
        workOnce(gateway_->GrpcAddress(), "kestrune-webhook",
                 [](gp::Gateway::Stub& stub, const gp::ActivatedJob& job) {
                     // With five retries enqueued, this reports four left, so the job could be
                     // taken again. The command still ends with exit code 1 after this first
                     // failure.
                     failWith(stub, job.key(), job.retries() - 1, "处理结果错误,请求不成功:oops");
                 });
    auto opts = Options(file.string());
    opts.retries = 5;
    EXPECT_EQ(Run(opts), 1);
    auto job = worker.get();
    ASSERT_TRUE(job);
    EXPECT_EQ(json::parse(job->customheaders()), (json{{"config", kConfig}}));
    auto printed = json::parse(out_);
    ASSERT_EQ(printed.size(), 1U);
    EXPECT_GT(printed[0]["failedAt"].get<int64_t>(), 0);
    // The time cannot be predicted, so it is removed once it has been found positive.
    printed[0].erase("failedAt");
    EXPECT_EQ(printed, (json::array({{{"retries", 4},
                                      {"errorMessage", "处理结果错误,请求不成功:oops"},
                                      {"retryBackOff", 0}}})));
}

TEST_F(EnqueueTest, PrintsTheBpmnError) {
    auto worker = workOnce(gateway_->GrpcAddress(), "kestrune-webhook",
                           [](gp::Gateway::Stub& stub, const gp::ActivatedJob& job) {
                               grpc::ClientContext ctx;
                               gp::ThrowErrorRequest req;
                               req.set_jobkey(job.key());
                               req.set_errorcode("NOT_FOUND");
                               req.set_errormessage("gone");
                               req.set_variables(R"({"step1":{"statusCode":404}})");
                               gp::ThrowErrorResponse resp;
                               EXPECT_TRUE(stub.ThrowError(&ctx, req, &resp).ok());
                           });
    EXPECT_EQ(Run(Options(kConfig)), 1);
    ASSERT_TRUE(worker.get());
    // A BPMN error is printed as one object with code, message and variables, whereas failures are
    // printed as a list.
    EXPECT_EQ(json::parse(out_), (json{{"errorCode", "NOT_FOUND"},
                                       {"errorMessage", "gone"},
                                       {"variables", {{"step1", {{"statusCode", 404}}}}}}));
}

TEST_F(EnqueueTest, GivesUpWhenNoWorkerAnswers) {
    auto opts = Options(kConfig);
    // No worker is started, so the full wait always passes. One second keeps the test short.
    opts.wait_seconds = 1;
    EXPECT_EQ(Run(opts), 1);
    // The reason goes to the error stream only, so whoever reads the normal output gets nothing
    // instead of a half result.
    EXPECT_TRUE(out_.empty());
    EXPECT_NE(err_.find("no outcome after 1 s (state activatable)"), std::string::npos) << err_;
}

TEST_F(EnqueueTest, RefusesBadInputBeforeEnqueueing) {
    struct Case {
        const char* name;
        std::string config;
        std::string variables;
        std::string error;
    };
    // The first two rows show that the config option takes either a JSON text or a path: one is
    // refused as broken JSON, the other as an unreadable file.
    const Case cases[] = {
        {"broken description", "{\"url\":", "{}", "the webhook description is not JSON"},
        {"missing file", "/nonexistent/webhook.json", "{}", "cannot read the webhook description"},
        {"variables not an object", kConfig, "[1]", "--variables must be a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opts = Options(c.config);
        opts.variables = c.variables;
        EXPECT_EQ(Run(opts), 1);
        EXPECT_NE(err_.find(c.error), std::string::npos) << err_;
    }
    // All three inputs must be refused before anything is sent, so the gateway still holds no job.
    EXPECT_EQ(GetJson("/stats")["jobs"], 0);

    auto opts = Options(kConfig);
    // The input is valid this time, but nothing is expected to listen on this port, so the error
    // comes from the call itself.
    opts.http = "127.0.0.1:1";
    EXPECT_EQ(Run(opts), 1);
    EXPECT_NE(err_.find("enqueue failed"), std::string::npos) << err_;
}

// The built program: serve on free ports, announce them, run an enqueue, stop on SIGTERM.
TEST(DevGatewayBinaryTest, ServesUntilSigtermAndRunsEnqueue) {
    // Port 0 lets the system choose free ports, which keeps parallel runs from colliding. The real
    // addresses are known only from what the program prints.
    Process serve(KESTRUNE_DEVGATEWAY_BINARY,
                  {{"serve", "--grpc", "127.0.0.1:0", "--http", "127.0.0.1:0"}, {}, {}});
    // Waits for the line feed and not just for some output, since a line read too early could hold
    // only part of an address.
    ASSERT_TRUE(serve.WaitForStdout([](const std::string& out) {
        return out.find('\n') != std::string::npos;
    })) << serve.Stderr();
    // The announcement is four words, "grpc", an address, "http", an address, so splitting at
    // blanks is enough.
    std::istringstream line(serve.Stdout());
    std::string grpc_word, grpc_address, http_word, http_address;
    line >> grpc_word >> grpc_address >> http_word >> http_address;
    ASSERT_EQ(grpc_word, "grpc");
    ASSERT_EQ(http_word, "http");
    EXPECT_TRUE(grpc_address.starts_with("127.0.0.1:"));
    // The announced address must carry the port that was really bound, not the 0 that was asked
    // for.
    EXPECT_NE(grpc_address, "127.0.0.1:0");

    auto worker = workOnce(grpc_address, "kestrune-webhook",
                           [](gp::Gateway::Stub& stub, const gp::ActivatedJob& job) {
                               completeWith(stub, job.key(), R"({"step1":{"ok":true}})");
                           });
    Process enqueue(
        KESTRUNE_DEVGATEWAY_BINARY,
        {{"enqueue", "--http", http_address, "--type", "kestrune-webhook", "--element-id", "step1",
          "--config", kConfig, "--variables", R"({"#project":"p1"})", "--wait", "10"},
         {},
         {}});
    EXPECT_EQ(enqueue.Wait(), 0) << enqueue.Stderr();
    // Only the variables given at completion are printed. The "#project" that the job was enqueued
    // with does not come back, because this worker did not send it.
    EXPECT_EQ(json::parse(enqueue.Stdout()), (json{{"step1", {{"ok", true}}}}));
    ASSERT_TRUE(worker.get());

    serve.Signal(SIGTERM);
    // Exit code 0 shows that the program handles the signal and ends by itself; the default action
    // of SIGTERM would kill it.
    EXPECT_EQ(serve.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace kestrune::devgateway::testing
