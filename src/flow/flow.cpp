/*
 * A job is taken from its raw headers and variables to one outcome at the gateway, without a
 * thread waiting for the gateway's answer. FlowAsync queues the decoding on the CPU pool, moves to
 * the lookup pool when the configuration needs platform data, fills in the templates and calls the
 * handler, whose reply OutcomeOf turns into a complete, error or fail command. JobEnd is shared by
 * these steps and lets one outcome through; if its last holder lets go without one, its destructor
 * fails the job or hands it back. Slot returns the job's place to the worker afterwards.
 */
#include "flow/flow.h"

#include <string_view>
#include <utility>

#include "flow/path_query.h"
#include "flow/variable.h"
#include "metrics/service.h"
#include "trace/trace.h"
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

constexpr std::string_view kMsgAbandoned = "job abandoned: ";
constexpr std::string_view kMsgHandedBack = "流程 [{}] handed back: {}";
constexpr std::string_view kMsgRefused = "work pool full or closed";
constexpr std::string_view kMsgEndError = "流程 [{}] job end error: {}";

constexpr std::string_view kConfigHeader = "config";
constexpr std::string_view kProjectPath = "#project";
constexpr std::string_view kMarker = "#$";
constexpr std::string_view kTimeMarker = "#$time";

bool debugEnabled() {
    return logger::IsLevelEnabled(logger::Level::kDebug);
}

// What decoding gives: the parsed, not yet filled-in configuration and the variables document
// the templates read.
struct Decoded {
    std::string project_id;
    util::json::Value config;
    util::json::Value variables;
    // The variables as JSON text, kept beside the parsed form because Get reads text while the
    // completion is built from variables.
    std::string document;
};

// The first check to fail decides the error: headers, the config header, variables, project id,
// and last the JSON inside config. A job with neither a project id nor a valid configuration
// therefore reports the missing project.
Result<Decoded> decodeJob(const logger::Context& ctx, const zeebe::Job& job) {
    const std::string& process_id = job.bpmnprocessid();

    std::map<std::string, std::string> headers;
    if (auto decoded = util::json::Unmarshal(job.customheaders(), headers); !decoded) {
        return Fail(WithReason(Wrap(kMsgBadHeaders, ",", decoded.error()).value(),
                               metrics::FailReason::kHeader));
    }
    auto config_header = headers.find(std::string(kConfigHeader));
    if (config_header == headers.end()) {
        return Fail(WithReason(Error(std::string(kMsgNoConfig)), metrics::FailReason::kHeader));
    }
    // Copying, redacting and printing the headers is work that only a debug log needs.
    if (debugEnabled()) {
        util::json::Value shown(headers);
        logger::WithContext(ctx).Debugf(kMsgHeaders, process_id,
                                        util::PlainText(util::RedactJson(shown)));
    }

    Object variables;
    if (auto decoded = util::json::Unmarshal(job.variables(), variables); !decoded) {
        return Fail(WithReason(Wrap(kMsgBadVariables, ",", decoded.error()).value(),
                               metrics::FailReason::kVariables));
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
        return Fail(WithReason(Error(std::string(kMsgNoProject)), metrics::FailReason::kProject));
    }

    auto config = util::json::Parse(config_header->second);
    if (!config) {
        return Fail(WithReason(Wrap(kMsgBadConfig, ",", config.error()).value(),
                               metrics::FailReason::kConfig));
    }
    // Braced initializers run left to right, so the project id is read out before document is
    // moved from.
    return Decoded{project.Text(), std::move(*config), std::move(variables_value),
                   std::move(*document)};
}

Result<util::json::Value> fillTemplates(const logger::Context& ctx,
                                        api::Client& api_client,
                                        const std::string& document,
                                        util::json::Value config) {
    auto converted = ConvertVariable(ctx, api_client, document, std::move(config));
    if (!converted) {
        // The reason is taken from the inner error, so the metrics still show what failed beneath
        // the general message.
        return Fail(WithReason(Wrap(kMsgConvertFailed, ",", converted.error()).value(),
                               ReasonOf(converted.error())));
    }
    if (debugEnabled()) {
        logger::WithContext(ctx).Debugf(kMsgConverted,
                                        util::PlainText(util::RedactJson(*converted)));
    }
    return converted;
}

// Looks for a "#$" that is neither escaped by a preceding '@' nor the start of "#$time". In "@#$a
// #$time #$node.id" the first two are passed over and the third gives true.
bool hasLookup(std::string_view text) {
    for (std::size_t at = text.find(kMarker); at != std::string_view::npos;
         at = text.find(kMarker, at + 1)) {
        const bool escaped = at > 0 && text[at - 1] == '@';
        const bool clock = text.substr(at, kTimeMarker.size()) == kTimeMarker;
        if (!escaped && !clock) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Decides which pool runs the templates. It walks nested objects and arrays and stops at the first
// string that needs platform data; object keys are not examined, and numbers, booleans and null
// give false.
bool NeedsLookup(const util::json::Value& config) {
    if (config.is_string()) {
        return hasLookup(config.get_ref<const std::string&>());
    }
    if (config.is_object() || config.is_array()) {
        for (const auto& member : config) {
            if (NeedsLookup(member)) {
                return true;
            }
        }
    }
    return false;
}

// Runs decoding and template filling one after the other on the calling thread; FlowAsync performs
// the same two steps spread over its pools.
Result<PreparedJob> prepareJob(const logger::Context& ctx,
                               const zeebe::Job& job,
                               api::Client& api_client) {
    auto decoded = decodeJob(ctx, job);
    if (!decoded) {
        return Fail(decoded.error());
    }
    auto converted = fillTemplates(ctx, api_client, decoded->document, std::move(decoded->config));
    if (!converted) {
        return Fail(converted.error());
    }
    return PreparedJob{std::move(decoded->project_id), std::move(*converted),
                       std::move(decoded->variables)};
}

// With variables {"a":1}, element id t1 and result {"x":2}, result_only gives {"t1":{"x":2}} and
// the full form {"a":1,"t1":{"x":2}}. An empty result adds no entry in either form. The full form
// writes into prepared.variables, replacing an entry already stored under that id.
Result<std::string> completionOf(const zeebe::Job& job,
                                 PreparedJob& prepared,
                                 Result<Object> result,
                                 bool result_only) {
    if (!result) {
        return Fail(WithReason(Wrap(kMsgHandlerFailed, ",", result.error()).value(),
                               ReasonOf(result.error())));
    }
    if (result_only) {
        // Only what this task produced: variables other branches changed meanwhile stay theirs.
        Object only;
        if (!result->empty()) {
            only[job.elementid()] = util::json::Value(std::move(*result));
        }
        auto completion = util::json::Marshal(util::json::Value(std::move(only)));
        if (!completion) {
            return Fail(WithReason(Wrap(kMsgBuildFailed, ",", completion.error()).value(),
                                   metrics::FailReason::kComplete));
        }
        return completion;
    }
    if (!result->empty()) {
        prepared.variables[job.elementid()] = util::json::Value(std::move(*result));
    }
    auto completion = util::json::Marshal(prepared.variables);
    if (!completion) {
        return Fail(WithReason(Wrap(kMsgBuildFailed, ",", completion.error()).value(),
                               metrics::FailReason::kComplete));
    }
    return completion;
}

// retries is left unset, which makes failAsync use the call without a retries count; a fail plan
// fills it in afterwards.
Outcome FailureOf(const Error& error,
                  std::chrono::milliseconds retry_back_off,
                  const OutcomeSettings& settings) {
    Outcome outcome;
    outcome.kind = Outcome::Kind::kFail;
    outcome.message = util::BoundedText(error.Text(), settings.max_message_length);
    outcome.retry_back_off = retry_back_off;
    outcome.reason = ReasonOf(error);
    return outcome;
}

// Three cases, in this order: a thrown business error counts only beside a successful result, a
// failed result with a fail plan follows the plan, and the rest goes through completionOf, which
// also turns a failed result without a plan into a failure.
Outcome OutcomeOf(const zeebe::Job& job,
                  PreparedJob& prepared,
                  Reply reply,
                  const OutcomeSettings& settings) {
    const auto back_off = reply.retry_back_off.value_or(settings.retry_back_off);
    if (reply.thrown && reply.result) {
        // Stays empty when the error carries no variables.
        std::string variables;
        if (!reply.thrown->variables.is_null()) {
            // Under the task's element id, as a completion stores its result.
            Object scoped;
            scoped[job.elementid()] = std::move(reply.thrown->variables);
            auto written = util::json::Marshal(util::json::Value(std::move(scoped)));
            if (!written) {
                return FailureOf(WithReason(Wrap(kMsgBuildFailed, ",", written.error()).value(),
                                            metrics::FailReason::kComplete),
                                 back_off, settings);
            }
            variables = std::move(*written);
        }
        Outcome outcome;
        outcome.kind = Outcome::Kind::kError;
        outcome.error_code = std::move(reply.thrown->code);
        outcome.message = util::BoundedText(reply.thrown->message, settings.max_message_length);
        outcome.variables = std::move(variables);
        // Kept for a thrown error, as for a completion below, although neither command sends it:
        // refused reads it when the gateway turns the command down and the job has to fail
        // instead.
        outcome.retry_back_off = back_off;
        return outcome;
    }
    if (!reply.result && reply.fail_plan) {
        auto outcome =
            FailureOf(WithReason(Wrap(kMsgHandlerFailed, ",", reply.result.error()).value(),
                                 ReasonOf(reply.result.error())),
                      back_off, settings);
        // The plan sees the retries the job arrived with and sets both the count and the delay,
        // overriding the back-off chosen above.
        const FailPlan plan = reply.fail_plan(job.retries());
        outcome.retries = plan.retries;
        outcome.retry_back_off = plan.back_off;
        return outcome;
    }
    // reply.result is moved from here, so nothing after this call may read it.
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

namespace {

// The failure metric's reason for a job abandoned in a step.
metrics::FailReason abandonedIn(Step step) {
    switch (step) {
        case Step::kDecode:
            return metrics::FailReason::kHeader;
        case Step::kScript:
            return metrics::FailReason::kScript;
        case Step::kCallStart:
            return metrics::FailReason::kRequest;
        case Step::kAnswer:
            return metrics::FailReason::kAnswer;
        case Step::kCompletion:
            return metrics::FailReason::kComplete;
        // Lookups happen while the templates are filled in, so both steps count as template
        // failures.
        case Step::kTemplates:
        case Step::kLookup:
            break;
    }
    return metrics::FailReason::kTemplate;
}

// The outcome that replaces one whose command the gateway refused.
Outcome refused(const Outcome& outcome, const Error& error, const OutcomeSettings& settings) {
    return FailureOf(
        WithReason(Wrap(kMsgSendFailed, ",", error).value(), metrics::FailReason::kComplete),
        outcome.retry_back_off, settings);
}

std::string_view outcomeName(Outcome::Kind kind) {
    switch (kind) {
        case Outcome::Kind::kComplete:
            return "complete";
        case Outcome::Kind::kError:
            return "error";
        case Outcome::Kind::kFail:
            break;
    }
    return "fail";
}

// The gRPC status name in a gateway error ("rpc error: code = Unavailable desc = ..."); Unknown
// for an error that names none.
std::string grpcStatusOf(std::string_view text) {
    constexpr std::string_view kCode = "code = ";
    const auto at = text.find(kCode);
    if (at == std::string_view::npos) {
        return "Unknown";
    }
    const auto rest = text.substr(at + kCode.size());
    // With no space after the name, find gives npos and the rest of the text is taken.
    return std::string(rest.substr(0, rest.find(' ')));
}

// The gateway command's span below the job's; null when the job is not traced. The job's span
// takes the outcome the command sends.
trace::SpanPtr commandSpan(const logger::Context& ctx,
                           std::string_view method,
                           const Outcome& outcome) {
    auto* job = trace::SpanOf(ctx);
    if (job == nullptr) {
        return nullptr;
    }
    job->SetAttribute("outcome", std::string(outcomeName(outcome.kind)));
    // A refused completion passes here twice: first as OK, then with the fail outcome that
    // replaces it, which sets the outcome attribute again and marks the error.
    if (outcome.kind == Outcome::Kind::kComplete) {
        job->SetOk();
    } else {
        job->SetError(outcome.message);
    }
    auto span = job->Child(std::string(method), trace::Kind::kClient);
    span->SetAttribute("rpc.system", std::string("grpc"));
    span->SetAttribute("rpc.method", std::string(method));
    return span;
}

// Ends the command's span with the gateway's answer; the job ends with its last command.
void endCommand(const logger::Context& ctx,
                const trace::SpanPtr& span,
                const Result<void>& sent,
                bool last) {
    if (!span) {
        return;
    }
    span->SetAttribute("rpc.grpc.status",
                       sent ? std::string("OK") : grpcStatusOf(sent.error().Text()));
    if (!sent) {
        span->SetError(sent.error().Text());
    }
    span->End();
    // After a refused completion the job's span stays open, because a FailJob command still
    // follows and its span belongs below it.
    if (last) {
        if (auto* job = trace::SpanOf(ctx)) {
            job->End();
        }
    }
}

// Called before FailJob is sent, so the failure is counted even if the gateway refuses that
// command too; logDone, in contrast, runs only after the gateway accepted.
void logFailure(const logger::Context& ctx,
                const zeebe::Job& job,
                const Outcome& outcome,
                const metrics::Timer& timer) {
    metrics::JobFailed(outcome.reason, timer.Seconds());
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

// A job's place among the worker's Concurrency: given back once, when the gateway answered the
// job's last command, or when that answer can no longer come (its callback was dropped).
class Slot {
public:
    explicit Slot(std::function<void()> finished) : finished_(std::move(finished)) {}
    ~Slot() { Release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    void Release() noexcept {
        // The destructor comes here too after an explicit Release; exchange makes that second call
        // do nothing, so the worker never gets one place back twice.
        if (released_.exchange(true) || !finished_) {
            return;
        }
        try {
            finished_();
        } catch (...) {
            // The worker's own book-keeping; nothing more can be done for this job here.
        }
    }

private:
    std::function<void()> finished_;
    std::atomic<bool> released_{false};
};

// What one job's commands share while they are on their way to the gateway.
struct Sending {
    logger::Context ctx;
    // Shared ownership keeps the client and the job alive until the last callback is gone, which
    // may be after JobEnd was destroyed.
    std::shared_ptr<zeebe::JobClient> client;
    std::shared_ptr<const zeebe::Job> job;
    OutcomeSettings settings;
    metrics::Timer timer;
    std::shared_ptr<Slot> slot;
};

// Fails the job without waiting; the slot goes back once the gateway answered.
void failAsync(const std::shared_ptr<const Sending>& sending, const Outcome& outcome) {
    logFailure(sending->ctx, *sending->job, outcome, sending->timer);
    auto span = commandSpan(sending->ctx, "FailJob", outcome);
    // Captures sending and the span but not outcome, which is a reference that may be gone when
    // the answer comes.
    zeebe::SentFunc on_failed = [sending, span](Result<void> failed) {
        // last is true whatever the answer: a refused FailJob is logged, not sent again.
        endCommand(sending->ctx, span, failed, true);
        if (!failed) {
            logger::WithContext(sending->ctx)
                .Errorf(kMsgFailJobFailed, sending->job->bpmnprocessid(), failed.error().Text());
        }
        sending->slot->Release();
    };
    if (outcome.retries) {
        zeebe::FailJobAsync(*sending->client, *sending->job, *outcome.retries, outcome.message,
                            outcome.retry_back_off, std::move(on_failed));
        return;
    }
    zeebe::FailJobAsync(*sending->client, *sending->job, outcome.message, outcome.retry_back_off,
                        std::move(on_failed));
}

// Sends the outcome without waiting; a refused completion or error fails the job instead.
void sendAsync(const std::shared_ptr<const Sending>& sending, Outcome outcome) {
    if (outcome.kind == Outcome::Kind::kFail) {
        failAsync(sending, outcome);
        return;
    }
    // The callback needs the outcome after this function has returned, to log it or to build the
    // failure from it, so it is moved into shared storage.
    auto kept = std::make_shared<const Outcome>(std::move(outcome));
    auto span = commandSpan(
        sending->ctx, kept->kind == Outcome::Kind::kComplete ? "CompleteJob" : "ThrowError", *kept);
    zeebe::SentFunc on_sent = [sending, kept, span](Result<void> sent) {
        endCommand(sending->ctx, span, sent, sent.has_value());
        if (!sent) {
            // The slot stays taken here and is released by FailJob's callback. failAsync never
            // leads back to sendAsync, so a refusal is followed by one further command at most.
            failAsync(sending, refused(*kept, sent.error(), sending->settings));
            return;
        }
        logDone(sending->ctx, *sending->job, *kept, sending->timer);
        sending->slot->Release();
    };
    if (kept->kind == Outcome::Kind::kComplete) {
        sending->client->CompleteJobAsync(sending->job->key(), kept->variables, std::move(on_sent));
    } else {
        sending->client->ThrowErrorAsync(sending->job->key(), kept->error_code, kept->message,
                                         kept->variables, std::move(on_sent));
    }
}

// Gives the job back untouched (retries as they are, no back-off), for another worker to take
// at once; the service is stopping.
void handBack(const std::shared_ptr<const Sending>& sending, const Outcome& outcome) {
    // The job is not counted as failed in the metrics, since logFailure is not called; the log
    // gets a warning instead.
    logger::WithContext(sending->ctx)
        .Warnf(kMsgHandedBack, sending->job->bpmnprocessid(), outcome.message);
    auto span = commandSpan(sending->ctx, "FailJob", outcome);
    sending->client->FailJobAsync(sending->job->key(), sending->job->retries(), outcome.message,
                                  std::chrono::milliseconds(0), [sending, span](Result<void> sent) {
                                      endCommand(sending->ctx, span, sent, true);
                                      sending->slot->Release();
                                  });
}

}  // namespace

// Nothing is sent yet; finished_ is held here until send moves it into a Slot.
JobEnd::JobEnd(logger::Context ctx,
               std::shared_ptr<zeebe::JobClient> client,
               std::shared_ptr<const zeebe::Job> job,
               OutcomeSettings settings,
               std::function<void()> finished,
               std::shared_ptr<const std::atomic<bool>> stopping)
    : ctx_(std::move(ctx)),
      client_(std::move(client)),
      job_(std::move(job)),
      settings_(std::move(settings)),
      finished_(std::move(finished)),
      stopping_(std::move(stopping)) {}

// Finds no outcome sent when the last holder let go early, for instance when WorkPool::Close
// discarded the queued task that held it. The name of the step then goes into the failure's
// message; after a Send this does nothing.
JobEnd::~JobEnd() {
    try {
        Abandon(StepName(step_.load()));
    } catch (...) {
        // Out of memory for the failure's text: at least the slot comes back.
        if (!sent_.exchange(true)) {
            // Reached only if Abandon threw before send claimed the outcome; finished_ has not
            // been moved from then.
            Slot(std::move(finished_)).Release();
        }
    }
}

// Records the step so that a later Abandon can say where the job stopped, then tells the step
// hook.
void JobEnd::At(Step step) {
    step_.store(step);
    CallStepHook(step);
}

void JobEnd::Send(Outcome outcome) {
    // An early exit that keeps a late reply from moving the step; the exchange in send is what
    // decides between two callers at the same time.
    if (sent_.load()) {
        return;
    }
    At(Step::kCompletion);
    send(std::move(outcome), false);
}

void JobEnd::Abandon(std::string_view why) {
    if (sent_.load()) {
        return;
    }
    Outcome outcome = FailureOf(Error(std::string(kMsgAbandoned) + std::string(why)),
                                settings_.retry_back_off, settings_);
    // The step says more about an abandoned job than the plain error made above, so its reason
    // replaces the one from FailureOf: a job dropped in kScript counts as a script failure.
    outcome.reason = abandonedIn(step_.load());
    // Only a set stopping flag leads to a hand-back; without a flag object the job fails in the
    // normal way.
    send(std::move(outcome), stopping_ && stopping_->load());
}

void JobEnd::send(Outcome outcome, bool hand_back) noexcept {
    // The first caller to flip sent_ goes on and any other returns, so finished_ is moved from
    // once.
    if (sent_.exchange(true)) {
        return;
    }
    // Held by this function and, through sending, by the callbacks. If sending throws or the
    // client drops the callback, the last reference goes and the slot's destructor gives the place
    // back.
    auto slot = std::make_shared<Slot>(std::move(finished_));
    try {
        auto sending =
            std::make_shared<const Sending>(Sending{ctx_, client_, job_, settings_, timer_, slot});
        if (hand_back) {
            handBack(sending, outcome);
        } else {
            sendAsync(sending, std::move(outcome));
        }
    } catch (const std::exception& e) {
        // The command may not have gone out: the job waits for its lock, its slot comes back.
        logger::WithContext(ctx_).Errorf(kMsgEndError, job_->bpmnprocessid(), e.what());
    } catch (...) {
        logger::WithContext(ctx_).Errorf(kMsgEndError, job_->bpmnprocessid(), "unknown");
    }
}

namespace {

// Runs task on pool; a refusal (full or closed) ends the job.
void post(const std::shared_ptr<exec::WorkPool>& pool,
          const std::shared_ptr<JobEnd>& end,
          exec::WorkPool::Task task) {
    // A null pool ends the job just as a full one does. If the stopping flag is set by then,
    // Abandon hands the job back instead of failing it.
    if (!pool || !pool->Post(std::move(task))) {
        end->Abandon(kMsgRefused);
    }
}

// The steps after decoding, on whichever pool the templates need.
void templatesStep(const std::shared_ptr<JobEnd>& end,
                   api::Client& api_client,
                   const std::shared_ptr<Decoded>& decoded,
                   const AsyncHandler& handler) {
    end->At(Step::kTemplates);
    // Scripts and lookups deep in the templates report their steps to this job.
    const StepFunc at = [end](Step step) { end->At(step); };
    Result<util::json::Value> converted;
    trace::SpanPtr span;
    if (auto* job = trace::SpanOf(end->Context())) {
        span = job->Child("templates");
    }
    {
        // scope holds the address of at, so at is declared first and outlives it. Both scopes end
        // before the span is closed and the handler runs.
        StepScope scope(&at);
        // Scripts and lookups record their spans below the templates'.
        trace::CurrentScope traced(span.get());
        converted = fillTemplates(end->Context(), api_client, decoded->document,
                                  std::move(decoded->config));
    }
    if (span) {
        if (!converted) {
            span->SetError(converted.error().Text());
        }
        span->End();
    }
    if (!converted) {
        end->Send(FailureOf(converted.error(), end->Settings().retry_back_off, end->Settings()));
        return;
    }
    // Shared with the reply callback, which keeps project_id and config alive while the handler
    // may still be using them, and needs the variables to build the completion.
    auto prepared = std::make_shared<PreparedJob>(PreparedJob{
        std::move(decoded->project_id), std::move(*converted), std::move(decoded->variables)});
    // The handler may reply after this function has returned. If it drops both at and the callback
    // without a reply, the last reference to end goes and its destructor abandons the job.
    handler(prepared->project_id, prepared->config, at, [end, prepared](Reply reply) {
        end->Send(OutcomeOf(end->Job(), *prepared, std::move(reply), end->Settings()));
    });
}

}  // namespace

namespace {

// The trace a job continues: a W3C "traceparent" text among its variables (and its
// "tracestate"). The variables are parsed only when they name one.
std::optional<trace::SpanContext> upstreamOf(const zeebe::Job& job) {
    const std::string& text = job.variables();
    // The search needs no parse but may also hit a nested name; only a string at the top level is
    // accepted below.
    if (text.find("\"traceparent\"") == std::string::npos) {
        return std::nullopt;
    }
    auto parsed = util::json::Parse(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    auto found = parsed->find("traceparent");
    if (found == parsed->end() || !found->is_string()) {
        return std::nullopt;
    }
    auto upstream = trace::ParseTraceparent(found->get_ref<const std::string&>());
    auto state = parsed->find("tracestate");
    // tracestate is read only beside a traceparent that parsed; alone it is ignored.
    if (upstream && state != parsed->end() && state->is_string()) {
        upstream->tracestate = trace::BoundedTraceState(state->get_ref<const std::string&>());
    }
    return upstream;
}

trace::SpanPtr startJobSpan(const trace::Tracer& tracer, const zeebe::Job& job) {
    auto span = tracer.Start("job " + job.type(), upstreamOf(job), trace::Kind::kConsumer);
    if (!span) {
        return nullptr;
    }
    span->SetAttribute("job.key", int64_t{job.key()});
    span->SetAttribute("job.type", job.type());
    span->SetAttribute("job.retries", int64_t{job.retries()});
    span->SetAttribute("process.instance.key", int64_t{job.processinstancekey()});
    span->SetAttribute("bpmn.process.id", job.bpmnprocessid());
    span->SetAttribute("bpmn.element.id", job.elementid());
    return span;
}

}  // namespace

logger::Context JobLogContext(const logger::Context& ctx, const zeebe::Job& job) {
    auto log = logger::NewFieldsContext(ctx, zeebe::JobLogFields(job));
    const auto* tracer = trace::GetTracer();
    // Without the second test, a context that already carries the job's span would get another one
    // when FlowAsync calls this function on it.
    if (tracer == nullptr || trace::SpanOf(ctx) != nullptr) {
        return log;
    }
    return trace::WithSpan(log, startJobSpan(*tracer, job));
}

// Returns once decoding is queued; a refusal by the CPU pool abandons the job at once. finished
// runs when the job's slot is released, on whatever thread that happens.
void FlowAsync(const logger::Context& ctx,
               const std::shared_ptr<zeebe::JobClient>& client,
               const std::shared_ptr<const zeebe::Job>& job,
               std::shared_ptr<api::Client> api_client,
               const JobRunners& runners,
               AsyncHandler handler,
               std::function<void()> finished,
               const OutcomeSettings& settings,
               std::shared_ptr<const std::atomic<bool>> stopping) {
    // end is created before the first post, so that even a refusal there finds an owner for the
    // outcome and the slot.
    auto end = std::make_shared<JobEnd>(JobLogContext(ctx, *job), client, job, settings,
                                        std::move(finished), std::move(stopping));
    post(runners.cpu, end,
         [end, api_client = std::move(api_client), runners, handler = std::move(handler)] {
             end->At(Step::kDecode);
             auto decoded = decodeJob(end->Context(), end->Job());
             if (!decoded) {
                 end->Send(
                     FailureOf(decoded.error(), end->Settings().retry_back_off, end->Settings()));
                 return;
             }
             // A WorkPool::Task is a std::function and must be copyable; the shared pointer lets
             // the next task hold the decoded data without copying it.
             auto kept = std::make_shared<Decoded>(std::move(*decoded));
             // Without a lookup pool the templates run on this CPU thread even when they need
             // platform data.
             if (runners.lookups && NeedsLookup(kept->config)) {
                 // The platform or Redis may keep it waiting: not on a CPU thread.
                 post(runners.lookups, end, [end, api_client, kept, handler] {
                     templatesStep(end, *api_client, kept, handler);
                 });
                 return;
             }
             templatesStep(end, *api_client, kept, handler);
         });
}

}  // namespace kestrune::flow
