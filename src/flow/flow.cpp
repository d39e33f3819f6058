#include "flow/flow.h"

#include <string_view>
#include <utility>

#include "flow/path_query.h"
#include "flow/variable.h"
#include "metrics/service.h"
#include "util/bounded_text.h"
#include "util/plain_text.h"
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
constexpr std::string_view kMsgThrown = "流程 [{}] 抛出业务错误 {}: {}";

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
                                 Result<Object> result,
                                 bool result_only) {
    if (!result) {
        return Wrap(kMsgHandlerFailed, ",", result.error());
    }
    if (result_only) {
        // Only what this task produced: variables other branches changed meanwhile stay theirs.
        Object only;
        if (!result->empty()) {
            only[job.elementid()] = util::json::Value(std::move(*result));
        }
        auto completion = util::json::Marshal(util::json::Value(std::move(only)));
        if (!completion) {
            return Wrap(kMsgBuildFailed, ",", completion.error());
        }
        return completion;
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

Outcome FailureOf(const Error& error,
                  std::chrono::milliseconds retry_back_off,
                  const OutcomeSettings& settings) {
    Outcome outcome;
    outcome.kind = Outcome::Kind::kFail;
    outcome.message = util::BoundedText(error.Text(), settings.max_message_length);
    outcome.retry_back_off = retry_back_off;
    return outcome;
}

Outcome OutcomeOf(const zeebe::Job& job,
                  PreparedJob& prepared,
                  Reply reply,
                  const OutcomeSettings& settings) {
    const auto back_off = reply.retry_back_off.value_or(settings.retry_back_off);
    if (reply.thrown && reply.result) {
        std::string variables;
        if (!reply.thrown->variables.is_null()) {
            // Under the task's element id, as a completion stores its result.
            Object scoped;
            scoped[job.elementid()] = std::move(reply.thrown->variables);
            auto written = util::json::Marshal(util::json::Value(std::move(scoped)));
            if (!written) {
                return FailureOf(Wrap(kMsgBuildFailed, ",", written.error()).value(), back_off,
                                 settings);
            }
            variables = std::move(*written);
        }
        Outcome outcome;
        outcome.kind = Outcome::Kind::kError;
        outcome.error_code = std::move(reply.thrown->code);
        outcome.message = util::BoundedText(reply.thrown->message, settings.max_message_length);
        outcome.variables = std::move(variables);
        outcome.retry_back_off = back_off;
        return outcome;
    }
    auto completion = completionOf(job, prepared, std::move(reply.result),
                                   reply.result_only.value_or(settings.complete_with_result_only));
    if (!completion) {
        return FailureOf(completion.error(), back_off, settings);
    }
    Outcome outcome;
    outcome.kind = Outcome::Kind::kComplete;
    outcome.variables = std::move(*completion);
    outcome.retry_back_off = back_off;
    return outcome;
}

Outcome flowHandler(const logger::Context& ctx,
                    const zeebe::Job& job,
                    api::Client& api_client,
                    const Handler& handler,
                    const OutcomeSettings& settings) {
    auto prepared = prepareJob(ctx, job, api_client);
    if (!prepared) {
        return FailureOf(prepared.error(), settings.retry_back_off, settings);
    }
    return OutcomeOf(job, *prepared, handler(prepared->project_id, prepared->config), settings);
}

namespace {

// The outcome that replaces one whose command the gateway refused.
Outcome refused(const Outcome& outcome, const Error& error, const OutcomeSettings& settings) {
    return FailureOf(Wrap(kMsgSendFailed, ",", error).value(), outcome.retry_back_off, settings);
}

void logFailure(const logger::Context& ctx,
                const zeebe::Job& job,
                const Outcome& outcome,
                const metrics::Timer& timer) {
    metrics::JobFailed(metrics::FailReasonOf(outcome.message), timer.Seconds());
    logger::WithContext(ctx).Errorf(kMsgJobFailed, job.bpmnprocessid(), outcome.message);
}

void logDone(const logger::Context& ctx,
             const zeebe::Job& job,
             const Outcome& outcome,
             const metrics::Timer& timer) {
    if (outcome.kind == Outcome::Kind::kError) {
        metrics::JobErrored(timer.Seconds());
        logger::WithContext(ctx).Infof(kMsgThrown, job.bpmnprocessid(), outcome.error_code,
                                       outcome.message);
        return;
    }
    metrics::JobCompleted(timer.Seconds());
    logger::WithContext(ctx).Debugf(kMsgDone, job.bpmnprocessid());
}

// Sends a failure; the text goes to the engine verbatim: a "%" in it is not a placeholder.
void failJob(const logger::Context& ctx,
             zeebe::JobClient& client,
             const zeebe::Job& job,
             const Outcome& outcome,
             const metrics::Timer& timer) {
    logFailure(ctx, job, outcome, timer);
    if (auto failed = zeebe::FailJob(ctx, client, job, outcome.message, outcome.retry_back_off);
        !failed) {
        logger::WithContext(ctx).Errorf(kMsgFailJobFailed, job.bpmnprocessid(),
                                        failed.error().Text());
    }
}

}  // namespace

void Flow(const logger::Context& ctx,
          zeebe::JobClient& client,
          const zeebe::Job& job,
          api::Client& api_client,
          const Handler& handler,
          const OutcomeSettings& settings) {
    const metrics::Timer timer;
    const Outcome outcome = flowHandler(ctx, job, api_client, handler, settings);
    Result<void> sent;
    switch (outcome.kind) {
        case Outcome::Kind::kFail:
            failJob(ctx, client, job, outcome, timer);
            return;
        case Outcome::Kind::kComplete:
            sent = client.CompleteJob(job.key(), outcome.variables);
            break;
        case Outcome::Kind::kError:
            sent = client.ThrowError(job.key(), outcome.error_code, outcome.message,
                                     outcome.variables);
            break;
    }
    if (!sent) {
        failJob(ctx, client, job, refused(outcome, sent.error(), settings), timer);
        return;
    }
    logDone(ctx, job, outcome, timer);
}

namespace {

// Fails the job without waiting; finished runs once the gateway answered.
void failAsync(const logger::Context& ctx,
               const std::shared_ptr<zeebe::JobClient>& client,
               const std::shared_ptr<const zeebe::Job>& job,
               const Outcome& outcome,
               const metrics::Timer& timer,
               const std::function<void()>& finished) {
    logFailure(ctx, *job, outcome, timer);
    zeebe::FailJobAsync(*client, *job, outcome.message, outcome.retry_back_off,
                        [ctx, job, finished](Result<void> failed) {
                            if (!failed) {
                                logger::WithContext(ctx).Errorf(
                                    kMsgFailJobFailed, job->bpmnprocessid(), failed.error().Text());
                            }
                            finished();
                        });
}

// Sends the outcome without waiting; finished runs once the gateway answered its last command.
void sendAsync(const logger::Context& ctx,
               const std::shared_ptr<zeebe::JobClient>& client,
               const std::shared_ptr<const zeebe::Job>& job,
               Outcome outcome,
               const metrics::Timer& timer,
               const std::function<void()>& finished,
               const OutcomeSettings& settings) {
    if (outcome.kind == Outcome::Kind::kFail) {
        failAsync(ctx, client, job, outcome, timer, finished);
        return;
    }
    auto kept = std::make_shared<const Outcome>(std::move(outcome));
    zeebe::SentFunc on_sent = [ctx, client, job, kept, timer, finished,
                               settings](Result<void> sent) {
        if (!sent) {
            failAsync(ctx, client, job, refused(*kept, sent.error(), settings), timer, finished);
            return;
        }
        logDone(ctx, *job, *kept, timer);
        finished();
    };
    if (kept->kind == Outcome::Kind::kComplete) {
        client->CompleteJobAsync(job->key(), kept->variables, std::move(on_sent));
    } else {
        client->ThrowErrorAsync(job->key(), kept->error_code, kept->message, kept->variables,
                                std::move(on_sent));
    }
}

}  // namespace

void FlowAsync(const logger::Context& ctx,
               const std::shared_ptr<zeebe::JobClient>& client,
               const std::shared_ptr<const zeebe::Job>& job,
               api::Client& api_client,
               const AsyncHandler& handler,
               const std::function<void()>& finished,
               const OutcomeSettings& settings) {
    const metrics::Timer timer;
    auto prepared = prepareJob(ctx, *job, api_client);
    if (!prepared) {
        sendAsync(ctx, client, job, FailureOf(prepared.error(), settings.retry_back_off, settings),
                  timer, finished, settings);
        return;
    }
    auto kept = std::make_shared<PreparedJob>(std::move(*prepared));
    handler(kept->project_id, kept->config,
            [ctx, client, job, kept, timer, finished, settings](Reply reply) {
                sendAsync(ctx, client, job, OutcomeOf(*job, *kept, std::move(reply), settings),
                          timer, finished, settings);
            });
}

}  // namespace kestrune::flow
