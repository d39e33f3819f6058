#include "zeebe/client.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway_mock.grpc.pb.h"
#include "support/process.h"
#include "unit/zeebe/fake_gateway.h"

namespace kestrune::zeebe {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;

constexpr const char* kClosing =
    "rpc error: code = Canceled desc = grpc: the client connection is closing";

TEST(GoStatusText, NamesCodesAsGoDoes) {
    struct Case {
        grpc::StatusCode code;
        const char* want;
    };
    const Case cases[] = {
        {grpc::StatusCode::OK, "rpc error: code = OK desc = m"},
        {grpc::StatusCode::CANCELLED, "rpc error: code = Canceled desc = m"},
        {grpc::StatusCode::UNKNOWN, "rpc error: code = Unknown desc = m"},
        {grpc::StatusCode::INVALID_ARGUMENT, "rpc error: code = InvalidArgument desc = m"},
        {grpc::StatusCode::DEADLINE_EXCEEDED, "rpc error: code = DeadlineExceeded desc = m"},
        {grpc::StatusCode::NOT_FOUND, "rpc error: code = NotFound desc = m"},
        {grpc::StatusCode::ALREADY_EXISTS, "rpc error: code = AlreadyExists desc = m"},
        {grpc::StatusCode::PERMISSION_DENIED, "rpc error: code = PermissionDenied desc = m"},
        {grpc::StatusCode::RESOURCE_EXHAUSTED, "rpc error: code = ResourceExhausted desc = m"},
        {grpc::StatusCode::FAILED_PRECONDITION, "rpc error: code = FailedPrecondition desc = m"},
        {grpc::StatusCode::ABORTED, "rpc error: code = Aborted desc = m"},
        {grpc::StatusCode::OUT_OF_RANGE, "rpc error: code = OutOfRange desc = m"},
        {grpc::StatusCode::UNIMPLEMENTED, "rpc error: code = Unimplemented desc = m"},
        {grpc::StatusCode::INTERNAL, "rpc error: code = Internal desc = m"},
        {grpc::StatusCode::UNAVAILABLE, "rpc error: code = Unavailable desc = m"},
        {grpc::StatusCode::DATA_LOSS, "rpc error: code = DataLoss desc = m"},
        {grpc::StatusCode::UNAUTHENTICATED, "rpc error: code = Unauthenticated desc = m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(GoStatusText(grpc::Status(c.code, "m")), c.want);
    }
}

TEST(FailJob, SendsOneRetryLessAndTheMessageVerbatim) {
    struct Case {
        int32_t retries;
        int32_t sent;
    };
    const Case cases[] = {{3, 2}, {1, 0}, {0, -1}, {INT32_MIN, INT32_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retries);
        auto stub = std::make_shared<gateway_protocol::MockGatewayStub>();
        gateway_protocol::FailJobRequest seen;
        EXPECT_CALL(*stub, FailJob(_, _, _))
            .WillOnce(DoAll(SaveArg<1>(&seen), Return(grpc::Status::OK)));
        Client client(stub);
        auto job = fake::MakeJob(9007199254740993, c.retries);

        auto failed = FailJob({}, client, job, "100% %s %d {} 失败");

        ASSERT_TRUE(failed) << failed.error().Text();
        EXPECT_EQ(seen.jobkey(), 9007199254740993);
        EXPECT_EQ(seen.retries(), c.sent);
        EXPECT_EQ(seen.errormessage(), "100% %s %d {} 失败");
        EXPECT_EQ(seen.retrybackoff(), 0);
        EXPECT_EQ(seen.variables(), "");
    }
}

TEST(FailJob, PutsADeadlineOnTheCommand) {
    auto stub = std::make_shared<gateway_protocol::MockGatewayStub>();
    std::chrono::system_clock::time_point deadline;
    EXPECT_CALL(*stub, FailJob(_, _, _))
        .WillOnce([&](grpc::ClientContext* ctx, const auto&, auto*) {
            deadline = ctx->deadline();
            return grpc::Status::OK;
        });
    Client client(stub);
    auto before = std::chrono::system_clock::now();

    ASSERT_TRUE(FailJob({}, client, fake::MakeJob(1), "x"));

    EXPECT_GE(deadline, before + std::chrono::seconds(19));
    EXPECT_LE(deadline, std::chrono::system_clock::now() + std::chrono::seconds(21));
}

// Topology answers stamp the last gateway answer, failures do not; both carry a deadline.
TEST(Topology, StampsTheLastAnswerOnlyWhenTheGatewayAnswers) {
    auto stub = std::make_shared<gateway_protocol::MockGatewayStub>();
    std::chrono::system_clock::time_point deadline;
    EXPECT_CALL(*stub, Topology(_, _, _))
        .WillOnce([](grpc::ClientContext*, const auto&, gateway_protocol::TopologyResponse*) {
            return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect");
        })
        .WillOnce([&](grpc::ClientContext* ctx, const auto&,
                      gateway_protocol::TopologyResponse* response) {
            deadline = ctx->deadline();
            response->set_clustersize(1);
            return grpc::Status::OK;
        });
    Client client(stub);
    EXPECT_EQ(client.LastAnswer(), std::chrono::steady_clock::time_point());

    auto refused = client.Topology(std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "rpc error: code = Unavailable desc = failed to connect");
    EXPECT_EQ(client.LastAnswer(), std::chrono::steady_clock::time_point());

    const auto before = std::chrono::steady_clock::now();
    const auto before_wall = std::chrono::system_clock::now();
    auto answered = client.Topology(std::chrono::seconds(5));
    ASSERT_TRUE(answered) << answered.error().Text();
    EXPECT_EQ(answered->clustersize(), 1);
    EXPECT_GE(client.LastAnswer(), before);
    EXPECT_GE(deadline, before_wall + std::chrono::seconds(4));
    EXPECT_LE(deadline, std::chrono::system_clock::now() + std::chrono::seconds(6));
}

// Real gRPC over loopback.
class ClientOverLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Started());
        auto made = NewZeebe({server_.Address(), true});
        ASSERT_TRUE(made) << made.error().Text();
        client_ = made->value;
        clean_ = made->clean;
    }
    void TearDown() override {
        if (clean_) {
            clean_();
        }
        fake::LogCapture::Uninstall();
    }

    fake::GatewayServer server_;
    std::shared_ptr<Client> client_;
    CleanFunc clean_;
};

TEST_F(ClientOverLoopback, CompleteJobSendsKeyAndVariables) {
    auto done = client_->CompleteJob(77, R"({"task":{"statusCode":200}})");

    ASSERT_TRUE(done) << done.error().Text();
    auto completes = server_.Gateway().Completes();
    ASSERT_EQ(completes.size(), 1U);
    EXPECT_EQ(completes[0].jobkey(), 77);
    EXPECT_EQ(completes[0].variables(), R"({"task":{"statusCode":200}})");
}

TEST_F(ClientOverLoopback, RejectedCommandsCarryGoStatusText) {
    server_.Gateway().SetCommandStatus([](grpc::ServerContext*, int64_t key) {
        return grpc::Status(grpc::StatusCode::NOT_FOUND,
                            "Expected to find job with key " + std::to_string(key));
    });

    auto failed = FailJob({}, *client_, fake::MakeJob(42, 3), "boom");
    auto completed = client_->CompleteJob(43, "{}");

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(),
              "fail job 42: rpc error: code = NotFound desc = Expected to find job with key 42");
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().Text(),
              "rpc error: code = NotFound desc = Expected to find job with key 43");
    auto fails = server_.Gateway().Fails();
    ASSERT_EQ(fails.size(), 1U);
    EXPECT_EQ(fails[0].retries(), 2);
    EXPECT_EQ(fails[0].errormessage(), "boom");
}

TEST_F(ClientOverLoopback, ThrowErrorAndBackedOffFailuresReachTheGateway) {
    ASSERT_TRUE(client_->ThrowError(5, "NOT_FOUND", "gone", R"({"t":{"statusCode":404}})"));
    ASSERT_TRUE(FailJob({}, *client_, fake::MakeJob(6, 3), "later", std::chrono::seconds(2)));
    std::promise<Result<void>> thrown_async;
    std::promise<Result<void>> failed_async;
    client_->ThrowErrorAsync(7, "E", "m", "", [&](Result<void> r) { thrown_async.set_value(r); });
    FailJobAsync(*client_, fake::MakeJob(8, 1), "x", std::chrono::milliseconds(1500),
                 [&](Result<void> r) { failed_async.set_value(r); });
    ASSERT_TRUE(thrown_async.get_future().get());
    ASSERT_TRUE(failed_async.get_future().get());

    auto throws = server_.Gateway().Throws();
    ASSERT_EQ(throws.size(), 2U);
    EXPECT_EQ(throws[0].jobkey(), 5);
    EXPECT_EQ(throws[0].errorcode(), "NOT_FOUND");
    EXPECT_EQ(throws[0].errormessage(), "gone");
    EXPECT_EQ(throws[0].variables(), R"({"t":{"statusCode":404}})");
    EXPECT_EQ(throws[1].jobkey(), 7);
    EXPECT_EQ(throws[1].variables(), "");
    auto fails = server_.Gateway().Fails();
    ASSERT_EQ(fails.size(), 2U);
    EXPECT_EQ(fails[0].retrybackoff(), 2000);
    EXPECT_EQ(fails[0].retries(), 2);
    EXPECT_EQ(fails[1].retrybackoff(), 1500);
    EXPECT_EQ(fails[1].retries(), 0);

    server_.Gateway().SetCommandStatus([](grpc::ServerContext*, int64_t) {
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "no job");
    });
    auto refused = client_->ThrowError(9, "E", "m", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "rpc error: code = NotFound desc = no job");
}

TEST_F(ClientOverLoopback, CommandsAfterCleanUpFailWithTheClosingText) {
    clean_();
    clean_ = nullptr;

    auto completed = client_->CompleteJob(7, "{}");
    auto failed = FailJob({}, *client_, fake::MakeJob(7), "x");

    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().Text(), kClosing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), std::string("fail job 7: ") + kClosing);
    EXPECT_TRUE(server_.Gateway().Completes().empty());
    EXPECT_TRUE(server_.Gateway().Fails().empty());
}

TEST_F(ClientOverLoopback, CleanUpLogsAFailedClose) {
    auto logs = fake::LogCapture::Install();
    ASSERT_TRUE(client_->Close());

    clean_();
    clean_ = nullptr;

    auto lines = logs->With("zb close error");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].fields["msg"], std::string("zb close error: ") + kClosing);
    EXPECT_EQ(lines[0].fields["level"], "error");
}

TEST_F(ClientOverLoopback, CloseCancelsACommandInFlight) {
    server_.Gateway().SetCommandStatus([](grpc::ServerContext* ctx, int64_t) {
        for (int i = 0; i < 2000 && !ctx->IsCancelled(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return grpc::Status::OK;
    });
    auto pending = std::async(std::launch::async, [this] { return client_->CompleteJob(5, "{}"); });
    ASSERT_TRUE(
        server_.Gateway().WaitUntil([&] { return server_.Gateway().CompletedCount() == 1; }));

    ASSERT_TRUE(client_->Close());
    clean_ = nullptr;

    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), kClosing);
}

TEST(NewZeebe, SucceedsWithoutAGatewayAndCommandsFailLater) {
    struct Case {
        const char* name;
        bool plaintext;
    };
    const Case cases[] = {{"plaintext", true}, {"tls", false}};
    const int port = fake::UnusedPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = NewZeebe({"127.0.0.1:" + std::to_string(port), c.plaintext});
        ASSERT_TRUE(made) << made.error().Text();

        auto failed = FailJob({}, *made->value, fake::MakeJob(5), "x");

        ASSERT_FALSE(failed);
        EXPECT_THAT(failed.error().Text(),
                    ::testing::StartsWith("fail job 5: rpc error: code = Unavailable desc = "));
        made->clean();
    }
}

TEST(NewZeebe, TlsClientDoesNotTalkToAPlaintextGateway) {
    fake::GatewayServer server;
    ASSERT_TRUE(server.Started());
    auto made = NewZeebe({server.Address(), false});
    ASSERT_TRUE(made) << made.error().Text();

    auto completed = made->value->CompleteJob(1, "{}");

    ASSERT_FALSE(completed);
    EXPECT_THAT(completed.error().Text(),
                ::testing::StartsWith("rpc error: code = Unavailable desc = "));
    EXPECT_TRUE(server.Gateway().Completes().empty());
    made->clean();
}

}  // namespace
}  // namespace kestrune::zeebe
