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
    const std::string cmd = std::string(KESTRUNE_PROMTOOL) + " check metrics < " + input.string() +
                            " > " + output.string() + " 2>&1";
    int status = std::system(cmd.c_str());
    return {WEXITSTATUS(status), testing::ReadFile(output)};
}

TEST(FailReason, FollowsTheStepThatFailed) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"获取header错误,unexpected end of JSON input", "header"},
        {"未找到配置字段", "header"},
        {"获取变量错误,invalid character 'x'", "variables"},
        {"未找到项目ID", "project"},
        {"转换配置信息错误,invalid character 'a' looking for beginning of value", "config"},
        {"变量替换错误,替换模版[${a%d}]数据错误,变量值[a%d]不存在或格式不正确", "template"},
        {"变量替换错误,替换模版[{#x(#}]数据错误,脚本执行错误,SyntaxError", "script"},
        {"处理结果错误,格式转换错误:json: cannot unmarshal", "config"},
        {"处理结果错误,发送数据请求错误: Post \"http://x\": EOF", "request"},
        {"处理结果错误,请求不成功:{\"error\": \"x\"}", "status"},
        {"处理结果错误,解析http结果错误: invalid character", "answer"},
        {"创建请求错误,json: unsupported value", "complete"},
        {"发请求错误,rpc error: code = NotFound desc = x", "complete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FailReasonName(FailReasonOf(c.text)), c.want);
    }
}

TEST(StatusClass, BoundsTheLabel) {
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
    HttpRequests requests({"/kestrune/test"}, &family);
    requests.Count("/kestrune/test", 200);
    requests.Count("/kestrune/test", 200);
    requests.Count("", 404);
    requests.Count("/not/registered", 404);
    requests.Count("/kestrune/test", 9999);  // bounded: shares the last child
    EXPECT_EQ(family.WithLabels({"/kestrune/test", "200"}).Value(), 2U);
    EXPECT_EQ(family.WithLabels({"other", "404"}).Value(), 2U);
    EXPECT_EQ(family.WithLabels({"/kestrune/test", "599"}).Value(), 1U);
}

TEST(ServiceMetrics, ExpositionPassesPromtool) {
    SetBuildInfo("v3.0.5");
    JobsActivated(3);
    JobCompleted(0.2);
    JobFailed(FailReason::kStatus, 1.5);
    JobsLeft(2);
    ZeebeRequest(ZeebeMethod::kActivateJobs, 0);
    ZeebeRequest(ZeebeMethod::kFailJob, 14);
    ZeebeRequest(ZeebeMethod::kTopology, 99);
    WebhookRequest(Origin::kJob, 201, 0.01);
    WebhookRequest(Origin::kTest, 0, 30);
    ScriptEvaluated(ScriptResult::kTimeout, 300);
    PlatformRequest(404);
    RedisError();
    HttpRequests http({"/kestrune/test"});
    http.Count("/kestrune/test", 200);
    const std::string text = Default().Expose();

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
             "\nprocess_threads ",
             "\nprocess_open_fds ",
         }) {
        EXPECT_THAT(text, HasSubstr(line));
    }
    auto [status, output] = promtoolCheck(text);
    EXPECT_EQ(status, 0) << output << text;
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
