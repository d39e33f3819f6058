#pragma once

// The work of one webhook job once its templates are filled in: the call, the answer's
// flattening and the result table the job passes on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/work_pool.h"
#include "flow/flow.h"
#include "logger/logger.h"
#include "net/http_client.h"
#include "net/http_loop.h"
#include "trace/trace.h"
#include "util/json.h"
#include "util/result.h"
#include "webhook/job_outcome.h"
#include "webhook/param.h"
#include "webhook/profiles.h"
#include "webhook/webhook.h"

namespace kestrune::webhook {

// What one call of handleWebhookAsync sent and got back, for a caller that shows it (the designer
// preview). The values are the real ones: redact before showing them.
struct CallRecord {
    // In: false builds and records the request but does not send it; the reply then fails
    // with kErrNotSent.
    bool send = true;
    // In: bytes of the answer's body kept in response.
    std::size_t body_limit = std::size_t{64} << 10;
    // Out: the request as built (set once the description could be turned into one).
    std::optional<net::http::Request> request;
    // Out: the answer, its body cut to body_limit bytes (set when an answer came).
    std::optional<net::http::Response> response;
    // Out: whether the body was cut.
    bool body_cut = false;
    // Out: the call's duration (set when it was sent).
    std::optional<std::chrono::duration<double, std::milli>> elapsed;
    // Out: the answer's parameters as the test endpoint lists them (set when the answer's body
    // is JSON).
    std::optional<std::vector<ParamTuple>> params;
    // Out: the paramList names the flattened answer lacks, each with the closest name it has
    // (empty when none is close); set when the answer was flattened.
    std::optional<std::vector<std::pair<std::string, std::string>>> missing_params;
    // Out: the host's limit gave the call no turn within its time limit; nothing was sent.
    bool no_turn = false;
};

// handleWebhookAsync's error when record->send is false and the request was built.
inline constexpr std::string_view kErrNotSent = "request not sent";

// The reply from a call's outcome, with handleWebhookAsync's texts; rules is the description's
// checked errorMapping; a record gets the answer's parameters; log is the context its lines
// carry (a job's: flow::JobLogContext).
flow::Reply answerResult(const WebhookConfig& cfg,
                         const std::vector<ErrorRule>& rules,
                         Result<Response> answer,
                         CallRecord* record = nullptr,
                         const logger::Context& log = {});

// Where asynchronous calls run: the event loop sends them, the pool does the CPU work.
struct CallRunner {
    std::shared_ptr<net::http::Loop> loop;
    std::shared_ptr<exec::WorkPool> pool;
};

// The runner the service's routes (test endpoint, preview) share with its jobs; set once at
// start-up, before serving. Without one, the routes start their own on first use (tools, tests).
void SetRouteRunner(CallRunner runner);
CallRunner RouteRunner();

struct CallOptions {
    // Covers connecting, sending and reading the whole answer; tests pass a shorter one.
    std::chrono::milliseconds time_limit = kRequestLimit;
    // With a record the call is counted as a preview's in the metrics, and the record is filled
    // in before done runs.
    std::shared_ptr<CallRecord> record;
    // Marks the steps the call reaches (call start, answer); null: flow::AtStep.
    flow::StepFunc at;
    // Whether the description's profile is applied (jobs and the preview); without it the
    // member is ignored.
    bool use_profile = false;
    // The context of the call's log lines; a job's carries its keys (flow::JobLogContext).
    logger::Context log;
};

// The span of a call made below parent (null: none, nothing is recorded) with the request's
// method, redacted URL and server; with propagation the request gets the span's traceparent
// unless it has one. EndCallSpan sets the answer's status and ends it.
trace::SpanPtr StartCallSpan(trace::Span* parent,
                             const Profile* profile,
                             net::http::Request& request);
void EndCallSpan(const trace::SpanPtr& span, const Result<net::http::Response>& answer);

// The reply for one job: the result table, "statusCode" and one member per declared parameter
// (null when the answer lacks it), or the error, or a BPMN error for a status the errorMapping
// names; with the description's retryBackOff and resultOnly. project_id is not used by the
// call; job_key is sent as Idempotency-Key when the description asks for it. Errors (each with
// its step kind, flow::ReasonOf): "格式转换错误:%s", "发送数据请求错误: %s",
// "解析http结果错误: %s", "请求不成功:%s".
// Nothing waits: the description is decoded and the request built on the calling thread, the
// call runs on runner.loop, and done gets the reply on a thread of runner.pool (or on the
// calling thread when the request cannot be sent). done is dropped if the loop or the pool is
// closed first or refuses the work.
void handleWebhookAsync(const std::string& project_id,
                        const util::json::Value& config,
                        int64_t job_key,
                        const CallRunner& runner,
                        std::function<void(flow::Reply)> done,
                        CallOptions options = {});

}  // namespace kestrune::webhook
