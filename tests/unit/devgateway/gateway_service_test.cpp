/*
 * Checks the gateway through its public interfaces: how jobs are handed out, locked, completed,
 * failed or ended in error, and how long polls are held and released. A typical test enqueues over
 * HTTP, activates and settles over gRPC, then reads the job's JSON to see what was recorded. Where
 * a call must be held open, it runs on a second thread and the test waits until the stats count it
 * before acting; without that wait the job could arrive before the poll and the test would prove
 * nothing.
 */
#include "devgateway/gateway_service.h"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "unit/devgateway/gateway_fixture.h"

namespace kestrune::devgateway::testing {
namespace {

using kestrune::testing::Eventually;
using std::chrono::milliseconds;

// Wall-clock milliseconds since the epoch, the same scale as a job's deadline, so the two can be
// compared directly.
int64_t epochMs() {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Waiting() is polled until it reaches 1 before a test acts on a held call, and until it reaches 0
// to learn that the gateway has let a call go.
class GatewayServiceTest : public GatewayFixture {
protected:
    // Long-polls the gateway holds open.
    int64_t Waiting() { return GetJson("/stats")["waiting"].get<int64_t>(); }
};

TEST_F(GatewayServiceTest, ActivatesEnqueuedJobWithEveryField) {
    auto keys = Enqueue(json{{"type", "webhook"},
                             {"bpmnProcessId", "order-flow"},
                             {"elementId", "step1"},
                             {"customHeaders", {{"config", "{\"url\":\"http://x\"}"}}},
                             {"variables", {{"#project", "p1"}, {"n", 7}}},
                             {"retries", 2}});
    ASSERT_EQ(keys.size(), 1U);

    auto req = ActivateRequest("webhook", 5);
    req.set_worker("default");
    req.set_timeout(300000);
    // The gateway picks the activation time somewhere between these two readings. With readings of
    // 1000 and 1040 the deadline must lie from 301000 to 301040, so the check is tight without
    // needing a fake clock.
    int64_t before = epochMs();
    auto got = Activate(req);
    int64_t after = epochMs();

    ASSERT_TRUE(got.status.ok()) << got.status.error_message();
    ASSERT_EQ(got.jobs.size(), 1U);
    const auto& job = got.jobs[0];
    EXPECT_EQ(job.key(), keys[0]);
    EXPECT_EQ(job.type(), "webhook");
    EXPECT_EQ(job.bpmnprocessid(), "order-flow");
    EXPECT_EQ(job.elementid(), "step1");
    // Headers and variables travel as JSON text. Both sides are compared as parsed values, so key
    // order and spacing do not matter.
    EXPECT_EQ(json::parse(job.customheaders()), (json{{"config", "{\"url\":\"http://x\"}"}}));
    EXPECT_EQ(json::parse(job.variables()), (json{{"#project", "p1"}, {"n", 7}}));
    EXPECT_EQ(job.worker(), "default");
    EXPECT_EQ(job.retries(), 2);
    EXPECT_GE(job.deadline(), before + 300000);
    EXPECT_LE(job.deadline(), after + 300000);
    // The job was enqueued without these keys, so the gateway must make them up: neither may be 0
    // and they must differ from each other.
    EXPECT_NE(job.processinstancekey(), 0);
    EXPECT_NE(job.elementinstancekey(), 0);
    EXPECT_NE(job.processinstancekey(), job.elementinstancekey());

    // The HTTP view must agree with what the worker was told, down to the same deadline.
    auto state = Job(keys[0]);
    EXPECT_EQ(state["state"], "activated");
    EXPECT_EQ(state["worker"], "default");
    EXPECT_EQ(state["activations"], 1);
    EXPECT_EQ(state["deadline"], job.deadline());
}

TEST_F(GatewayServiceTest, HandsOutJobsOfTheTypeInEnqueueOrderUpToTheMaximum) {
    auto keys = Enqueue(json{{"type", "webhook"}, {"count", 3}});
    ASSERT_EQ(keys.size(), 3U);
    // A job of another type sits in the store throughout; it must not fill the spare places in the
    // later calls for 5.
    EnqueueOne("other");

    auto first = Activate(ActivateRequest("webhook", 2));
    ASSERT_TRUE(first.status.ok());
    ASSERT_EQ(first.jobs.size(), 2U);
    EXPECT_EQ(first.jobs[0].key(), keys[0]);
    EXPECT_EQ(first.jobs[1].key(), keys[1]);

    auto second = Activate(ActivateRequest("webhook", 5));
    ASSERT_EQ(second.jobs.size(), 1U);
    EXPECT_EQ(second.jobs[0].key(), keys[2]);

    // All three jobs are now locked for 60 s, so nothing is left. An empty result is a stream that
    // ends with OK and no message at all, not a message with an empty list.
    auto none = Activate(ActivateRequest("webhook", 5));
    EXPECT_TRUE(none.status.ok());
    EXPECT_TRUE(none.jobs.empty());
    EXPECT_EQ(none.messages, 0);
}

TEST_F(GatewayServiceTest, FetchVariableRestrictsTheVariablesHandedOut) {
    Enqueue(json{{"type", "webhook"}, {"variables", {{"a", 1}, {"b", "x"}, {"c", true}}}});
    auto req = ActivateRequest("webhook");
    req.add_fetchvariable("a");
    req.add_fetchvariable("c");
    // A name the job does not have is left out of the answer; it is neither an error nor a null
    // entry.
    req.add_fetchvariable("missing");
    auto got = Activate(req);
    ASSERT_EQ(got.jobs.size(), 1U);
    EXPECT_EQ(json::parse(got.jobs[0].variables()), (json{{"a", 1}, {"c", true}}));
}

TEST_F(GatewayServiceTest, ExpiredLockMakesTheJobActivatableAgain) {
    int64_t key = EnqueueOne("webhook");
    // Locked for just 200 ms and never settled, so the job has to come back by itself.
    auto first = Activate(ActivateRequest("webhook", 1, -1, 200));
    ASSERT_EQ(first.jobs.size(), 1U);
    EXPECT_EQ(Job(key)["state"], "activated");

    // A long-poll is answered as soon as the lock runs out.
    auto again = Activate(ActivateRequest("webhook", 1, 10000, 60000));
    ASSERT_TRUE(again.status.ok());
    ASSERT_EQ(again.jobs.size(), 1U);
    EXPECT_EQ(again.jobs[0].key(), key);
    // The first deadline was 200 ms after its activation, the new one is 60 s after a later one.
    EXPECT_GT(again.jobs[0].deadline(), first.jobs[0].deadline());
    // The call could be held for 10 s. An answer in under 5 s shows that the lock's expiry woke
    // it, not the end of the request timeout.
    EXPECT_LT(again.took, milliseconds(5000));
    // An activation whose lock ran out still counts.
    EXPECT_EQ(Job(key)["activations"], 2);

    // The newer activation owns the job: completing it works once.
    EXPECT_TRUE(Complete(key, "{}").ok());
    EXPECT_EQ(Complete(key, "{}").error_code(), grpc::StatusCode::NOT_FOUND);
}

// Nobody asks for the job after the lock ends, so this covers expiry that has to show up in the
// HTTP state without an activation call to trigger it.
TEST_F(GatewayServiceTest, LockExpiryWithoutPollingShowsInTheJobState) {
    int64_t key = EnqueueOne("webhook");
    ASSERT_EQ(Activate(ActivateRequest("webhook", 1, -1, 200)).jobs.size(), 1U);
    EXPECT_TRUE(
        Eventually([&] { return Job(key)["state"] == "activatable"; }, std::chrono::seconds(5)));
    // The old worker has lost the job even though no other worker has taken it: a late completion
    // is refused.
    EXPECT_EQ(Complete(key, "{}").error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(GatewayServiceTest, LongPollReturnsAsSoonAsAJobIsEnqueued) {
    // The future from std::async waits for its thread when it is destroyed. If an assertion below
    // ends the test early, the test still lasts until the call returns, at most about the 20 s
    // client deadline.
    auto pending = std::async(std::launch::async,
                              [&] { return Activate(ActivateRequest("webhook", 32, 10000)); });
    ASSERT_TRUE(Eventually([&] { return Waiting() == 1; }, std::chrono::seconds(5)));
    // Still pending after 50 ms, so the call is really being held and has not just been counted on
    // its way out.
    ASSERT_EQ(pending.wait_for(milliseconds(50)), std::future_status::timeout);

    int64_t key = EnqueueOne("webhook");
    // The limit of 5 s is half the request timeout, so a call that merely timed out could not pass
    // here.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto got = pending.get();
    ASSERT_TRUE(got.status.ok());
    ASSERT_EQ(got.jobs.size(), 1U);
    EXPECT_EQ(got.jobs[0].key(), key);
    EXPECT_EQ(Job(key)["state"], "activated");
}

// Enqueuing a job of a different type must neither answer the held call nor lock the job. The call
// runs out its 400 ms and ends with OK and no jobs.
TEST_F(GatewayServiceTest, LongPollIsNotServedByAnotherType) {
    auto pending = std::async(std::launch::async,
                              [&] { return Activate(ActivateRequest("webhook", 32, 400)); });
    ASSERT_TRUE(Eventually([&] { return Waiting() == 1; }, std::chrono::seconds(5)));
    int64_t other = EnqueueOne("other");
    auto got = pending.get();
    EXPECT_TRUE(got.status.ok());
    EXPECT_TRUE(got.jobs.empty());
    EXPECT_EQ(Job(other)["state"], "activatable");
}

TEST_F(GatewayServiceTest, RequestTimeoutDecidesHowLongAnEmptyCallIsHeld) {
    auto held = Activate(ActivateRequest("webhook", 32, 300));
    EXPECT_TRUE(held.status.ok());
    EXPECT_TRUE(held.jobs.empty());
    // The lower bound is 50 ms under the requested 300 ms, and the upper bound is generous, so
    // that timer rounding or a slow machine does not fail the test.
    EXPECT_GE(held.took, milliseconds(250));
    EXPECT_LT(held.took, milliseconds(5000));

    auto at_once = Activate(ActivateRequest("webhook", 32, -1));
    EXPECT_TRUE(at_once.status.ok());
    EXPECT_TRUE(at_once.jobs.empty());
    EXPECT_LT(at_once.took, milliseconds(2000));

    // 0 means the gateway's default of 10 s: still waiting when the client gives up.
    auto defaulted = Activate(ActivateRequest("webhook", 32, 0), milliseconds(500));
    // The error comes from the client's own 500 ms deadline; had the gateway answered an empty
    // call at once, the status would be OK.
    EXPECT_EQ(defaulted.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

class NoLongPollingTest : public GatewayFixture {
protected:
    // Set in the constructor because SetUp copies options_ when it starts the gateway; a change
    // made in the test body would come too late.
    NoLongPollingTest() { options_.no_long_polling = true; }
};

TEST_F(NoLongPollingTest, ActivateJobsAnswersAtOnceWhateverItsRequestTimeout) {
    // A long-polling gateway would hold both calls past the client's 3 s deadline.
    for (int64_t request_timeout : {int64_t{0}, int64_t{10000}}) {
        auto empty = Activate(ActivateRequest("webhook", 32, request_timeout), milliseconds(3000));
        EXPECT_TRUE(empty.status.ok()) << empty.status.error_message();
        EXPECT_TRUE(empty.jobs.empty());
    }
    // With long polling off, a job that is already there is still handed out normally.
    int64_t key = EnqueueOne("webhook");
    auto got = Activate(ActivateRequest("webhook", 32, 10000), milliseconds(3000));
    ASSERT_EQ(got.jobs.size(), 1U);
    EXPECT_EQ(got.jobs[0].key(), key);
}

class SmallMessageTest : public GatewayFixture {
protected:
    // 64 KiB, or 65536 bytes. The client in the test below uses the same number as its receive
    // limit.
    SmallMessageTest() { options_.max_message_size = 64 * 1024; }
};

// Answers are split so that a client whose receive limit is the gateway's takes every message;
// a job larger than one message on its own is failed as an incident and holds nothing back.
TEST_F(SmallMessageTest, SplitsAnswersToTheLimitAndFailsAJobTooLargeForOneMessage) {
    // 20 KiB is chosen so that three jobs come to 61440 bytes of filler and four to 81920, which
    // is over the limit. The large job repeats the filler four times and so exceeds one message by
    // itself.
    const std::string filler(20 * 1024, 'x');
    auto small = Enqueue({{"type", "webhook"}, {"variables", {{"f", filler}}}, {"count", 3}});
    auto large =
        Enqueue({{"type", "webhook"}, {"variables", {{"f", filler + filler + filler + filler}}}});
    // Enqueued behind the large job, to show that jobs after it are still reached.
    auto more = Enqueue({{"type", "webhook"}, {"variables", {{"f", filler}}}, {"count", 3}});
    ASSERT_EQ(small.size(), 3U);
    ASSERT_EQ(large.size(), 1U);

    // The fixture's channel keeps gRPC's default receive limit of 4 MiB and would accept an
    // oversized message unnoticed. With this limit, a message that is too big ends the call with
    // an error.
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(64 * 1024);
    auto channel = grpc::CreateCustomChannel(gateway_->GrpcAddress(),
                                             grpc::InsecureChannelCredentials(), args);
    auto stub = gp::Gateway::NewStub(channel);
    auto got = ActivateWith(*stub, ActivateRequest("webhook", 32), milliseconds(10000));

    ASSERT_TRUE(got.status.ok()) << got.status.error_message();
    std::vector<int64_t> keys;
    for (const auto& job : got.jobs) {
        keys.push_back(job.key());
    }
    // The expected order is the enqueue order with the large job missing from the middle.
    std::vector<int64_t> want = small;
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(keys, want);
    EXPECT_GE(got.messages, 2);  // six jobs of 20 KiB do not fit one 64 KiB message
    auto job = Job(large[0]);
    EXPECT_EQ(job["state"], "incident") << job.dump();
    // Recorded like a failure reported by a worker with 0 retries, which is why the job ends as an
    // incident. The text names the job key and the limit of 64 * 1024 = 65536 bytes.
    ASSERT_EQ(job["failures"].size(), 1U);
    EXPECT_EQ(job["failures"][0]["retries"], 0);
    EXPECT_EQ(job["failures"][0]["errorMessage"],
              "The job with key '" + std::to_string(large[0]) +
                  "' can not be activated, because it is larger than the gateway's maximum "
                  "message size of 65536 bytes; fetch fewer variables or make them smaller");
}

TEST_F(GatewayServiceTest, CancelledLongPollDoesNotTakeTheNextJob) {
    // The client gives up after 300 ms although the gateway was asked to hold the call for 10 s.
    auto gone = Activate(ActivateRequest("webhook", 32, 10000), milliseconds(300));
    EXPECT_EQ(gone.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // The client sees its deadline before the gateway has necessarily dropped the call. Enqueuing
    // before the count is back to 0 could hand the job to a caller that is gone.
    ASSERT_TRUE(Eventually([&] { return Waiting() == 0; }, std::chrono::seconds(5)));

    // Second way for a client to leave: an explicit cancel. It needs the ClientContext, which the
    // Activate helper keeps to itself, so the stub is used directly.
    grpc::ClientContext ctx;
    auto reader = stub_->ActivateJobs(&ctx, ActivateRequest("webhook", 32, 10000));
    ASSERT_TRUE(Eventually([&] { return Waiting() == 1; }, std::chrono::seconds(5)));
    ctx.TryCancel();
    gp::ActivateJobsResponse resp;
    EXPECT_FALSE(reader->Read(&resp));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    ASSERT_TRUE(Eventually([&] { return Waiting() == 0; }, std::chrono::seconds(5)));

    int64_t key = EnqueueOne("webhook");
    auto got = Activate(ActivateRequest("webhook", 32, -1));
    ASSERT_EQ(got.jobs.size(), 1U);
    EXPECT_EQ(got.jobs[0].key(), key);
    // A count of 1 means that this last call is the one recorded activation; neither abandoned
    // call left a trace on the job.
    EXPECT_EQ(Job(key)["activations"], 1);
}

TEST_F(GatewayServiceTest, RejectsActivationsThatCannotBeServed) {
    // In each case one argument is bad and the others are usable, so a refusal can be put down to
    // that argument.
    struct Case {
        const char* name;
        std::string type;
        int32_t max_jobs;
        int64_t timeout;
    };
    const Case cases[] = {
        {"empty type", "", 5, 1000},
        {"no jobs wanted", "webhook", 0, 1000},
        {"no lock time", "webhook", 5, 0},
    };
    // A matching job is ready, so an empty answer cannot be explained by an empty store. It must
    // still be activatable after the refused calls.
    int64_t key = EnqueueOne("webhook");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = Activate(ActivateRequest(c.type, c.max_jobs, -1, c.timeout));
        EXPECT_EQ(got.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_TRUE(got.jobs.empty());
    }
    EXPECT_EQ(Job(key)["state"], "activatable");
    // Refused requests are recorded too: three cases, three records.
    EXPECT_EQ(GetJson("/activations").size(), 3U);
}

TEST_F(GatewayServiceTest, CompleteJobRecordsVariablesAndRefusesOtherKeys) {
    auto keys = Enqueue(json{{"type", "webhook"}, {"count", 3}});
    // Locks keys[0] and keys[1]. The third job stays activatable and serves below as a key that
    // exists but is not held by a worker.
    ASSERT_EQ(Activate(ActivateRequest("webhook", 2)).jobs.size(), 2U);

    // Unknown, never activated.
    for (int64_t key : {int64_t{42}, keys[2]}) {
        SCOPED_TRACE(key);
        auto status = Complete(key, "{}");
        EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
        // The message must name both the command and the key.
        EXPECT_NE(status.error_message().find("Command 'COMPLETE' rejected"), std::string::npos);
        EXPECT_NE(status.error_message().find("'" + std::to_string(key) + "'"), std::string::npos);
    }
    // An array, a string, a cut-off object and plain text: variables must be a JSON object. A bad
    // value leaves the job locked, so the worker can send the completion again, as happens below.
    for (const char* bad : {"[1]", "\"text\"", "{\"a\":", "nope"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Complete(keys[0], bad).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    }
    EXPECT_EQ(Job(keys[0])["state"], "activated");

    ASSERT_TRUE(Complete(keys[0], R"({"step1":{"statusCode":200,"name":"张三"}})").ok());
    // An empty string is accepted as no variables, and they read back as null.
    ASSERT_TRUE(Complete(keys[1], "").ok());
    auto done = Job(keys[0]);
    EXPECT_EQ(done["state"], "completed");
    EXPECT_EQ(done["variables"], (json{{"step1", {{"statusCode", 200}, {"name", "张三"}}}}));
    EXPECT_TRUE(Job(keys[1])["variables"].is_null());

    auto again = Complete(keys[0], "{}");
    EXPECT_EQ(again.error_code(), grpc::StatusCode::NOT_FOUND);
    // The refused second completion, sent with {}, must not replace the variables stored by the
    // first.
    EXPECT_EQ(Job(keys[0])["variables"], done["variables"]);
}

TEST_F(GatewayServiceTest, FailJobKeepsHistoryAndRaisesIncidentAtZeroRetries) {
    int64_t key = Enqueue(json{{"type", "webhook"}, {"retries", 3}}).at(0);
    // Refused because the job is not activated yet. The failure must leave no trace, as the
    // history compared below has just two entries.
    EXPECT_EQ(FailJob(key, 2, "x").error_code(), grpc::StatusCode::NOT_FOUND);

    ASSERT_EQ(Activate(ActivateRequest("webhook")).jobs.size(), 1U);
    // Text outside ASCII, with braces in it, has to come back unchanged in the failure history.
    ASSERT_TRUE(FailJob(key, 2, "处理结果错误,请求不成功:{}").ok());
    auto retried = Job(key);
    EXPECT_EQ(retried["state"], "activatable");
    EXPECT_EQ(retried["retries"], 2);

    // The job is available again without delay because the failure gave no back-off, and the
    // worker sees the 2 retries that were reported, not the original 3.
    auto second = Activate(ActivateRequest("webhook"));
    ASSERT_EQ(second.jobs.size(), 1U);
    EXPECT_EQ(second.jobs[0].retries(), 2);
    ASSERT_TRUE(FailJob(key, 0, "final").ok());

    auto final_state = Job(key);
    EXPECT_EQ(final_state["state"], "incident");
    EXPECT_EQ(final_state["retries"], 0);
    EXPECT_EQ(final_state["activations"], 2);
    // The time of failure differs from run to run, so it is removed before the exact comparison.
    for (auto& failure : final_state["failures"]) {
        failure.erase("failedAt");
    }
    EXPECT_EQ(
        final_state["failures"],
        (json::array(
            {{{"retries", 2}, {"errorMessage", "处理结果错误,请求不成功:{}"}, {"retryBackOff", 0}},
             {{"retries", 0}, {"errorMessage", "final"}, {"retryBackOff", 0}}})));

    // An incident is final here: even a failure that offers 1 retry does not bring the job back.
    auto more = FailJob(key, 1, "late");
    EXPECT_EQ(more.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_NE(more.error_message().find("Command 'FAIL' rejected"), std::string::npos);
    EXPECT_EQ(Complete(key, "{}").error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_TRUE(Activate(ActivateRequest("webhook")).jobs.empty());
}

// A failed job that becomes available again must wake a held call just as a newly enqueued one
// does.
TEST_F(GatewayServiceTest, FailureWithRetriesServesAWaitingLongPoll) {
    int64_t key = EnqueueOne("webhook");
    ASSERT_EQ(Activate(ActivateRequest("webhook")).jobs.size(), 1U);
    auto pending = std::async(std::launch::async,
                              [&] { return Activate(ActivateRequest("webhook", 32, 10000)); });
    ASSERT_TRUE(Eventually([&] { return Waiting() == 1; }, std::chrono::seconds(5)));
    // The job was locked by the first activation, so until this point the held call has nothing to
    // take. It then receives the retry count given here.
    ASSERT_TRUE(FailJob(key, 1, "again").ok());
    auto got = pending.get();
    ASSERT_EQ(got.jobs.size(), 1U);
    EXPECT_EQ(got.jobs[0].key(), key);
    EXPECT_EQ(got.jobs[0].retries(), 1);
}

TEST_F(GatewayServiceTest, ActivationRequestsAreRecordedAsSent) {
    auto req = ActivateRequest("webhook", 32, -1, 300000);
    req.set_worker("default");
    req.add_fetchvariable("a");
    req.add_tenantids("<default>");
    ASSERT_TRUE(Activate(req).status.ok());
    auto records = GetJson("/activations");
    ASSERT_EQ(records.size(), 1U);
    auto record = records[0];
    // The arrival time varies, so it is removed before comparing. The other fields must match
    // exactly what was sent, including the -1.
    record.erase("receivedMs");
    EXPECT_EQ(record, (json{{"type", "webhook"},
                            {"worker", "default"},
                            {"timeout", 300000},
                            {"maxJobsToActivate", 32},
                            {"fetchVariable", {"a"}},
                            {"requestTimeout", -1},
                            {"tenantIds", {"<default>"}}}));
}

// Sends 1005 requests, named w0 to w1004. The first five fall out of the list, leaving w5 to
// w1004, while the counter in the stats still reports all 1005.
TEST_F(GatewayServiceTest, KeepsTheLastThousandActivationRequests) {
    for (int i = 0; i < 1005; ++i) {
        auto req = ActivateRequest("webhook");
        req.set_worker("w" + std::to_string(i));
        ASSERT_TRUE(Activate(req).status.ok());
    }
    auto records = GetJson("/activations");
    ASSERT_EQ(records.size(), 1000U);
    EXPECT_EQ(records.front()["worker"], "w5");
    EXPECT_EQ(records.back()["worker"], "w1004");
    EXPECT_EQ(GetJson("/stats")["activateRequests"], 1005);
}

TEST_F(GatewayServiceTest, ConcurrentPollersShareJobsWithoutDuplicates) {
    constexpr int kPollers = 8;
    constexpr int kJobs = 400;
    std::vector<std::future<std::vector<int64_t>>> pollers;
    for (int p = 0; p < kPollers; ++p) {
        pollers.push_back(std::async(std::launch::async, [&] {
            std::vector<int64_t> seen;
            // Progress is read straight from the store so that the pollers do not add HTTP
            // traffic. The limit of 200 rounds, each waiting up to 200 ms, ends the loop after
            // roughly 40 s if some job is never completed.
            for (int round = 0; round < 200 && gateway_->Store().Stats().completions != kJobs;
                 ++round) {
                // Batches of 7 do not divide evenly into the 50 jobs enqueued at a time, so
                // several pollers end up sharing a batch. The 200 ms wait makes an idle poller
                // look at the completion count again soon.
                auto got = Activate(ActivateRequest("webhook", 7, 200));
                for (const auto& job : got.jobs) {
                    seen.push_back(job.key());
                    EXPECT_TRUE(Complete(job.key(), "{}").ok());
                }
            }
            return seen;
        }));
    }
    // Eight batches of 50 make 400, enqueued after the pollers were started so that handing out
    // and enqueuing overlap.
    for (int i = 0; i < kJobs; i += 50) {
        Enqueue(json{{"type", "webhook"}, {"count", 50}});
    }
    std::vector<int64_t> all;
    for (auto& poller : pollers) {
        auto seen = poller.get();
        all.insert(all.end(), seen.begin(), seen.end());
    }
    // Sorting puts equal keys side by side, where adjacent_find detects them. No duplicates and a
    // total of 400 together mean that each job was handed out exactly once.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kJobs));
    EXPECT_EQ(GetJson("/stats")["completed"], kJobs);
}

TEST_F(GatewayServiceTest, TopologyReportsOneHealthyBroker) {
    grpc::ClientContext ctx;
    gp::TopologyRequest req;
    gp::TopologyResponse resp;
    ASSERT_TRUE(stub_->Topology(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.clustersize(), 1);
    EXPECT_EQ(resp.partitionscount(), 1);
    ASSERT_EQ(resp.brokers_size(), 1);
    // The broker must report the gateway's own address, including the port the system chose at
    // start.
    EXPECT_EQ(resp.brokers(0).host() + ":" + std::to_string(resp.brokers(0).port()),
              gateway_->GrpcAddress());
    ASSERT_EQ(resp.brokers(0).partitions_size(), 1);
    EXPECT_EQ(resp.brokers(0).partitions(0).role(), gp::Partition::LEADER);
    EXPECT_EQ(resp.brokers(0).partitions(0).health(), gp::Partition::HEALTHY);
}

TEST_F(GatewayServiceTest, StopEndsOpenLongPollsWithoutJobs) {
    // Asks for 60 s, while the client's default deadline is 20 s. The 10 s bound at the end rules
    // out both, so Stop must have ended the call.
    auto pending = std::async(std::launch::async,
                              [&] { return Activate(ActivateRequest("webhook", 32, 60000)); });
    ASSERT_TRUE(Eventually([&] { return Waiting() == 1; }, std::chrono::seconds(5)));
    // TearDown calls Stop once more after this, so stopping twice has to work.
    gateway_->Stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto got = pending.get();
    EXPECT_TRUE(got.jobs.empty());
    EXPECT_LT(got.took, milliseconds(10000));
}

}  // namespace
}  // namespace kestrune::devgateway::testing

namespace kestrune::devgateway::testing {
namespace {

class GatewayOutcomeTest : public GatewayFixture {};

TEST_F(GatewayOutcomeTest, ThrowErrorEndsTheJobInErrorWithCodeMessageAndVariables) {
    int64_t key = EnqueueOne("webhook");
    // NOT_FOUND as an argument is the job's own error code and has nothing to do with the gRPC
    // status of the same name checked next.
    auto early = ThrowError(key, "NOT_FOUND", "gone", "");
    EXPECT_EQ(early.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_NE(early.error_message().find("Command 'THROW_ERROR' rejected"), std::string::npos);

    ASSERT_EQ(Activate(ActivateRequest("webhook")).jobs.size(), 1U);
    // Bad variables are refused without ending the job, so the valid call that follows still finds
    // it activated.
    EXPECT_EQ(ThrowError(key, "NOT_FOUND", "gone", "[1]").error_code(),
              grpc::StatusCode::INVALID_ARGUMENT);
    ASSERT_TRUE(ThrowError(key, "NOT_FOUND", "gone", R"({"step1":{"statusCode":404}})").ok());
    auto ended = Job(key);
    EXPECT_EQ(ended["state"], "error");
    EXPECT_EQ(ended["error"], (json{{"errorCode", "NOT_FOUND"},
                                    {"errorMessage", "gone"},
                                    {"variables", {{"step1", {{"statusCode", 404}}}}}}));
    EXPECT_EQ(GetJson("/stats")["error"], 1);
    // Ended: no further command, no further activation.
    EXPECT_EQ(FailJob(key, 1, "late").error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_TRUE(Activate(ActivateRequest("webhook")).jobs.empty());
}

TEST_F(GatewayOutcomeTest, FailedJobComesBackOnlyAfterItsRetryBackOff) {
    int64_t key = Enqueue(json{{"type", "webhook"}, {"retries", 3}}).at(0);
    ASSERT_EQ(Activate(ActivateRequest("webhook")).jobs.size(), 1U);
    // Two retries are left, but the job may not be handed out for 1500 ms; meanwhile its state is
    // backingOff instead of activatable.
    ASSERT_TRUE(FailJob(key, 2, "later", 1500).ok());
    auto waiting = Job(key);
    EXPECT_EQ(waiting["state"], "backingOff");
    EXPECT_EQ(waiting["failures"][0]["retryBackOff"], 1500);
    const int64_t failed_at = waiting["failures"][0]["failedAt"].get<int64_t>();
    // Both times come from the gateway, so the match is exact: a failure at 10000 gives a retry at
    // 11500.
    EXPECT_EQ(waiting["retryAt"].get<int64_t>(), failed_at + 1500);

    // A long poll started now is answered once the back-off has passed, not before.
    auto request = ActivateRequest("webhook");
    // Must be longer than the 1500 ms back-off, or the call would end empty before the job is due.
    request.set_requesttimeout(10000);
    auto second = Activate(request);
    ASSERT_EQ(second.jobs.size(), 1U);
    EXPECT_EQ(second.jobs[0].retries(), 2);
    // The deadline is the activation time plus the lock time, so subtracting the lock gives the
    // moment of activation. Comparing it with failedAt leaves network and client delays out of the
    // measurement.
    const int64_t activated_at = second.jobs[0].deadline() - request.timeout();
    EXPECT_GE(activated_at - failed_at, 1500);
}

}  // namespace
}  // namespace kestrune::devgateway::testing
