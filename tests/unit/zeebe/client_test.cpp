/*
 * Checks how the gateway client builds job commands, turns gRPC failures into text and behaves
 * around closing. The first tests put a mock stub behind the client and inspect the request or the
 * call context; the rest go through real gRPC to a fake gateway whose recorded requests are
 * compared with the outcome the caller got. The resend tests first activate a job through the
 * client, because the job's deadline tells it how long an unavailable gateway is worth retrying.
 * Tests that close or clean up themselves empty the fixture's clean-up function so that teardown
 * does not close again.
 */
#include "zeebe/client.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

// Expected both from commands started after a close and from commands that a close interrupts.
constexpr const char* kClosing =
    "rpc error: code = Canceled desc = grpc: the client connection is closing";

TEST(GoStatusText, NamesCodesAsGoDoes) {
    struct Case {
        grpc::StatusCode code;
        const char* want;
    };
    // The table covers the 17 standard gRPC codes. The names are Go's spellings, which cannot be
    // derived from the C++ enumerators by changing case alone: CANCELLED becomes "Canceled" with
    // one l.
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

// Feeds a job with a known retry count through the free function FailJob and reads back the
// request that the stub received.
TEST(FailJob, SendsOneRetryLessAndTheMessageVerbatim) {
    struct Case {
        int32_t retries;
        int32_t sent;
    };
    // The count is not clamped at zero, so 0 is sent as -1. The lowest value has to wrap round:
    // INT32_MIN less one is sent as INT32_MAX.
    const Case cases[] = {{3, 2}, {1, 0}, {0, -1}, {INT32_MIN, INT32_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retries);
        auto stub = std::make_shared<gateway_protocol::MockGatewayStub>();
        gateway_protocol::FailJobRequest seen;
        // Argument 1, counted from zero, is the request. It is copied into seen during the call,
        // so the checks below do not depend on how long the client keeps its own request alive.
        EXPECT_CALL(*stub, FailJob(_, _, _))
            .WillOnce(DoAll(SaveArg<1>(&seen), Return(grpc::Status::OK)));
        Client client(stub);
        // The key is 2^53 + 1, the first positive integer a double cannot hold. A conversion
        // through floating point on the way would arrive as 9007199254740992 and fail the key
        // check.
        auto job = fake::MakeJob(9007199254740993, c.retries);

        // The message mixes printf and brace placeholders with non-ASCII text, so treating it as a
        // format string or re-encoding it would change what the stub sees.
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
            // The context is only at hand inside the stub call, so the deadline is copied out here
            // and judged after the command has returned.
            deadline = ctx->deadline();
            return grpc::Status::OK;
        });
    Client client(stub);
    auto before = std::chrono::system_clock::now();

    ASSERT_TRUE(FailJob({}, client, fake::MakeJob(1), "x"));

    // The two bounds accept a deadline about 20 s after the call, with one second of slack on
    // either side for clock reads and scheduling.
    EXPECT_GE(deadline, before + std::chrono::seconds(19));
    EXPECT_LE(deadline, std::chrono::system_clock::now() + std::chrono::seconds(21));
}

// Topology answers stamp the last gateway answer, failures do not; both carry a deadline.
TEST(Topology, StampsTheLastAnswerOnlyWhenTheGatewayAnswers) {
    auto stub = std::make_shared<gateway_protocol::MockGatewayStub>();
    std::chrono::system_clock::time_point deadline;
    // The two actions are used up in order: the first Topology call is refused, the second is
    // answered. The refused one must come first, since it can only prove that the stamp stays
    // unset while no answer has arrived.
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
    // A default time point stands for "no answer yet", and it must still be there after the
    // refused call below.
    EXPECT_EQ(client.LastAnswer(), std::chrono::steady_clock::time_point());

    auto refused = client.Topology(std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "rpc error: code = Unavailable desc = failed to connect");
    EXPECT_EQ(client.LastAnswer(), std::chrono::steady_clock::time_point());

    // Two clocks are read because the answer stamp is on the steady clock while gRPC deadlines are
    // on the system clock; the two cannot be compared with each other.
    const auto before = std::chrono::steady_clock::now();
    const auto before_wall = std::chrono::system_clock::now();
    auto answered = client.Topology(std::chrono::seconds(5));
    ASSERT_TRUE(answered) << answered.error().Text();
    EXPECT_EQ(answered->clustersize(), 1);
    EXPECT_GE(client.LastAnswer(), before);
    // The caller asked for 5 s, so a deadline between 4 and 6 s away shows that the argument
    // reached the context.
    EXPECT_GE(deadline, before_wall + std::chrono::seconds(4));
    EXPECT_LE(deadline, std::chrono::system_clock::now() + std::chrono::seconds(6));
}

// Real gRPC over loopback.
class ClientOverLoopback : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the tests may use client_
    // without checking it.
    void SetUp() override {
        ASSERT_TRUE(server_.Started());
        auto made = NewZeebe({server_.Address(), true});
        ASSERT_TRUE(made) << made.error().Text();
        client_ = made->value;
        clean_ = made->clean;
    }
    void TearDown() override {
        // clean_ is empty when a test has already closed the client, and also when SetUp stopped
        // early. Calling an empty function object would throw.
        if (clean_) {
            clean_();
        }
        fake::LogCapture::Uninstall();
    }

    // Declared first and therefore destroyed last: the server is still there while the client and
    // the clean-up function are released.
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
    // The callback puts the key from the request into its answer, so the texts below also prove
    // that each refusal reached the caller of the matching command.
    server_.Gateway().SetCommandStatus([](grpc::ServerContext*, int64_t key) {
        return grpc::Status(grpc::StatusCode::NOT_FOUND,
                            "Expected to find job with key " + std::to_string(key));
    });

    auto failed = FailJob({}, *client_, fake::MakeJob(42, 3), "boom");
    auto completed = client_->CompleteJob(43, "{}");

    ASSERT_FALSE(failed);
    // The free function FailJob puts "fail job <key>: " in front of the status text, whereas
    // CompleteJob hands back the bare status text.
    EXPECT_EQ(failed.error().Text(),
              "fail job 42: rpc error: code = NotFound desc = Expected to find job with key 42");
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().Text(),
              "rpc error: code = NotFound desc = Expected to find job with key 43");
    auto fails = server_.Gateway().Fails();
    // The fake records a command before it answers, so the refused request can still be inspected.
    // The job had 3 retries, hence 2 on the wire.
    ASSERT_EQ(fails.size(), 1U);
    EXPECT_EQ(fails[0].retries(), 2);
    EXPECT_EQ(fails[0].errormessage(), "boom");
}

TEST_F(ClientOverLoopback, ThrowErrorAndBackedOffFailuresReachTheGateway) {
    ASSERT_TRUE(client_->ThrowError(5, "NOT_FOUND", "gone", R"({"t":{"statusCode":404}})"));
    ASSERT_TRUE(FailJob({}, *client_, fake::MakeJob(6, 3), "later", std::chrono::seconds(2)));
    // The callbacks capture these promises by reference, so both must outlive the commands; the
    // two get() calls below wait for that.
    std::promise<Result<void>> thrown_async;
    std::promise<Result<void>> failed_async;
    client_->ThrowErrorAsync(7, "E", "m", "", [&](Result<void> r) { thrown_async.set_value(r); });
    FailJobAsync(*client_, fake::MakeJob(8, 1), "x", std::chrono::milliseconds(1500),
                 [&](Result<void> r) { failed_async.set_value(r); });
    ASSERT_TRUE(thrown_async.get_future().get());
    ASSERT_TRUE(failed_async.get_future().get());

    auto throws = server_.Gateway().Throws();
    // The order of the records is fixed because the blocking ThrowError had returned before the
    // asynchronous one was started. The same holds for the two failures.
    ASSERT_EQ(throws.size(), 2U);
    EXPECT_EQ(throws[0].jobkey(), 5);
    EXPECT_EQ(throws[0].errorcode(), "NOT_FOUND");
    EXPECT_EQ(throws[0].errormessage(), "gone");
    EXPECT_EQ(throws[0].variables(), R"({"t":{"statusCode":404}})");
    EXPECT_EQ(throws[1].jobkey(), 7);
    EXPECT_EQ(throws[1].variables(), "");
    auto fails = server_.Gateway().Fails();
    ASSERT_EQ(fails.size(), 2U);
    // The back-off travels in milliseconds: 2 s becomes 2000, and 1500 ms stays as it is. The
    // retry counts drop from 3 to 2 and from 1 to 0.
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
    // The client object outlives its clean-up through client_, so commands can still be called on
    // it. They must fail with the closing text, and the empty records at the end show that nothing
    // was sent.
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
    // This first close succeeds, which leaves the clean-up function to close a second time. That
    // second close fails, and the failure can only surface as a log line because the clean-up
    // returns nothing to check. The capture has to be installed before it runs.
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
        // Holds the command open until the client cancels it, for at most 2000 x 5 ms = 10 s, so
        // that a missing cancellation ends in a failed test and not in a hang.
        for (int i = 0; i < 2000 && !ctx->IsCancelled(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return grpc::Status::OK;
    });
    // CompleteJob blocks, so it runs on another thread while this one closes the client.
    auto pending = std::async(std::launch::async, [this] { return client_->CompleteJob(5, "{}"); });
    // The fake records the request before it runs the status callback, so a count of 1 means the
    // command has reached the server and is not merely about to be sent.
    ASSERT_TRUE(
        server_.Gateway().WaitUntil([&] { return server_.Gateway().CompletedCount() == 1; }));

    ASSERT_TRUE(client_->Close());
    // The client is closed already; running the clean-up in TearDown would close it again and log
    // an error.
    clean_ = nullptr;

    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), kClosing);
}

// Activates job key through the client, with its lock ending lock_in from now.
void activateThroughClient(Client& client,
                           fake::FakeGateway& gateway,
                           int64_t key,
                           std::chrono::milliseconds lock_in) {
    auto job = fake::MakeJob(key);
    // The deadline field holds milliseconds since the Unix epoch, so it is taken from the system
    // clock. A job from MakeJob carries no deadline of its own.
    job.set_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(
                         (std::chrono::system_clock::now() + lock_in).time_since_epoch())
                         .count());
    // The script must be queued before the call, because an activation that finds none is held
    // open by the fake.
    gateway.Script(fake::ActivateScript({{job}}));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    gateway_protocol::ActivateJobsRequest request;
    request.set_type("webhook");
    request.set_maxjobstoactivate(1);
    // The jobs themselves are ignored; the call is made so that the client sees the lock. An
    // assertion in this helper leaves only the helper, but still marks the test as failed.
    ASSERT_TRUE(client.ActivateJobs(ctx, request, [](auto&) {}));
}

// Answers the first `failures` commands with status, then OK.
fake::FakeGateway::CommandStatus failFirst(int failures, grpc::Status status) {
    // The counter is shared because the fake copies the callback for each command. A counter held
    // by value would not carry over from one attempt to the next.
    auto seen = std::make_shared<std::atomic<int>>(0);
    return [seen, failures, status](grpc::ServerContext*, int64_t) {
        // fetch_add yields the count before the increment. With failures = 3, the commands that
        // see 0, 1 and 2 are refused and the fourth gets OK.
        return seen->fetch_add(1) < failures ? status : grpc::Status::OK;
    };
}

enum class Command { kComplete, kFail, kThrow };

// Starts the chosen command in its asynchronous form and waits for its callback, which passes the
// outcome through a promise, so the tests can treat the three kinds alike.
Result<void> sendAsync(Client& client, Command command, int64_t key) {
    std::promise<Result<void>> sent;
    auto done = [&](Result<void> r) { sent.set_value(std::move(r)); };
    switch (command) {
        case Command::kComplete:
            client.CompleteJobAsync(key, "{}", done);
            break;
        case Command::kFail:
            client.FailJobAsync(key, 2, "boom", std::chrono::milliseconds(0), done);
            break;
        case Command::kThrow:
            client.ThrowErrorAsync(key, "E", "m", "", done);
            break;
    }
    auto future = sent.get_future();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return Fail("no outcome within 30 s");
    }
    return future.get();
}

// Counts attempts, not successes: the fake also records the commands it refuses.
size_t commandsSeen(fake::FakeGateway& gateway, Command command) {
    switch (command) {
        case Command::kComplete:
            return gateway.Completes().size();
        case Command::kFail:
            return gateway.Fails().size();
        case Command::kThrow:
            return gateway.Throws().size();
    }
    // Reached only for a value outside the three enumerators, which the cases above cover
    // completely.
    return 0;
}

TEST_F(ClientOverLoopback, CommandsRefusedAsUnavailableAreSentAgainWhileTheLockLasts) {
    const std::pair<Command, const char*> commands[] = {
        {Command::kComplete, "complete"}, {Command::kFail, "fail"}, {Command::kThrow, "throw"}};
    int64_t key = 100;
    for (const auto& [command, name] : commands) {
        SCOPED_TRACE(name);
        // Each kind gets its own server and client, so the recorded count starts at zero and the
        // earlier refusals have no bearing on it.
        fake::GatewayServer server;
        auto made = NewZeebe({server.Address(), true});
        ASSERT_TRUE(made);
        activateThroughClient(*made->value, server.Gateway(), ++key, std::chrono::minutes(5));
        server.Gateway().SetCommandStatus(
            failFirst(3, grpc::Status(grpc::StatusCode::UNAVAILABLE, "token endpoint down")));

        auto started = fake::Clock::now();
        auto sent = sendAsync(*made->value, command, key);

        EXPECT_TRUE(sent) << sent.error().Text();
        // Three refused attempts and the accepted one.
        EXPECT_EQ(commandsSeen(server.Gateway(), command), 4U);
        // Backed off 100, 200 and 400 ms between the attempts.
        EXPECT_GE(fake::Clock::now() - started, std::chrono::milliseconds(700));
        made->clean();
    }
}

TEST_F(ClientOverLoopback, OtherRefusalsAndJobsWithoutAKnownLockAreFinal) {
    struct Case {
        const char* name;
        bool activated;
        grpc::StatusCode code;
        const char* want;
    };
    // Each row lacks one of the two conditions for resending: the first has a lock but a status
    // other than Unavailable, the second is Unavailable but its job was never activated through
    // this client.
    const Case cases[] = {
        {"not found", true, grpc::StatusCode::NOT_FOUND, "rpc error: code = NotFound desc = x"},
        {"no lock known", false, grpc::StatusCode::UNAVAILABLE,
         "rpc error: code = Unavailable desc = x"},
    };
    int64_t key = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::GatewayServer server;
        auto made = NewZeebe({server.Address(), true});
        ASSERT_TRUE(made);
        ++key;
        if (c.activated) {
            activateThroughClient(*made->value, server.Gateway(), key, std::chrono::minutes(5));
        }
        // Only the first attempt is refused. A wrongly repeated command would succeed and leave
        // two records, so both the result and the count would expose it.
        server.Gateway().SetCommandStatus(failFirst(1, grpc::Status(c.code, "x")));

        auto sent = sendAsync(*made->value, Command::kComplete, key);

        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().Text(), c.want);
        EXPECT_EQ(server.Gateway().Completes().size(), 1U);
        made->clean();
    }
}

TEST_F(ClientOverLoopback, ResendingStopsBeforeTheLockRunsOut) {
    // 2 s of margin leave 1 s of the lock: attempts at 0, 0.1, 0.3 and 0.7 s, no more.
    activateThroughClient(*client_, server_.Gateway(), 300, std::chrono::seconds(3));
    // Far more refusals than can be used up in the time available, so only the lock can end the
    // resending.
    server_.Gateway().SetCommandStatus(
        failFirst(1000, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));

    auto sent = sendAsync(*client_, Command::kComplete, 300);

    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), "rpc error: code = Unavailable desc = down");
    // Delays double, so after 0.7 s the next attempt would fall at 1.5 s, beyond the usable
    // second. Four attempts are expected; the bounds of 2 and 5 allow for timing on a slow
    // machine.
    EXPECT_GE(server_.Gateway().Completes().size(), 2U);
    EXPECT_LE(server_.Gateway().Completes().size(), 5U);
}

TEST_F(ClientOverLoopback, CloseEndsACommandWaitingToBeSentAgain) {
    // With five minutes of lock left, the resending would go on well past the 10 s wait below, so
    // a prompt outcome can only come from the close.
    activateThroughClient(*client_, server_.Gateway(), 400, std::chrono::minutes(5));
    server_.Gateway().SetCommandStatus(
        failFirst(1000, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
    std::promise<Result<void>> sent;
    client_->CompleteJobAsync(400, "{}", [&](Result<void> r) { sent.set_value(std::move(r)); });
    // A second record proves that the first refusal came back and the command was sent again, so
    // the client is in its resend cycle when the clean-up runs.
    ASSERT_TRUE(
        server_.Gateway().WaitUntil([&] { return server_.Gateway().CompletedCount() >= 2; }));

    clean_();
    clean_ = nullptr;

    auto future = sent.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), kClosing);
}

// The last reference dropped by a done on the queue's own thread: the client goes, its thread
// drains the queue and ends, and nothing it used is gone before.
TEST(ClientRelease, FromItsOwnCompletionThread) {
    fake::GatewayServer server;
    for (int round = 0; round < 3; ++round) {
        auto made = NewZeebe({server.Address(), true});
        ASSERT_TRUE(made);
        // The owning pointer is moved into the callback within the call itself, so the call goes
        // through a raw pointer taken beforehand.
        auto* client = made->value.get();
        made->clean = nullptr;  // it holds the client too
        std::promise<void> released;
        // The callback releases the client first and fulfils the promise afterwards, so the test
        // goes on only once the reference is gone. The lambda is mutable because reset() changes
        // its captured pointer.
        client->CompleteJobAsync(round, "{}",
                                 [keep = std::move(made->value), &released](Result<void>) mutable {
                                     keep.reset();
                                     released.set_value();
                                 });
        // If letting go of the client on this thread blocked, for example by waiting for itself,
        // the promise would stay unset and the wait would time out.
        ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
    }
    EXPECT_TRUE(server.Gateway().WaitUntil([&] { return server.Gateway().CompletedCount() == 3; }));
}

TEST(NewZeebe, RefusesAReceiveLimitOutOfRange) {
    // Zero and -1 lie below the range; 1 << 31 is 2147483648, one above the largest accepted
    // value. The literal is 64 bits wide so that the shift does not overflow.
    for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{1} << 31}) {
        SCOPED_TRACE(size);
        config::Zeebe cfg{"127.0.0.1:1", true};
        cfg.MaxReceiveMessageSize = size;
        auto made = NewZeebe(cfg);
        ASSERT_FALSE(made);
        EXPECT_THAT(made.error().Text(),
                    ::testing::HasSubstr("Zeebe.MaxReceiveMessageSize must be between 1 and "
                                         "2147483647, got " +
                                         std::to_string(size)));
    }
}

TEST(NewZeebe, TakesAnswersUpToTheReceiveLimit) {
    fake::GatewayServer server;
    auto job = fake::MakeJob(1);
    // 5 << 20 is 5 MiB of payload, more than the 4 MiB that gRPC accepts by default. It is taken
    // with no limit configured only if the client raises that default.
    job.set_variables(R"({"blob":")" + std::string(5 << 20, 'x') + R"("})");
    struct Case {
        std::optional<int64_t> limit;
        bool taken;
    };
    const Case cases[] = {{std::nullopt, true}, {int64_t{4} << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.value_or(0));
        config::Zeebe cfg{server.Address(), true};
        cfg.MaxReceiveMessageSize = c.limit;
        auto made = NewZeebe(cfg);
        ASSERT_TRUE(made);
        server.Gateway().Script(fake::ActivateScript({{job}}));
        grpc::ClientContext ctx;
        // Generous: a sanitized build on a busy machine moves 5 MiB slowly; the refusal does
        // not wait for it.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        gateway_protocol::ActivateJobsRequest request;
        int taken = 0;
        // The callback adds up the delivered jobs. A message over the limit must fail the call and
        // must not reach the callback, which leaves the sum at 0.
        auto done =
            made->value->ActivateJobs(ctx, request, [&](auto& r) { taken += r.jobs_size(); });
        EXPECT_EQ(static_cast<bool>(done), c.taken);
        EXPECT_EQ(taken, c.taken ? 1 : 0);
        made->clean();
    }
}

TEST(NewZeebe, SucceedsWithoutAGatewayAndCommandsFailLater) {
    struct Case {
        const char* name;
        bool plaintext;
    };
    // Neither kind of channel connects while the client is being made, so a missing gateway shows
    // up only with the first command.
    const Case cases[] = {{"plaintext", true}, {"tls", false}};
    const int port = fake::UnusedPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = NewZeebe({"127.0.0.1:" + std::to_string(port), c.plaintext});
        ASSERT_TRUE(made) << made.error().Text();

        auto failed = FailJob({}, *made->value, fake::MakeJob(5), "x");

        ASSERT_FALSE(failed);
        // Only the start of the text is compared, since the description after it comes from gRPC
        // and depends on how the connection failed.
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

    // The server does not speak TLS, so the handshake fails and the command ends as Unavailable.
    // The empty record below shows that it did not fall back to plaintext.
    auto completed = made->value->CompleteJob(1, "{}");

    ASSERT_FALSE(completed);
    EXPECT_THAT(completed.error().Text(),
                ::testing::StartsWith("rpc error: code = Unavailable desc = "));
    EXPECT_TRUE(server.Gateway().Completes().empty());
    made->clean();
}

}  // namespace
}  // namespace kestrune::zeebe
