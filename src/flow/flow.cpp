#include "flow/flow.h"

#include <string_view>
#include <utility>

#include "flow/path_query.h"
#include "flow/variable.h"
#include "metrics/service.h"
#include "util/go_text.h"

namespace kestrune::flow {
namespace {

constexpr std::string_view kMsgBadHeaders = "获取header错误";
constexpr std::string_view kMsgNoConfig = "未找到配置字段";
constexpr std::string_view kMsgHeaders = "流程 [{}] 头数据: {}";
constexpr std::string_view kMsgBadVariables = "获取变量错误";
constexpr std::string_view kMsgVariables = "流程 [{}] 变量数据: {}";
constexpr std::string_view kMsgNoProject = "未找到项目ID";
constexpr std::string_view kMsgBadConfig = "转换配置信息错误";
constexpr std::string_view kMsgConvertFailed = "变量替换错误";
constexpr std::string_view kMsgConverted = "处理后的数据: {}";
constexpr std::string_view kMsgHandlerFailed = "处理结果错误";
constexpr std::string_view kMsgBuildFailed = "创建请求错误";
constexpr std::string_view kMsgSendFailed = "发请求错误";
constexpr std::string_view kMsgJobFailed = "流程 [{}] {}";
constexpr std::string_view kMsgFailJobFailed = "流程 [{}] 失败请求错误,{}";
constexpr std::string_view kMsgDone = "执行任务 [{}] 成功";

constexpr std::string_view kConfigHeader = "config";
constexpr std::string_view kProjectPath = "#project";

bool debugEnabled() {
    return logger::IsLevelEnabled(logger::Level::kDebug);
}

}  // namespace

Result<void> flowHandler(const logger::Context& ctx,
                         zeebe::JobClient& client,
                         const zeebe::Job& job,
                         api::Client& api_client,
                         const Handler& handler) {
    const int64_t key = job.key();
    const std::string& process_id = job.bpmnprocessid();

    std::map<std::string, std::string> headers;
    if (auto decoded = util::json::Unmarshal(job.customheaders(), headers); !decoded) {
        return Wrap(kMsgBadHeaders, ",", decoded.error());
    }
    auto config_header = headers.find(std::string(kConfigHeader));
    if (config_header == headers.end()) {
        return Fail(std::string(kMsgNoConfig));
    }
    if (debugEnabled()) {
        util::json::Value shown(headers);
        logger::WithContext(ctx).Debugf(kMsgHeaders, process_id, util::PlainText(shown));
    }

    Object variables;
    if (auto decoded = util::json::Unmarshal(job.variables(), variables); !decoded) {
        return Wrap(kMsgBadVariables, ",", decoded.error());
    }
    util::json::Value variables_value(std::move(variables));
    if (debugEnabled()) {
        logger::WithContext(ctx).Debugf(kMsgVariables, process_id,
                                        util::PlainText(variables_value));
    }
    auto document = util::json::Marshal(variables_value);
    if (!document) {
        return Fail(document.error());
    }

    Lookup project = Get(*document, kProjectPath);
    if (!project.Exists()) {
        return Fail(std::string(kMsgNoProject));
    }
    const std::string project_id = project.Text();

    auto config = util::json::Parse(config_header->second);
    if (!config) {
        return Wrap(kMsgBadConfig, ",", config.error());
    }
    auto converted = ConvertVariable(ctx, api_client, *document, std::move(*config));
    if (!converted) {
        return Wrap(kMsgConvertFailed, ",", converted.error());
    }
    if (debugEnabled()) {
        logger::WithContext(ctx).Debugf(kMsgConverted, util::PlainText(*converted));
    }

    auto result = handler(project_id, *converted);
    if (!result) {
        return Wrap(kMsgHandlerFailed, ",", result.error());
    }
    if (!result->empty()) {
        variables_value[job.elementid()] = util::json::Value(std::move(*result));
    }

    auto completion = util::json::Marshal(variables_value);
    if (!completion) {
        return Wrap(kMsgBuildFailed, ",", completion.error());
    }
    if (auto sent = client.CompleteJob(key, *completion); !sent) {
        return Wrap(kMsgSendFailed, ",", sent.error());
    }
    return {};
}

void Flow(const logger::Context& ctx,
          zeebe::JobClient& client,
          const zeebe::Job& job,
          api::Client& api_client,
          const Handler& handler) {
    const metrics::Timer timer;
    auto done = flowHandler(ctx, client, job, api_client, handler);
    if (!done) {
        metrics::JobFailed(metrics::FailReasonOf(done.error().Text()), timer.Seconds());
        logger::WithContext(ctx).Errorf(kMsgJobFailed, job.bpmnprocessid(), done.error().Text());
        // The text goes to the engine verbatim: a "%" in it is not a placeholder.
        if (auto failed = zeebe::FailJob(ctx, client, job, done.error().Text()); !failed) {
            logger::WithContext(ctx).Errorf(kMsgFailJobFailed, job.bpmnprocessid(),
                                            failed.error().Text());
        }
        return;
    }
    metrics::JobCompleted(timer.Seconds());
    logger::WithContext(ctx).Debugf(kMsgDone, job.bpmnprocessid());
}

}  // namespace kestrune::flow
