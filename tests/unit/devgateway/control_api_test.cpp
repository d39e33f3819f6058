/*
 * Exercises the gateway's HTTP control side: jobs are enqueued through /jobs, read back by key and
 * counted by /stats. Calls from the fixture play the worker that activates, completes or fails the
 * jobs in between. Where a request is held open with wait, it runs in a second thread so that the
 * test can change the job, or stop the gateway, in the meantime. The counts assume that each test
 * starts with a gateway that holds no jobs.
 */
#include "devgateway/control_api.h"

#include <future>

#include <gtest/gtest.h>

#include "devgateway/enqueue.h"
#include "support/process.h"
#include "unit/devgateway/gateway_fixture.h"

namespace kestrune::devgateway::testing {
namespace {

using kestrune::testing::Eventually;
using std::chrono::milliseconds;

class ControlApiTest : public GatewayFixture {
protected:
    kestrune::testing::HttpReply Post(const std::string& body) {
        return http_->Do("POST", "/jobs", {{"Content-Type", "application/json"}}, body);
    }
};

TEST_F(ControlApiTest, EnqueuedDocumentsReachTheWorkerAsGiven) {
    // Headers and variables are posted as an object or as a text, but the worker receives text
    // either way. An object is written compactly, and a missing one becomes "{}".
    struct Case {
        const char* name;
        json body;
        std::string headers;
        std::string variables;
    };
    const Case cases[] = {
        {"defaults", json{{"type", "t"}}, "{}", "{}"},
        {"objects",
         json{{"type", "t"}, {"customHeaders", {{"config", "{}"}}}, {"variables", {{"a", 1}}}},
         R"({"config":"{}"})", R"({"a":1})"},
        // Texts are kept verbatim, so a worker can be shown broken documents.
        {"texts", json{{"type", "t"}, {"customHeaders", "not json"}, {"variables", "[1]"}},
         "not json", "[1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto keys = Enqueue(c.body);
        ASSERT_EQ(keys.size(), 1U);
        // All rounds share the type "t". Jobs from earlier rounds stay activated and are not
        // handed out again, so the single job returned has to be the new one.
        auto got = Activate(ActivateRequest("t", 1));
        ASSERT_EQ(got.jobs.size(), 1U);
        EXPECT_EQ(got.jobs[0].key(), keys[0]);
        EXPECT_EQ(got.jobs[0].customheaders(), c.headers);
        EXPECT_EQ(got.jobs[0].variables(), c.variables);
        // None of the bodies sets retries, so this is the default.
        EXPECT_EQ(got.jobs[0].retries(), 3);
    }
}

TEST_F(ControlApiTest, CountEnqueuesIdenticalJobsWithConsecutiveKeys) {
    auto keys = Enqueue(json{{"type", "bench"}, {"count", 5000}, {"elementId", "step1"}});
    // This has to be an ASSERT: the code below calls keys.back(), which is undefined on an empty
    // vector.
    ASSERT_EQ(keys.size(), 5000U);
    for (size_t i = 1; i < keys.size(); ++i) {
        // ASSERT stops at the first gap. With EXPECT, one wrong step could print thousands of
        // messages.
        ASSERT_EQ(keys[i], keys[i - 1] + 1);
    }
    auto stats = GetJson("/stats");
    EXPECT_EQ(stats["jobs"], 5000);
    EXPECT_EQ(stats["activatable"], 5000);
    EXPECT_EQ(Job(keys.back())["elementId"], "step1");
}

TEST_F(ControlApiTest, RefusesBadRequests) {
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::string body;
        int status;
    };
    // Malformed input gives 400, an unknown job or path 404, and a known path with the wrong
    // method 405.
    const Case cases[] = {
        {"not JSON", "POST", "/jobs", "{", 400},
        {"not an object", "POST", "/jobs", "[1]", 400},
        {"no type", "POST", "/jobs", R"({"elementId":"x"})", 400},
        {"empty type", "POST", "/jobs", R"({"type":""})", 400},
        {"header not a text", "POST", "/jobs", R"({"type":"t","customHeaders":{"a":1}})", 400},
        {"variables a number", "POST", "/jobs", R"({"type":"t","variables":5})", 400},
        {"retries a text", "POST", "/jobs", R"({"type":"t","retries":"3"})", 400},
        {"count zero", "POST", "/jobs", R"({"type":"t","count":0})", 400},
        {"elementId a number", "POST", "/jobs", R"({"type":"t","elementId":1})", 400},
        {"bad key", "GET", "/jobs/abc", "", 400},
        {"bad wait", "GET", "/jobs/1?wait=-5", "", 400},
        {"unknown job", "GET", "/jobs/12345", "", 404},
        {"unknown path", "GET", "/nothing", "", 404},
        {"wrong method", "GET", "/jobs", "", 405},
        {"wrong method on stats", "POST", "/stats", "{}", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = http_->Do(c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
        EXPECT_EQ(reply.status, c.status);
        // With exceptions turned off, a reply that is not JSON gives a discarded value. The next
        // check then fails and prints the body, instead of an exception ending the whole test.
        auto body = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << reply.body;
        EXPECT_TRUE(body["error"].is_string());
    }
    // Refused requests must leave nothing behind, not even the ones that named a valid type.
    EXPECT_EQ(GetJson("/stats")["jobs"], 0);
}

TEST_F(ControlApiTest, WaitReturnsOnCompletionOrAfterTheTime) {
    int64_t key = EnqueueOne("webhook");
    ASSERT_EQ(Activate(ActivateRequest("webhook")).jobs.size(), 1U);

    // Still running: answered with the current state once the time has passed.
    auto start = std::chrono::steady_clock::now();
    auto running = GetJson("/jobs/" + std::to_string(key) + "?wait=200");
    // The wait is given in milliseconds. The lower bound is 150 and not 200, which leaves some
    // room for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
    EXPECT_EQ(running["state"], "activated");

    // The call blocks until the gateway answers, so it needs its own thread. Capturing by
    // reference is fine because the future of std::async waits in its destructor, before key goes
    // away. If an ASSERT leaves the test early, that destructor can hold it up until the call
    // ends.
    auto waiting = std::async(std::launch::async, [&] {
        return HttpCall(gateway_->HttpAddress(), "GET",
                        "/jobs/" + std::to_string(key) + "?wait=20000", {},
                        std::chrono::seconds(30));
    });
    // A timeout is the wanted result here: it shows that the request is being held open and gives
    // it time to arrive before the job changes.
    ASSERT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout);
    ASSERT_TRUE(Complete(key, R"({"out":1})").ok());
    // Five seconds is far below the 20 seconds of the wait, so an answer by now was caused by the
    // completion and not by the time running out.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto answer = waiting.get();
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->status, 200);
    auto done = json::parse(answer->body);
    EXPECT_EQ(done["state"], "completed");
    // The worker sent the variables as text; the answer contains them as a JSON object.
    EXPECT_EQ(done["variables"], (json{{"out", 1}}));
}

TEST_F(ControlApiTest, WaitUntilFailureStopsAtAFailureWithRetriesLeft) {
    int64_t key = EnqueueOne("webhook");
    ASSERT_EQ(Activate(ActivateRequest("webhook")).jobs.size(), 1U);
    auto waiting = std::async(std::launch::async, [&] {
        return HttpCall(gateway_->HttpAddress(), "GET",
                        "/jobs/" + std::to_string(key) + "?wait=20000&until=failure", {},
                        std::chrono::seconds(30));
    });
    ASSERT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout);
    // Two retries are left, so the job goes back to activatable and is not finished. With
    // until=failure the wait ends all the same.
    ASSERT_TRUE(FailJob(key, 2, "boom").ok());
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto answer = json::parse(waiting.get()->body);
    EXPECT_EQ(answer["state"], "activatable");
    ASSERT_EQ(answer["failures"].size(), 1U);
    // The time of the failure differs from run to run. It is checked to be positive and then
    // removed, so that the rest can be compared as a whole.
    EXPECT_GT(answer["failures"][0]["failedAt"].get<int64_t>(), 0);
    answer["failures"][0].erase("failedAt");
    EXPECT_EQ(answer["failures"],
              (json::array({{{"retries", 2}, {"errorMessage", "boom"}, {"retryBackOff", 0}}})));
}

TEST_F(ControlApiTest, StatsCountStatesAndTimes) {
    auto stats = GetJson("/stats");
    // Null means that nothing has happened yet, which a 0 could not be told apart from a real
    // time.
    EXPECT_TRUE(stats["firstActivationMs"].is_null());
    EXPECT_TRUE(stats["lastCompletionMs"].is_null());

    auto keys = Enqueue(json{{"type", "webhook"}, {"count", 4}});
    // Three of the four jobs are handed out, and the first two keys must be among them. One is
    // then completed and one fails with no retries left, which makes it an incident. That leaves
    // one job in each of the four states.
    auto got = Activate(ActivateRequest("webhook", 3));
    ASSERT_EQ(got.jobs.size(), 3U);
    ASSERT_TRUE(Complete(keys[0], "{}").ok());
    ASSERT_TRUE(FailJob(keys[1], 0, "no").ok());

    stats = GetJson("/stats");
    EXPECT_EQ(stats["jobs"], 4);
    EXPECT_EQ(stats["activatable"], 1);
    EXPECT_EQ(stats["activated"], 1);
    EXPECT_EQ(stats["completed"], 1);
    EXPECT_EQ(stats["incident"], 1);
    EXPECT_EQ(stats["completions"], 1);
    EXPECT_EQ(stats["failures"], 1);
    // Requests are counted, not jobs: the one request above returned three.
    EXPECT_EQ(stats["activateRequests"], 1);
    ASSERT_TRUE(stats["firstActivationMs"].is_number_integer());
    ASSERT_TRUE(stats["lastCompletionMs"].is_number_integer());
    // Both events can fall into the same millisecond, so equal times are allowed.
    EXPECT_LE(stats["firstActivationMs"].get<int64_t>(), stats["lastCompletionMs"].get<int64_t>());
}

TEST_F(ControlApiTest, StopEndsAnOpenWait) {
    int64_t key = EnqueueOne("webhook");
    auto waiting = std::async(std::launch::async, [&] {
        return HttpCall(gateway_->HttpAddress(), "GET",
                        "/jobs/" + std::to_string(key) + "?wait=60000", {},
                        std::chrono::seconds(90));
    });
    // The request must be open before Stop is called, otherwise the test would only show that a
    // stopped gateway refuses calls.
    ASSERT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout);
    gateway_->Stop();
    // Only the end of the call matters, so its answer is not looked at. Without the stop it would
    // stay open for up to 60 seconds.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace kestrune::devgateway::testing
