#include "flow/flow.h"

#include <string_view>
#include <utility>

#include "flow/path_query.h"
#include "flow/variable.h"
#include "metrics/service.h"
#include "util/go_text.h"
#include "util/redact.h"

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

Result<PreparedJob> prepareJob(const logger::Context& ctx,
                               const zeebe::Job& job,
                               api::Client& api_client) {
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
        logger::WithContext(ctx).Debugf(kMsgHeaders, process_id,
                                        util::PlainText(util::RedactJson(shown)));
    }

    Object variables;
    if (auto decoded = util::json::Unmarshal(job.variables(), variables); !decoded) {
        return Wrap(kMsgBadVariables, ",", decoded.error());
    }
    util::json::Value variables_value(std::move(variables));
    if (debugEnabled()) {
        logger::WithContext(ctx).Debugf(kMsgVariables, process_id,
                                        util::PlainText(util::RedactJson(variables_value)));
    }
    // The template lookups read numbers from this text; its exponents have at least two digits.
    auto document = util::json::Marshal(variables_value, util::json::ExponentDigits::kAtLeastTwo);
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
        logger::WithContext(ctx).Debugf(kMsgConverted,
                                        util::PlainText(util::RedactJson(*converted)));
    }

    return PreparedJob{project_id, std::move(*converted), std::move(variables_value)};
}

Result<std::string> completionOf(const zeebe::Job& job,
                                 PreparedJob& prepared,
                                 Result<Object> result) {
    if (!result) {
        return Wrap(kMsgHandlerFailed, ",", result.error());
    }
    if (!result->empty()) {
        prepared.variables[job.elementid()] = util::json::Value(std::move(*result));
    }
    auto completion = util::json::Marshal(prepared.variables);
    if (!completion) {
        return Wrap(kMsgBuildFailed, ",", completion.error());
    }
    return completion;
}

Result<void> flowHandler(const logger::Context& ctx,
                         zeebe::JobClient& client,
                         const zeebe::Job& job,
                         api::Client& api_client,
                         const Handler& handler) {
    auto prepared = prepareJob(ctx, job, api_client);
    if (!prepared) {
        return Fail(prepared.error());
    }
    auto completion = completionOf(job, *prepared, handler(prepared->project_id, prepared->config));
    if (!completion) {
        return Fail(completion.error());
    }
    if (auto sent = client.CompleteJob(job.key(), *completion); !sent) {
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

namespace kestrune::flow {
namespace {

// Logs the job's error and fails it without waiting; finished runs once the gateway answered.
void failAsync(const logger::Context& ctx,
               const std::shared_ptr<zeebe::JobClient>& client,
               const std::shared_ptr<const zeebe::Job>& job,
               const Error& error,
               const metrics::Timer& timer,
               const std::function<void()>& finished) {
    metrics::JobFailed(metrics::FailReasonOf(error.Text()), timer.Seconds());
    logger::WithContext(ctx).Errorf(kMsgJobFailed, job->bpmnprocessid(), error.Text());
    zeebe::FailJobAsync(*client, *job, error.Text(), [ctx, job, finished](Result<void> failed) {
        if (!failed) {
            logger::WithContext(ctx).Errorf(kMsgFailJobFailed, job->bpmnprocessid(),
                                            failed.error().Text());
        }
        finished();
    });
}

}  // namespace

void FlowAsync(const logger::Context& ctx,
               const std::shared_ptr<zeebe::JobClient>& client,
               const std::shared_ptr<const zeebe::Job>& job,
               api::Client& api_client,
               const AsyncHandler& handler,
               const std::function<void()>& finished) {
    const metrics::Timer timer;
    auto prepared = prepareJob(ctx, *job, api_client);
    if (!prepared) {
        failAsync(ctx, client, job, prepared.error(), timer, finished);
        return;
    }
    auto kept = std::make_shared<PreparedJob>(std::move(*prepared));
    handler(kept->project_id, kept->config,
            [ctx, client, job, kept, timer, finished](Result<Object> result) {
                auto completion = completionOf(*job, *kept, std::move(result));
                if (!completion) {
                    failAsync(ctx, client, job, completion.error(), timer, finished);
                    return;
                }
                client->CompleteJobAsync(
                    job->key(), std::move(*completion),
                    [ctx, client, job, timer, finished](Result<void> sent) {
                        if (!sent) {
                            auto wrapped = Wrap(kMsgSendFailed, ",", sent.error());
                            failAsync(ctx, client, job, wrapped.value(), timer, finished);
                            return;
                        }
                        metrics::JobCompleted(timer.Seconds());
                        logger::WithContext(ctx).Debugf(kMsgDone, job->bpmnprocessid());
                        finished();
                    });
            });
}

}  // namespace kestrune::flow
