/*
 * Tests the service's own metrics: the label texts, the bounds on label values, and the full
 * exposition, which is also handed to promtool as an outside judge. The free recording functions
 * write to the process-wide default registry, and the exposition test expects absolute counts
 * there. Another test in this process that records the same events first would therefore break it.
 * The route test avoids this by using a registry of its own.
 */
#include "metrics/service.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace kestrune::metrics {
namespace {

using ::testing::HasSubstr;

// Runs `promtool check metrics` over text; its exit status and output.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
    testing::TempDir dir;
    auto input = dir.Write("metrics.txt", text);
    auto output = dir.Path() / "out.txt";
    // The error stream is redirected after the output, so both end up in out.txt.
    const std::string cmd = std::string(KESTRUNE_PROMTOOL) + " check metrics < " + input.string() +
                            " > " + output.string() + " 2>&1";
    int status = std::system(cmd.c_str());
    // system returns a wait status, from which WEXITSTATUS takes the exit code. The output is read
    // into the result before dir is destroyed and removes the file.
    return {WEXITSTATUS(status), testing::ReadFile(output)};
}

// The labels dashboards are written against; the failing step hands its kind over as a value.
TEST(FailReason, LabelsStayAsTheyAre) {
    const std::pair<FailReason, std::string> cases[] = {
        {FailReason::kHeader, "header"},     {FailReason::kVariables, "variables"},
        {FailReason::kProject, "project"},   {FailReason::kConfig, "config"},
        {FailReason::kTemplate, "template"}, {FailReason::kScript, "script"},
        {FailReason::kRequest, "request"},   {FailReason::kStatus, "status"},
        {FailReason::kAnswer, "answer"},     {FailReason::kComplete, "complete"},
    };
    for (const auto& [reason, want] : cases) {
        EXPECT_EQ(FailReasonName(reason), want);
    }
}

TEST(StatusClass, BoundsTheLabel) {
    // Only 200 to 599 get a class of their own. Everything else, including 100, the zero and
    // negative values and 600, shares "error", so the label can take just five values.
    const std::pair<int, std::string> cases[] = {{0, "error"}, {-1, "error"}, {100, "error"},
                                                 {200, "2xx"}, {204, "2xx"},  {302, "3xx"},
                                                 {404, "4xx"}, {599, "5xx"},  {600, "error"}};
    for (const auto& [status, want] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(StatusClass(status), want);
    }
}

TEST(HttpRequests, CountsByRouteOrOther) {
    Registry r;
    auto& family = r.AddCounter("kestrune_http_requests_total", "Requests.", {"route", "code"});
    // Only the routes listed here get their own label. The empty route and an unregistered one
    // both count as "other", so requests for arbitrary paths cannot add new series.
    HttpRequests requests({"/kestrune/test"}, &family);
    requests.Count("/kestrune/test", 200);
    requests.Count("/kestrune/test", 200);
    requests.Count("", 404);
    requests.Count("/not/registered", 404);
    requests.Count("/kestrune/test", 9999);  // bounded: shares the last child
    // Looking the children up by label finds the same counters that Count raised. Status 9999
    // shows up under 599, the last code there is.
    EXPECT_EQ(family.WithLabels({"/kestrune/test", "200"}).Value(), 2U);
    EXPECT_EQ(family.WithLabels({"other", "404"}).Value(), 2U);
    EXPECT_EQ(family.WithLabels({"/kestrune/test", "599"}).Value(), 1U);
}

TEST(ServiceMetrics, ExpositionPassesPromtool) {
    SetBuildInfo("v3.0.5");
    // Three jobs start, one completes and one fails, yet the in-flight figure drops only through
    // JobsLeft: 3 - 2 = 1. Completed and failed jobs both feed the duration histogram, so its
    // count is 2.
    JobsActivated(3);
    JobCompleted(0.2);
    JobFailed(FailReason::kStatus, 1.5);
    JobsLeft(2);
    // The second argument is a gRPC status code: 0 is OK and 14 is Unavailable. 99 is no such code
    // and is reported as Unknown.
    ZeebeRequest(ZeebeMethod::kActivateJobs, 0);
    ZeebeRequest(ZeebeMethod::kFailJob, 14);
    ZeebeRequest(ZeebeMethod::kTopology, 99);
    WebhookRequest(Origin::kJob, 201, 0.01);
    // Status 0 falls into the "error" class, and a duration of exactly 30 s still belongs to the
    // bucket with the bound 30.
    WebhookRequest(Origin::kTest, 0, 30);
    // 300 s is above the 120 s bound, so that bucket must stay at 0.
    ScriptEvaluated(ScriptResult::kTimeout, 300);
    PlatformRequest(404);
    RedisError();
    HttpRequests http({"/kestrune/test"});
    http.Count("/kestrune/test", 200);
    // The rejections are not recorded as events but fetched through this callback, so it has to be
    // set before Expose. The four numbers differ so that a mix-up of the queues would show.
    WatchQueueRejections([] { return QueueRejections{1, 2, 3, 4}; });
    const std::string text = Default().Expose();
    // Clears the callback once the text has been taken.
    WatchQueueRejections({});

    for (const char* line : {
             "kestrune_build_info{version=\"v3.0.5\"} 1\n",
             "kestrune_jobs_activated_total 3\n",
             "kestrune_jobs_completed_total 1\n",
             "kestrune_jobs_failed_total{reason=\"status\"} 1\n",
             "kestrune_jobs_in_flight 1\n",
             "kestrune_job_duration_seconds_count 2\n",
             "kestrune_zeebe_requests_total{method=\"ActivateJobs\",code=\"OK\"} 1\n",
             "kestrune_zeebe_requests_total{method=\"FailJob\",code=\"Unavailable\"} 1\n",
             "kestrune_zeebe_requests_total{method=\"Topology\",code=\"Unknown\"} 1\n",
             "kestrune_webhook_requests_total{origin=\"job\",status_class=\"2xx\"} 1\n",
             "kestrune_webhook_requests_total{origin=\"test\",status_class=\"error\"} 1\n",
             "kestrune_webhook_request_duration_seconds_bucket{origin=\"test\",le=\"30\"} 1\n",
             "kestrune_script_evaluations_total{result=\"timeout\"} 1\n",
             "kestrune_script_duration_seconds_bucket{le=\"120\"} 0\n",
             "kestrune_platform_requests_total{status_class=\"4xx\"} 1\n",
             "kestrune_redis_errors_total 1\n",
             "kestrune_http_requests_total{route=\"/kestrune/test\",code=\"200\"} 1\n",
             "kestrune_queue_rejections_total{queue=\"cpu\"} 1\n",
             "kestrune_queue_rejections_total{queue=\"lookup\"} 2\n",
             "kestrune_queue_rejections_total{queue=\"http\"} 3\n",
             "kestrune_queue_rejections_total{queue=\"gateway\"} 4\n",
             "\nprocess_threads ",
             "\nprocess_open_fds ",
         }) {
        // Lines are looked up one by one because the process figures differ from run to run; for
        // those, only the start of the line is given.
        EXPECT_THAT(text, HasSubstr(line));
    }
    auto [status, output] = promtoolCheck(text);
    EXPECT_EQ(status, 0) << output << text;
    // Silence is required as well as exit status 0, so any remark promtool prints fails the test.
    EXPECT_EQ(output, "");
}

TEST(ServiceMetrics, PromtoolCatchesABrokenExposition) {
    // The check above is only worth something if promtool rejects what it should.
    auto [status, output] = promtoolCheck("# TYPE x counter\nx{a=\"b} 1\n");
    EXPECT_NE(status, 0);
    EXPECT_NE(output, "");
}

}  // namespace
}  // namespace kestrune::metrics
