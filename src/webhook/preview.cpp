#include "webhook/preview.h"

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.h"
#include "flow/flow.h"
#include "trace/trace.h"
#include "util/json.h"
#include "util/plain_text.h"
#include "util/redact.h"
#include "webhook/designer_warnings.h"
#include "webhook/handler.h"
#include "webhook/server.h"

namespace kestrune::webhook {
namespace {

constexpr std::string_view kMsgNoConfig = "missing member config";
constexpr std::string_view kMsgBusy = "服务器繁忙";
constexpr std::string_view kDefaultElementId = "preview";
// The process id the frame's log lines name.
constexpr std::string_view kProcessId = "preview";
constexpr std::string_view kConfigHeader = "config";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD for bytes that are not UTF-8

// The posted body.
struct PreviewRequest {
    util::json::Value Config;     // the description; a string is taken as the header's text
    util::json::Value Variables;  // the job's variables; absent: none
    std::string ElementId;        // empty: kDefaultElementId
    std::optional<bool> Send;     // absent: true
    std::optional<std::map<std::string, std::string>> Headers;  // other custom headers
    bool Warnings = true;  // the answer lists the description's slips; false leaves them out
};

}  // namespace
}  // namespace kestrune::webhook

namespace kestrune::util::json {

template <>
struct Fields<webhook::PreviewRequest> {
    static constexpr std::string_view kName = "PreviewRequest";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("config", r.Config);
        v("variables", r.Variables);
        v("elementId", r.ElementId);
        v("send", r.Send);
        v("headers", r.Headers);
        v("warnings", r.Warnings);
    }
};

}  // namespace kestrune::util::json

namespace kestrune::webhook {
namespace {

using util::json::OrderedValue;
using util::json::Value;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) {
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    return std::round(ms * 1000.0) / 1000.0;
}

// A key no other preview of this process shares, and unlikely to be any other process's or a
// job's: a random 63-bit start, counted up. A target that honours Idempotency-Key then takes
// every preview as a new call.
int64_t nextPreviewKey() {
    static const uint64_t kStart = [] {
        std::random_device source;
        const auto high = static_cast<uint64_t>(source());
        return (high << 32) ^ static_cast<uint64_t>(source());
    }();
    static std::atomic<uint64_t> count{0};
    constexpr uint64_t kMask = (uint64_t{1} << 63) - 1;
    const auto key = static_cast<int64_t>((kStart + count.fetch_add(1)) & kMask);
    // Never 0, which names no job.
    return key != 0 ? key : static_cast<int64_t>((kStart + count.fetch_add(1)) & kMask);
}

// The activated job the posted body stands for.
Result<zeebe::Job> jobOf(const PreviewRequest& req) {
    std::map<std::string, std::string> headers = req.Headers.value_or(decltype(headers){});
    if (req.Config.is_string()) {
        headers[std::string(kConfigHeader)] = req.Config.get<std::string>();
    } else {
        auto text = util::json::Marshal(req.Config);
        if (!text) {
            return Fail(text.error());
        }
        headers[std::string(kConfigHeader)] = std::move(*text);
    }
    auto header_text = util::json::Marshal(headers);
    if (!header_text) {
        return Fail(header_text.error());
    }
    auto variables = util::json::Marshal(req.Variables.is_null() ? Value::object() : req.Variables);
    if (!variables) {
        return Fail(variables.error());
    }
    zeebe::Job job;
    job.set_key(nextPreviewKey());
    job.set_bpmnprocessid(std::string(kProcessId));
    job.set_elementid(req.ElementId.empty() ? std::string(kDefaultElementId) : req.ElementId);
    job.set_customheaders(std::move(*header_text));
    job.set_variables(std::move(*variables));
    job.set_retries(1);
    return job;
}

// Header fields as one object; a repeated name gets its values joined with ", ". Credentials
// are shown as the logs show them.
OrderedValue shownHeaders(const net::http::Headers& headers) {
    OrderedValue out = OrderedValue::object();
    for (const auto& [raw_name, value] : headers) {
        // A peer's header may hold bytes that are not UTF-8; the answer must stay JSON.
        const std::string name = util::ToValidUTF8(raw_name, kReplacement);
        std::string shown = util::IsSecretName(name)
                                ? std::string(util::kRedacted)
                                : util::ToValidUTF8(util::RedactText(value), kReplacement);
        auto found = out.find(name);
        if (found != out.end()) {
            *found = found->get<std::string>() + ", " + shown;
        } else {
            out[name] = std::move(shown);
        }
    }
    return out;
}

OrderedValue shownRequest(const net::http::Request& request) {
    OrderedValue out = OrderedValue::object();
    out["method"] = request.method;
    out["url"] = util::RedactText(request.url);
    out["headers"] = shownHeaders(request.headers);
    out["body"] = util::RedactText(request.body);
    return out;
}

OrderedValue shownResponse(const net::http::Response& response, bool cut) {
    OrderedValue out = OrderedValue::object();
    out["statusCode"] = response.status;
    out["headers"] = shownHeaders(response.headers);
    out["body"] = util::ToValidUTF8(response.body, kReplacement);
    if (cut) {
        out["truncated"] = true;
    }
    return out;
}

// The outcome as the job would send it: what CompleteJob, FailJob or ThrowError would carry.
OrderedValue shownOutcome(const flow::Outcome& outcome) {
    OrderedValue out = OrderedValue::object();
    auto variables = [](const std::string& text) {
        auto parsed = util::json::Parse(text);
        return parsed ? OrderedValue(*parsed) : OrderedValue();
    };
    switch (outcome.kind) {
        case flow::Outcome::Kind::kComplete:
            out["kind"] = "complete";
            out["variables"] = variables(outcome.variables);
            break;
        case flow::Outcome::Kind::kFail:
            out["kind"] = "fail";
            out["message"] = outcome.message;
            break;
        case flow::Outcome::Kind::kError:
            out["kind"] = "error";
            out["errorCode"] = outcome.error_code;
            out["message"] = outcome.message;
            if (!outcome.variables.empty()) {
                out["variables"] = variables(outcome.variables);
            }
            break;
    }
    return out;
}

// Holds one of the max running places, if one is free.
class Place {
public:
    Place(std::atomic<std::size_t>& running, std::size_t max) : running_(running) {
        taken_ = running_.fetch_add(1) < max;
        if (!taken_) {
            running_.fetch_sub(1);
        }
    }
    ~Place() {
        if (taken_) {
            running_.fetch_sub(1);
        }
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    bool Taken() const { return taken_; }

private:
    std::atomic<std::size_t>& running_;
    bool taken_ = false;
};

// What a preview keeps while its call runs.
struct Pending {
    OrderedValue out;
    OrderedValue timings;
    zeebe::Job job;
    flow::PreparedJob prepared;
    Clock::time_point started;
    std::shared_ptr<std::atomic<std::size_t>> running;  // outlives place
    std::shared_ptr<Place> place;                       // held until the answer is given
    std::shared_ptr<CallRecord> record;
    bool warnings = false;  // out holds "warnings"
    trace::SpanPtr span;    // the preview's; null when not traced
};

// The answer once the call's reply is in: on a CPU thread.
OrderedValue answerOf(Pending& p, flow::Reply reply, const flow::OutcomeSettings& settings) {
    const CallRecord& record = *p.record;
    if (record.request) {
        p.out["request"] = shownRequest(*record.request);
    }
    if (record.response) {
        p.out["response"] = shownResponse(*record.response, record.body_cut);
    }
    // Held back before the call: the outcome is not known.
    if (record.send || !record.request) {
        p.out["outcome"] =
            shownOutcome(flow::OutcomeOf(p.job, p.prepared, std::move(reply), settings));
    }
    if (record.params) {
        p.out["params"] = util::json::Encode(*record.params);
    }
    if (p.warnings && record.missing_params) {
        for (const auto& [name, closest] : *record.missing_params) {
            p.out["warnings"].push_back(MissingParamWarning(name, closest));
        }
    }
    if (record.elapsed) {
        p.timings["request_ms"] = std::round(record.elapsed->count() * 1000.0) / 1000.0;
    }
    p.timings["total_ms"] = millis(Clock::now() - p.started);
    p.out["timings"] = std::move(p.timings);
    return std::move(p.out);
}

// The slips of the description known before the call: members the decoder ignores (in the
// filled-in description, whose members may come from variables, else as posted) and scripts that
// are not run (as posted: their placeholders are gone once filled in).
OrderedValue descriptionWarnings(const Value& posted, const Value* rendered) {
    Value description = posted;
    if (posted.is_string()) {
        auto parsed = util::json::Parse(posted.get_ref<const std::string&>());
        description = parsed ? std::move(*parsed) : Value();
    }
    OrderedValue out = OrderedValue::array();
    for (auto& text : IgnoredMemberWarnings(rendered != nullptr ? *rendered : description)) {
        out.push_back(std::move(text));
    }
    for (auto& text : ScriptWarnings(description)) {
        out.push_back(std::move(text));
    }
    return out;
}

void serve(web::Context& c,
           api::Client& api_client,
           const PreviewOptions& options,
           const std::shared_ptr<std::atomic<std::size_t>>& running) {
    const auto started = Clock::now();
    auto span =
        trace::StartServerSpan("preview", c.GetHeader("traceparent"), c.GetHeader("tracestate"));
    auto parsed = ReadFirstJsonValue(c);
    if (!parsed) {
        AnswerBadParams(c, parsed.error());
        return;
    }
    PreviewRequest req;
    if (auto decoded = util::json::Decode(*parsed, req); !decoded) {
        AnswerBadParams(c, decoded.error());
        return;
    }
    if (req.Config.is_null()) {
        AnswerBadParams(c, Error(std::string(kMsgNoConfig)));
        return;
    }
    auto job = jobOf(req);
    if (!job) {
        AnswerBadParams(c, job.error());
        return;
    }
    auto place = std::make_shared<Place>(*running, options.max_running);
    if (!place->Taken()) {
        c.Header("Retry-After", "1");
        c.JSON(503, errors::ErrorItem{503, std::string(kMsgBusy)});
        return;
    }

    OrderedValue out = OrderedValue::object();
    OrderedValue timings = OrderedValue::object();
    const auto templates_started = Clock::now();
    Result<flow::PreparedJob> prepared;
    {
        // Scripts and lookups of the templates record their spans below the preview's.
        trace::CurrentScope traced(span.get());
        prepared = flow::prepareJob(c.LogContext(), *job, api_client);
    }
    if (span && !prepared) {
        span->SetError(prepared.error().Text());
    }
    timings["templates_ms"] = millis(Clock::now() - templates_started);
    if (req.Warnings) {
        out["warnings"] = descriptionWarnings(req.Config, prepared ? &prepared->config : nullptr);
    }
    if (!prepared) {
        out["outcome"] = shownOutcome(
            flow::FailureOf(prepared.error(), options.outcome.retry_back_off, options.outcome));
        timings["total_ms"] = millis(Clock::now() - started);
        out["timings"] = std::move(timings);
        c.JSON(200, out);
        return;
    }
    out["rendered"] = OrderedValue(util::RedactJson(prepared->config));
    auto pending = std::make_shared<Pending>();
    pending->out = std::move(out);
    pending->timings = std::move(timings);
    pending->job = std::move(*job);
    pending->prepared = std::move(*prepared);
    pending->started = started;
    pending->running = running;
    pending->place = std::move(place);
    pending->record = std::make_shared<CallRecord>();
    pending->record->send = req.Send.value_or(true);
    pending->warnings = req.Warnings;
    pending->span = span;

    // The call runs on the jobs' event loop and the answer is built on their CPU pool: no handler
    // thread waits for the target. A call dropped by a closing loop answers 500.
    const web::Responder responder = c.Defer();
    CallOptions call;
    call.time_limit = options.time_limit;
    call.record = pending->record;
    call.use_profile = true;
    call.log = trace::WithSpan(c.LogContext(), span);
    const auto key = pending->job.key();
    handleWebhookAsync(
        pending->prepared.project_id, pending->prepared.config, key, RouteRunner(),
        [responder, pending, settings = options.outcome](flow::Reply reply) {
            auto answer =
                std::make_shared<OrderedValue>(answerOf(*pending, std::move(reply), settings));
            pending->place.reset();
            if (pending->span) {
                pending->span->End();
            }
            // The host's limit gave no turn within the call's time limit: busy, not failed.
            const int status = pending->record->no_turn ? 503 : 200;
            responder.Answer([answer, status](web::Context& c) { c.JSON(status, *answer); });
        },
        std::move(call));
}

}  // namespace

web::HandlerFunc NewPreviewHandler(std::shared_ptr<api::Client> api_client,
                                   PreviewOptions options) {
    auto running = std::make_shared<std::atomic<std::size_t>>(0);
    return [api_client = std::move(api_client), options, running](web::Context& c) {
        serve(c, *api_client, options, running);
    };
}

}  // namespace kestrune::webhook
