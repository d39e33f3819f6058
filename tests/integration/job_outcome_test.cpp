// How jobs end besides a plain completion, through the built binary and the development gateway:
// BPMN errors for mapped statuses, retry back-off, bounded valid failure texts, result-only
// completions and idempotency keys.
#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/service.h"
#include "support/dev_gateway_process.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/webhook_target.h"

namespace kestrune::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

constexpr const char* kJobType = "kestrune-outcome";
constexpr int kWaitMs = 20000;
// The worker's job lock: a grant's deadline minus this is when it was handed out.
constexpr int64_t kLockMs = 300000;
// The limit in bytes that the tests expect when MaxMessageLength is not set. ServiceWideSettings
// lowers it to 100.
constexpr std::size_t kDefaultBound = 16384;
// One character but three bytes in UTF-8; the checks at the end of a message compare bytes through
// size().
const std::string kEllipsis = "…";

// Relies on the JSON library's default strict dump, which throws on bytes that are not UTF-8. The
// result of the dump itself is not needed.
bool validUTF8(const std::string& s) {
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// Each test gets its own Redis, gateway, webhook target and directory, but no service: it must
// call startService, or StartService with its own settings. The usual order is to start the
// service, set the target's replies, enqueue jobs and then wait for each through ended.
class JobOutcomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        ASSERT_TRUE(gateway_.Ready());
    }

    // Starts kestrune with zeebe_extra appended to its Zeebe record; waits for its HTTP line.
    void startService(const std::string& zeebe_extra = "") {
        service_ = StartService(dir_, config(zeebe_extra));
        ASSERT_TRUE(Serving(*service_));
    }

    // The extra text is appended to a record that already has members, so it must begin with a
    // comma, as in ", RetryBackOff: -1".
    ServiceConfig config(const std::string& zeebe_extra) const {
        auto c = WorkerConfig(kJobType, gateway_.GrpcAddress(), redis_.Addr());
        c.zeebe += zeebe_extra;
        return c;
    }

    // The webhook settings travel as JSON text in the job's config header, not as a nested object.
    // retries is the number of tries: with 1 the first failure is an incident, with 2 there are
    // two failures.
    int64_t enqueue(const json& config, json variables = {{"#project", "p1"}}, int retries = 3) {
        return gateway_.EnqueueWebhookJob(kJobType, "order-flow", {{"config", config.dump()}},
                                          variables, retries);
    }

    // The job once it has ended (completed, error or incident).
    json ended(int64_t key) {
        // Blocks for up to kWaitMs. The state is checked with EXPECT because ASSERT cannot be used
        // in a function that returns a value; callers assert the one state they want before they
        // read its members.
        json job = gateway_.Job(key, kWaitMs);
        EXPECT_TRUE(job["state"] == "completed" || job["state"] == "error" ||
                    job["state"] == "incident")
            << job.dump() << service_->Stdout();
        return job;
    }

    // Compares the whole path and returns copies, so a caller can keep the result. Call it after
    // ended, when the requests of that job have been made.
    std::vector<TargetRequest> requestsTo(const std::string& path) const {
        std::vector<TargetRequest> out;
        for (auto& r : target_.Requests()) {
            if (r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }

    // service_ is declared last and so destroyed first, while Redis, the gateway, the target and
    // the directory still exist.
    RedisServer redis_;
    DevGatewayProcess gateway_{KESTRUNE_DEVGATEWAY_BINARY};
    WebhookTarget target_;
    TempDir dir_;
    std::unique_ptr<Process> service_;
};

TEST_F(JobOutcomeTest, MappedStatusesEndTheJobWithABpmnError) {
    startService();
    // The spaces and the newline round the body are there to show that they are trimmed from the
    // error message.
    target_.SetReply("/missing", Answer(404, "application/json", "  {\"reason\":\"gone\"}\n"));
    target_.SetReply("/text", Answer(410, "text/plain", "gone \xff away"));
    // The size asked for is 1 << 20 = 1048576, far above the default bound of 16384, so the
    // message has to be cut.
    TargetReply big = LargeAnswer(std::size_t{1} << 20);
    big.status = 404;
    target_.SetReply("/big", big);

    // mustSuccess alone would make a 404 a failure. With a mapping for the status the job ends in
    // a BPMN error instead, so the mapping goes first.
    const int64_t mapped =
        enqueue({{"url", target_.URL("/missing")},
                 {"mustSuccess", true},
                 {"errorMapping", {{{"status", "404"}, {"errorCode", "NOT_FOUND"}}}}});
    // 404 is neither in 5xx nor equal to 409, so no mapping applies. Without mustSuccess the job
    // then completes like any other.
    const int64_t unmapped =
        enqueue({{"url", target_.URL("/missing")},
                 {"paramList", {{{"name", "reason"}}}},
                 {"errorMapping", {{{"status", {"5xx", "409"}}, {"errorCode", "SERVER"}}}}});
    // 410 falls in the class 4xx. The error code is a template, and the job variable code supplies
    // GONE.
    const int64_t templated =
        enqueue({{"url", target_.URL("/text")},
                 {"errorMapping", {{{"status", "4xx"}, {"errorCode", "${code}"}}}}},
                {{"#project", "p1"}, {"code", "GONE"}});
    const int64_t large = enqueue({{"url", target_.URL("/big")},
                                   {"errorMapping", {{{"status", "404"}, {"errorCode", "BIG"}}}}});

    json job = ended(mapped);
    ASSERT_EQ(job["state"], "error") << job.dump();
    EXPECT_EQ(job["error"]["errorCode"], "NOT_FOUND");
    EXPECT_EQ(job["error"]["errorMessage"], R"({"reason":"gone"})");
    // The whole object is compared: a BPMN error carries the step's result alone, without the
    // job's own #project. The answer sits under body, whereas a completion puts the chosen
    // parameters beside statusCode.
    EXPECT_EQ(job["error"]["variables"],
              json({{"step1", {{"statusCode", 404}, {"body", {{"reason", "gone"}}}}}}));
    // A BPMN error uses up no retry and is not recorded as a failure.
    EXPECT_TRUE(job["failures"].empty());

    job = ended(unmapped);
    ASSERT_EQ(job["state"], "completed") << job.dump();
    EXPECT_EQ(job["variables"]["step1"], json({{"statusCode", 404}, {"reason", "gone"}}));

    // The code's template is filled; a text body comes as text, its invalid byte replaced.
    job = ended(templated);
    ASSERT_EQ(job["state"], "error") << job.dump();
    EXPECT_EQ(job["error"]["errorCode"], "GONE");
    EXPECT_EQ(job["error"]["errorMessage"], "gone \uFFFD away");
    EXPECT_EQ(job["error"]["variables"]["step1"],
              json({{"statusCode", 410}, {"body", "gone \uFFFD away"}}));

    job = ended(large);
    ASSERT_EQ(job["state"], "error") << job.dump();
    const auto message = job["error"]["errorMessage"].get<std::string>();
    // The bound counts bytes and includes the ellipsis. The lower limit, 16384 - 8 = 16376, shows
    // that the text is cut close to the bound and not far short of it.
    EXPECT_LE(message.size(), kDefaultBound);
    EXPECT_GE(message.size(), kDefaultBound - 8);
    EXPECT_THAT(message, StartsWith(R"({"data":"xxx)"));
    EXPECT_EQ(message.substr(message.size() - kEllipsis.size()), kEllipsis);
}

TEST_F(JobOutcomeTest, FailuresAreBoundedAndBackedOff) {
    startService();
    // The lambda is called on the spot, so that the status can be changed before the reply is
    // handed over.
    target_.SetReply("/fail", [] {
        TargetReply r = LargeAnswer(std::size_t{1} << 20);
        r.status = 500;
        return r;
    }());
    // PT2S is an ISO 8601 duration of two seconds, which the gateway reports as 2000 milliseconds.
    // Two tries are the fewest that let the wait between activations be measured.
    const int64_t key =
        enqueue({{"url", target_.URL("/fail")}, {"mustSuccess", true}, {"retryBackOff", "PT2S"}},
                {{"#project", "p1"}}, 2);
    // A body of invalid UTF-8 that is not JSON: the decoder's message quotes its first byte.
    target_.SetReply("/bytes", Answer(500, "text/plain", "\xff\xfe\xfd"));
    // mustSuccess is not set and no mapping is given, so what fails this job is the body that
    // cannot be parsed, not its status.
    const int64_t bytes = enqueue({{"url", target_.URL("/bytes")}}, {{"#project", "p1"}}, 1);

    json job = ended(key);
    ASSERT_EQ(job["state"], "incident") << job.dump();
    ASSERT_EQ(job["failures"].size(), 2U) << job.dump();
    for (const auto& failure : job["failures"]) {
        EXPECT_EQ(failure["retryBackOff"], 2000);
        const auto message = failure["errorMessage"].get<std::string>();
        EXPECT_LE(message.size(), kDefaultBound);
        EXPECT_THAT(message, StartsWith("处理结果错误,请求不成功:{\"data\":\"xxx"));
        EXPECT_EQ(message.substr(message.size() - kEllipsis.size()), kEllipsis);
        // The text mixes multi-byte characters with the answer, so the cut must fall between
        // characters, not inside one.
        EXPECT_TRUE(validUTF8(message));
    }
    // Handed out again only once the back-off had passed.
    const int64_t failed_at = job["failures"][0]["failedAt"].get<int64_t>();
    // The deadline belongs to the latest activation, here the second, and lies one lock time after
    // it. With a deadline of 1302500 the job was handed out at 1302500 - 300000 = 1002500; a
    // failure at 1000000 gives a wait of 2500, which passes.
    const int64_t second_activation = job["deadline"].get<int64_t>() - kLockMs;
    EXPECT_GE(second_activation - failed_at, 2000);
    EXPECT_EQ(job["activations"], 2);
    // One request for each activation: the service itself does not repeat the call within a try.
    EXPECT_EQ(requestsTo("/fail").size(), 2U);

    job = ended(bytes);
    ASSERT_EQ(job["state"], "incident") << job.dump();
    const auto message = job["failures"][0]["errorMessage"].get<std::string>();
    EXPECT_THAT(message, StartsWith("处理结果错误,解析http结果错误: "));
    // The decoder's text quotes a byte that is not valid UTF-8 by itself, so it must have been
    // made valid before it was sent to the gateway.
    EXPECT_TRUE(validUTF8(message));
}

TEST_F(JobOutcomeTest, ResultOnlyIdempotencyKeyAndMalformedMembers) {
    startService();
    target_.SetReply("/ok", Answer(200, "application/json", R"({"a":1})"));
    target_.SetReply("/flaky", Answer(500, "application/json", R"({"e":1})"));
    target_.SetReply("/own", Answer(200, "application/json", R"({"a":2})"));

    // keep is a job variable that must not come back: with resultOnly the completion holds step1
    // and nothing else.
    const int64_t result_only = enqueue(
        {{"url", target_.URL("/ok")}, {"resultOnly", true}, {"paramList", {{{"name", "a"}}}}},
        {{"#project", "p1"}, {"keep", 1}});
    // Two tries lead to two requests, which must carry the same key. The key is the job key, which
    // does not change between tries.
    const int64_t flaky =
        enqueue({{"url", target_.URL("/flaky")}, {"mustSuccess", true}, {"idempotencyKey", true}},
                {{"#project", "p1"}}, 2);
    // The job brings its own header in lower case. Header names ignore case, so this one has to
    // count as already present and win over the generated one.
    const int64_t own = enqueue({{"url", target_.URL("/own")},
                                 {"idempotencyKey", true},
                                 {"headers", {{"idempotency-key", "mine"}}}});
    // This job and the next have one try each and a setting that is refused, so each gives exactly
    // one kind of failure text.
    const int64_t bad_mapping =
        enqueue({{"url", target_.URL("/never")},
                 {"errorMapping", {{{"status", "4x"}, {"errorCode", "E"}}}}},
                {{"#project", "p1"}}, 1);
    const int64_t bad_back_off =
        enqueue({{"url", target_.URL("/never")}, {"retryBackOff", -1}}, {{"#project", "p1"}}, 1);

    json job = ended(result_only);
    ASSERT_EQ(job["state"], "completed") << job.dump();
    EXPECT_EQ(job["variables"], json({{"step1", {{"statusCode", 200}, {"a", 1}}}}));

    job = ended(flaky);
    ASSERT_EQ(job["state"], "incident") << job.dump();
    auto calls = requestsTo("/flaky");
    ASSERT_EQ(calls.size(), 2U);
    for (const auto& call : calls) {
        // Header returns a pointer that is null when the header is absent, so this check must stop
        // the test before the next line reads through it.
        ASSERT_NE(call.Header("Idempotency-Key"), nullptr);
        EXPECT_EQ(*call.Header("Idempotency-Key"), std::to_string(flaky));
    }

    job = ended(own);
    ASSERT_EQ(job["state"], "completed") << job.dump();
    calls = requestsTo("/own");
    ASSERT_EQ(calls.size(), 1U);
    // Looking up the value alone would not reveal a second header added next to the job's own; the
    // count does.
    EXPECT_EQ(calls[0].HeaderCount("Idempotency-Key"), 1U);
    EXPECT_EQ(*calls[0].Header("Idempotency-Key"), "mine");

    job = ended(bad_mapping);
    ASSERT_EQ(job["state"], "incident") << job.dump();
    EXPECT_EQ(job["failures"][0]["errorMessage"],
              "处理结果错误,格式转换错误:errorMapping[0] status \"4x\" is neither a code "
              "(100-599) nor a class (1xx-5xx)");
    job = ended(bad_back_off);
    ASSERT_EQ(job["state"], "incident") << job.dump();
    EXPECT_EQ(job["failures"][0]["errorMessage"],
              "处理结果错误,格式转换错误:retryBackOff must not be negative, got -1");
    // Means something only after both refused jobs have ended. It shows that the settings are
    // checked before a request goes out.
    EXPECT_TRUE(requestsTo("/never").empty());
}

TEST_F(JobOutcomeTest, ServiceWideSettings) {
    // Sets for the whole service what the other tests set in single jobs, and lowers the bound so
    // that a short body already exceeds it.
    startService(", CompleteWithResultOnly: true, RetryBackOff: 1500, MaxMessageLength: 100");
    target_.SetReply("/ok", Answer(200, "application/json", R"({"a":1})"));
    // Four bytes of brackets and quotes round 500 letters make a body of 504 bytes, over the limit
    // of 100 even before the fixed beginning of the message is added.
    target_.SetReply("/fail",
                     Answer(500, "application/json", "[\"" + std::string(500, 'y') + "\"]"));

    // plain says nothing about resultOnly and takes the service's value, so keep is dropped. all
    // sets it to false itself, which overrides the service, and keeps #project and keep.
    const int64_t plain = enqueue({{"url", target_.URL("/ok")}}, {{"#project", "p1"}, {"keep", 1}});
    const int64_t all = enqueue({{"url", target_.URL("/ok")}, {"resultOnly", false}},
                                {{"#project", "p1"}, {"keep", 1}});
    const int64_t failing =
        enqueue({{"url", target_.URL("/fail")}, {"mustSuccess", true}}, {{"#project", "p1"}}, 1);

    json job = ended(plain);
    ASSERT_EQ(job["state"], "completed") << job.dump();
    EXPECT_EQ(job["variables"], json({{"step1", {{"statusCode", 200}}}}));
    job = ended(all);
    ASSERT_EQ(job["state"], "completed") << job.dump();
    EXPECT_EQ(job["variables"],
              json({{"#project", "p1"}, {"keep", 1}, {"step1", {{"statusCode", 200}}}}));
    job = ended(failing);
    ASSERT_EQ(job["state"], "incident") << job.dump();
    // The job names no back-off of its own, so the service's 1500 milliseconds apply.
    EXPECT_EQ(job["failures"][0]["retryBackOff"], 1500);
    const auto message = job["failures"][0]["errorMessage"].get<std::string>();
    EXPECT_LE(message.size(), 100U);
    EXPECT_EQ(message.substr(message.size() - kEllipsis.size()), kEllipsis);
}

// Calls StartService directly because startService would require the service to be serving, and
// here the process must end by itself with an error.
TEST_F(JobOutcomeTest, UnusableSettingsStopTheStart) {
    struct Case {
        std::string settings;
        std::string want;
    };
    // The two lengths lie on either side of the range from 16 to 4194304, and the message must
    // repeat the refused value. The 100 used in ServiceWideSettings lies inside it.
    const Case cases[] = {
        {", MaxMessageLength: 5", "Zeebe.MaxMessageLength must be between 16 and 4194304, got 5"},
        {", MaxMessageLength: 5000000",
         "Zeebe.MaxMessageLength must be between 16 and 4194304, got 5000000"},
        {", RetryBackOff: -1", "Zeebe.RetryBackOff must not be negative, got -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        auto p = StartService(dir_, config(c.settings));
        auto status = p->Wait();
        // An empty status means that the process did not end in time; it must be ruled out before
        // *status is read.
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        // The two streams are joined because the test does not settle which of them carries the
        // message.
        EXPECT_THAT(p->Stdout() + p->Stderr(), HasSubstr(c.want));
    }
}

}  // namespace
}  // namespace kestrune::testing
