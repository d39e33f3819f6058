// A job's log lines name the job, through the built binary and the development gateway, in both
// log formats: every line written while a job runs carries job_key, process_instance_key,
// bpmn_process_id and element_id, and its message text is the one written without them.
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

using ::testing::UnorderedElementsAreArray;
using json = nlohmann::json;

constexpr const char* kProcess = "log-flow";
constexpr int kWaitMs = 20000;

// One log line as its members: JSON lines as they are, text lines (key=value, values quoted
// when they need it) with every value as text.
using Line = std::map<std::string, std::string>;

// A string is taken raw because dump() would put quotes round it. A number is dumped, so 42
// becomes "42" and compares equal to the same value read from a text line.
std::string memberText(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The false argument makes the parser return a discarded value instead of throwing. That value is
// not an object, so a line that is not JSON gives an empty Line, which linesOf then drops for want
// of a msg.
Line parseJsonLine(const std::string& text) {
    Line line;
    const json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object()) {
        return line;
    }
    for (const auto& [key, value] : parsed.items()) {
        line[key] = memberText(value);
    }
    return line;
}

// Walks the text once with at as the read position. For level=debug msg="a \"b\"" it gives level →
// debug and msg → a "b". Text with no further '=' ends the walk, and the pairs read so far are
// kept.
Line parseTextLine(std::string_view text) {
    Line line;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto eq = text.find('=', at);
        if (eq == std::string_view::npos) {
            break;
        }
        std::string key(text.substr(at, eq - at));
        std::string value;
        at = eq + 1;
        if (at < text.size() && text[at] == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the value; n stands for a newline. A lone backslash at the end of the text has
                // nothing to escape and is kept as it is.
                if (text[at] == '\\' && at + 1 < text.size()) {
                    ++at;
                    value.push_back(text[at] == 'n' ? '\n' : text[at]);
                } else {
                    value.push_back(text[at]);
                }
            }
            // Without a closing quote this leaves at one past the end, which is why the loops test
            // at < text.size() rather than inequality.
            ++at;  // the closing quote
        } else {
            const auto end = text.find(' ', at);
            // With no space left, end is npos, and as a length that takes the rest of the text.
            // Otherwise the length is end - at, and the space itself is skipped below.
            value = std::string(text.substr(at, end == std::string_view::npos ? end : end - at));
            at = end == std::string_view::npos ? text.size() : end;
        }
        // A key that occurs twice in a line keeps its last value.
        line[key] = value;
        while (at < text.size() && text[at] == ' ') {
            ++at;
        }
    }
    return line;
}

std::vector<Line> linesOf(const std::string& out, bool json_lines) {
    std::vector<Line> lines;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        Line line = json_lines ? parseJsonLine(text) : parseTextLine(text);
        // Standard output may hold lines that are no log records. Requiring msg keeps them out and
        // lets the test call at("msg") without a check.
        if (line.count("msg") > 0) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// The messages a job writes at debug level on its way, by the beginning of their text.
bool isJobMessage(std::string_view msg) {
    for (std::string_view start : {"流程 [log-flow]", "处理后的数据", "webhook请求产生数据",
                                   "webhook节点向后传递的数据", "执行任务 [log-flow]"}) {
        // substr clips its length to the message, so a message shorter than the start compares
        // unequal and does not throw.
        if (msg.substr(0, start.size()) == start) {
            return true;
        }
    }
    return false;
}

// The message with the variable parts after its fixed beginning cut off.
std::string shape(const std::string& msg) {
    // A message that matches none of these comes back whole, so "执行任务 [log-flow] 成功" has to match
    // to its last character. For the others, the data that follows the fixed part is ignored.
    for (std::string_view start :
         {"流程 [log-flow] 头数据", "流程 [log-flow] 变量数据", "处理后的数据",
          "webhook请求产生数据", "webhook节点向后传递的数据", "流程 [log-flow] 处理结果错误"}) {
        if (msg.rfind(start, 0) == 0) {
            return std::string(start);
        }
    }
    return msg;
}

class JobLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        ASSERT_TRUE(gateway_.Ready());
        // The body nests b in a so that the parameter name a.b, used by the first job, has a path
        // to follow.
        target_.SetReply("/ok", Answer(200, "application/json", R"({"a":{"b":1}})"));
        target_.SetReply("/bad", Answer(500, "application/json", R"({"why":"down"})"));
    }

    // Members are destroyed in reverse order, Redis last. The service is a local of the test body,
    // so it is gone before any server it talks to.
    RedisServer redis_;
    DevGatewayProcess gateway_{KESTRUNE_DEVGATEWAY_BINARY};
    WebhookTarget target_;
};

TEST_F(JobLogTest, EveryLineOfAJobCarriesItsKeysInBothFormats) {
    for (const std::string format : {"json", "text"}) {
        SCOPED_TRACE(format);
        const bool json_lines = format == "json";
        // Both passes share one gateway, so each format has its own job type, which keeps the jobs
        // of one pass apart from the other's.
        const std::string job_type = "kestrune-log-" + format;
        TempDir dir;
        auto config = WorkerConfig(job_type, gateway_.GrpcAddress(), redis_.Addr());
        config.log = "{Level: 5, Output: stdout, Format: " + format + "}";
        auto service = StartService(dir, config);
        ASSERT_TRUE(Serving(*service));

        const int64_t completed = gateway_.EnqueueWebhookJob(
            job_type, kProcess,
            {{"config",
              json({{"url", target_.URL("/ok")}, {"paramList", {{{"name", "a.b"}}}}}).dump()}},
            {{"#project", "p1"}}, 1);
        // The last argument gives a single try, so the first failure already ends in an incident
        // and the job's lines are written once. The exact lists below depend on that.
        const int64_t failed = gateway_.EnqueueWebhookJob(
            job_type, kProcess,
            {{"config", json({{"url", target_.URL("/bad")}, {"mustSuccess", true}}).dump()}},
            {{"#project", "p1"}}, 1);
        ASSERT_EQ(gateway_.Job(completed, kWaitMs)["state"], "completed");
        ASSERT_EQ(gateway_.Job(failed, kWaitMs)["state"], "incident");
        // The completion's line follows the gateway's answer.
        ASSERT_TRUE(service->WaitForStdout([](const std::string& out) {
            return out.find("执行任务 [log-flow] 成功") != std::string::npos;
        })) << service->Stdout();

        // Lines of the two jobs may interleave in the output, so they are sorted by job_key before
        // they are compared.
        std::map<std::string, std::vector<std::string>> by_job;
        for (const auto& line : linesOf(service->Stdout(), json_lines)) {
            const std::string& msg = line.at("msg");
            if (!isJobMessage(msg)) {
                continue;
            }
            SCOPED_TRACE(msg);
            ASSERT_EQ(line.count("job_key"), 1U);
            // Both formats deliver the key as text, so it is turned back into a number to be
            // compared with the keys the gateway gave out.
            const int64_t key = std::stoll(line.at("job_key"));
            ASSERT_TRUE(key == completed || key == failed) << key;
            EXPECT_EQ(line.at("process_instance_key"),
                      std::to_string(gateway_.Job(key)["processInstanceKey"].get<int64_t>()));
            EXPECT_EQ(line.at("bpmn_process_id"), kProcess);
            EXPECT_EQ(line.at("element_id"), "step1");
            by_job[line.at("job_key")].push_back(shape(msg));
        }
        // The order is left open, but the match is exact otherwise: a line that is missing,
        // repeated or extra fails the test.
        EXPECT_THAT(
            by_job[std::to_string(completed)],
            UnorderedElementsAreArray<std::string>(
                {"流程 [log-flow] 头数据", "流程 [log-flow] 变量数据", "处理后的数据",
                 "webhook请求产生数据", "webhook节点向后传递的数据", "执行任务 [log-flow] 成功"}));
        // The answer with status 500 and mustSuccess ends this job early, so the two webhook data
        // messages and the success line must be absent here.
        EXPECT_THAT(by_job[std::to_string(failed)],
                    UnorderedElementsAreArray<std::string>(
                        {"流程 [log-flow] 头数据", "流程 [log-flow] 变量数据", "处理后的数据",
                         "流程 [log-flow] 处理结果错误"}));

        // The numbers stay numbers in JSON lines.
        if (json_lines) {
            // memberText has already turned numbers into text, so the type can be seen only in the
            // raw output. A key written as a string would have a quote right after the colon and
            // would not be found.
            const auto out = service->Stdout();
            EXPECT_NE(out.find("\"job_key\":" + std::to_string(completed)), std::string::npos);
        }
        // The service ends inside the pass, before its TempDir is removed and before the next
        // format starts another one.
        service->Signal(SIGTERM);
        EXPECT_TRUE(service->Wait().has_value());
    }
}

}  // namespace
}  // namespace kestrune::testing
