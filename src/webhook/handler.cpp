#include "webhook/handler.h"

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "logger/logger.h"
#include "metrics/service.h"
#include "trace/trace.h"
#include "util/plain_text.h"
#include "util/redact.h"
#include "util/text.h"
#include "webhook/designer_warnings.h"
#include "webhook/profiles.h"

namespace kestrune::webhook {
namespace {

constexpr std::string_view kMsgBadConfig = "格式转换错误";
constexpr std::string_view kMsgSendFailed = "发送数据请求错误";
constexpr std::string_view kMsgBadAnswer = "解析http结果错误";
constexpr std::string_view kMsgNotSuccess = "请求不成功:";
constexpr std::string_view kMsgAnswerData = "webhook请求产生数据: {}";
constexpr std::string_view kMsgNoRunner = "event loop closed";
constexpr std::string_view kMsgPassedOn = "webhook节点向后传递的数据: {}";

// A decoded description with its checked members.
struct Described {
    WebhookConfig cfg;
    std::vector<ErrorRule> rules;
    std::optional<std::chrono::milliseconds> retry_back_off;
    CallSettings call;
};

constexpr std::string_view kIdempotencyHeader = "Idempotency-Key";

// The job key stays the same when the engine hands the job out again, so a target that honours
// the header performs the call once. A header of that name in the description wins.
void addIdempotencyKey(WebhookConfig& cfg, int64_t job_key) {
    if (!cfg.Headers) {
        cfg.Headers.emplace();
    }
    for (const auto& [name, value] : *cfg.Headers) {
        if (util::EqualFold(name, kIdempotencyHeader)) {
            return;
        }
    }
    (*cfg.Headers)[std::string(kIdempotencyHeader)] = std::to_string(job_key);
}

Error badConfig(const Error& error) {
    return flow::WithReason(Wrap(kMsgBadConfig, ":", error).value(), metrics::FailReason::kConfig);
}

// Decodes and checks the description; the reply gets the back-off and result-only settings as
// soon as they are known, so that a later failure is sent with them.
Result<Described> describe(const util::json::Value& config, int64_t job_key, flow::Reply& reply) {
    Described described;
    // JSON null arrives as no configuration at all.
    auto copied = util::json::CopyByJson(&described.cfg, config.is_null() ? nullptr : &config);
    if (!copied) {
        return Fail(badConfig(copied.error()));
    }
    auto back_off = ParseRetryBackOff(described.cfg.RetryBackOff);
    if (!back_off) {
        return Fail(badConfig(back_off.error()));
    }
    described.retry_back_off = *back_off;
    reply.retry_back_off = *back_off;
    reply.result_only = described.cfg.ResultOnly;
    auto rules = ParseErrorMapping(described.cfg);
    if (!rules) {
        return Fail(badConfig(rules.error()));
    }
    described.rules = std::move(*rules);
    auto call = CallSettingsOf(described.cfg, GetCallPolicy());
    if (!call) {
        return Fail(badConfig(call.error()));
    }
    described.call = std::move(*call);
    if (described.cfg.IdempotencyKey) {
        addIdempotencyKey(described.cfg, job_key);
    }
    return described;
}

tl::unexpected<Error> sendFailed(const Error& error) {
    return Fail(flow::WithReason(
        Error(std::string(kMsgSendFailed) + ": " + util::ToValidUTF8(error.Text(), "")),
        metrics::FailReason::kRequest));
}

// The BPMN error for an answer whose status the errorMapping names: the trimmed body as its
// message, the status and the decoded body (its text when it is not JSON) as its variables.
flow::ThrownError thrownFor(const ErrorRule& rule, const Response& answer) {
    flow::ThrownError thrown;
    thrown.code = rule.error_code;
    thrown.message = std::string(util::TrimSpace(answer.Body));
    util::json::Value body;
    if (auto parsed = util::json::Parse(answer.Body)) {
        body = std::move(*parsed);
    } else {
        body = util::ToValidUTF8(answer.Body, "\uFFFD");
    }
    thrown.variables = util::json::Value::object();
    thrown.variables["statusCode"] = answer.StatusCode;
    thrown.variables["body"] = std::move(body);
    return thrown;
}

flow::Reply finish(const Described& described,
                   Result<Response> answer,
                   CallRecord* record = nullptr,
                   const logger::Context& log = {}) {
    auto reply = answerResult(described.cfg, described.rules, std::move(answer), record, log);
    reply.retry_back_off = described.retry_back_off;
    reply.result_only = described.cfg.ResultOnly;
    return reply;
}

// Sends request for the profile: its token on the request, one renewal and one more attempt
// when the target refuses the token with 401. may_retry is false for that second attempt.
void sendWithToken(const std::shared_ptr<net::http::Loop>& loop,
                   std::shared_ptr<const Profile> profile,
                   std::shared_ptr<const net::http::Request> request,
                   bool may_retry,
                   net::http::DoneFunc done) {
    // The callbacks are held by the loop: a weak reference keeps them from holding it.
    std::weak_ptr<net::http::Loop> weak = loop;
    auto tokens = profile->tokens;
    tokens->Get(loop, [weak, profile, request, may_retry,
                       done = std::move(done)](Result<std::string> token) mutable {
        if (!token) {
            done(Fail(token.error()));
            return;
        }
        auto held = weak.lock();
        if (!held) {
            return;
        }
        net::http::Request attempt = *request;
        SetToken(attempt, *token);
        held->Submit(std::move(attempt), [weak, profile, request, may_retry, used = *token,
                                          done](Result<net::http::Response> answer) mutable {
            constexpr int kUnauthorized = 401;
            if (answer && answer->status == kUnauthorized && may_retry &&
                profile->tokens->Refused(used)) {
                if (auto again = weak.lock()) {
                    sendWithToken(again, profile, request, false, std::move(done));
                }
                return;
            }
            done(std::move(answer));
        });
    });
}

// Submits request, with the profile's credentials when there is one; transport errors are
// scrubbed of its secrets (an API key in the query shows in the URL they quote).
void send(const std::shared_ptr<net::http::Loop>& loop,
          std::shared_ptr<const Profile> profile,
          net::http::Request request,
          net::http::DoneFunc done) {
    if (!profile) {
        loop->Submit(std::move(request), std::move(done));
        return;
    }
    net::http::DoneFunc scrubbed = [profile,
                                    done = std::move(done)](Result<net::http::Response> answer) {
        if (!answer) {
            done(Fail(Scrub(*profile, answer.error().Text())));
            return;
        }
        done(std::move(answer));
    };
    if (!profile->tokens) {
        loop->Submit(std::move(request), std::move(scrubbed));
        return;
    }
    sendWithToken(loop, profile, std::make_shared<const net::http::Request>(std::move(request)),
                  true, std::move(scrubbed));
}

// The loop as a call sees it: Submit applies the call's profile, if any.
struct ProfileLoop {
    std::shared_ptr<net::http::Loop> loop;
    std::shared_ptr<const Profile> profile;

    void Submit(net::http::Request request, net::http::DoneFunc done) const {
        send(loop, profile, std::move(request), std::move(done));
    }
};

// Suggestions are looked for among at most this many names per answer and list: a designer's
// slip is found in an answer of usual size, and a huge one costs no more than this.
constexpr std::size_t kMaxSuggestionWork = 100000;

// The paramList names the flattened answer lacks, for the designer preview.
std::vector<std::pair<std::string, std::string>> missingParams(const WebhookConfig& cfg,
                                                               const FlatTable& flat) {
    std::vector<std::pair<std::string, std::string>> missing;
    if (!cfg.ParamList) {
        return missing;
    }
    std::vector<std::string_view> names;
    if (flat.size() * cfg.ParamList->size() <= kMaxSuggestionWork) {
        names.reserve(flat.size());
        for (const auto& [name, value] : flat) {
            names.push_back(name);
        }
    }
    std::set<std::string_view> seen;
    for (const auto& param : *cfg.ParamList) {
        if (flat.count(param.ParamName) == 0 && seen.insert(param.ParamName).second) {
            missing.emplace_back(param.ParamName, ClosestName(param.ParamName, names));
        }
    }
    return missing;
}

// What the call that failed brought back, for the retry policy.
CallFailure failureOf(const Result<net::http::Response>& answer) {
    CallFailure failure;
    if (!answer) {
        return failure;
    }
    failure.status = answer->status;
    if (failure.status == 429 || failure.status == 503) {
        if (const auto* after = answer->Header("Retry-After")) {
            failure.retry_after = ParseRetryAfter(*after, std::chrono::system_clock::now());
        }
    }
    return failure;
}

// Under a retry policy a failed call fails its job by the policy; failures before the call and
// completions are left as they are.
void planRetry(const Described& described, const CallFailure& failure, flow::Reply& reply) {
    if (!described.call.retry || reply.result || reply.thrown) {
        return;
    }
    const auto reason = flow::ReasonOf(reply.result.error());
    if (reason != metrics::FailReason::kRequest && reason != metrics::FailReason::kStatus &&
        reason != metrics::FailReason::kAnswer) {
        return;
    }
    reply.fail_plan = [policy = *described.call.retry, failure](int32_t retries_left) {
        return PlanFailure(policy, failure, retries_left, JitterDraw());
    };
}

bool hasHeader(const net::http::Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (util::EqualFold(key, name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// With propagation the request carries the span's trace context, unless the description sets
// its own traceparent: the designer's choice wins.
trace::SpanPtr StartCallSpan(trace::Span* parent,
                             const Profile* profile,
                             net::http::Request& request) {
    if (parent == nullptr) {
        return nullptr;
    }
    auto span = parent->Child("webhook " + request.method, trace::Kind::kClient);
    span->SetAttribute("http.request.method", request.method);
    const std::string shown = profile != nullptr ? Redacted(*profile, request).url : request.url;
    span->SetAttribute("url.full", util::RedactText(shown));
    if (request.parsed_url) {
        span->SetAttribute("server.address", request.parsed_url->Hostname());
        auto port = request.parsed_url->Port();
        if (port.empty()) {
            port = request.parsed_url->scheme == "https" ? "443" : "80";
        }
        int64_t number = 0;
        const auto* last = port.data() + port.size();
        if (std::from_chars(port.data(), last, number).ptr == last) {
            span->SetAttribute("server.port", number);
        }
    }
    const auto* tracer = trace::GetTracer();
    if (tracer != nullptr && tracer->Propagate() && !hasHeader(request.headers, "traceparent")) {
        request.headers.emplace_back("traceparent", trace::FormatTraceparent(span->Context()));
        if (!span->TraceState().empty() && !hasHeader(request.headers, "tracestate")) {
            request.headers.emplace_back("tracestate", span->TraceState());
        }
    }
    return span;
}

void EndCallSpan(const trace::SpanPtr& span, const Result<net::http::Response>& answer) {
    if (!span) {
        return;
    }
    if (answer) {
        span->SetAttribute("http.response.status_code", int64_t{answer->status});
        if (answer->status >= 500) {
            span->SetError(std::to_string(answer->status));
        }
    } else {
        span->SetError(util::RedactText(answer.error().Text()));
    }
    span->End();
}

namespace {

std::mutex route_runner_mutex;  // guards route_runner
CallRunner route_runner;

}  // namespace

void SetRouteRunner(CallRunner runner) {
    std::scoped_lock lock(route_runner_mutex);
    route_runner = std::move(runner);
}

CallRunner RouteRunner() {
    std::scoped_lock lock(route_runner_mutex);
    if (!route_runner.loop || !route_runner.pool) {
        auto pool = exec::WorkPool::Start(exec::WorkPool::DefaultSize());
        auto loop = net::http::Loop::Start();
        if (pool && loop) {
            route_runner = CallRunner{*loop, *pool};
        }
    }
    return route_runner;
}

flow::Reply answerResult(const WebhookConfig& cfg,
                         const std::vector<ErrorRule>& rules,
                         Result<Response> answer,
                         CallRecord* record,
                         const logger::Context& log) {
    if (!answer) {
        return sendFailed(answer.error());
    }
    if (const auto* rule = MatchErrorRule(rules, answer->StatusCode)) {
        flow::Reply reply(flow::Object{});
        reply.thrown = thrownFor(*rule, *answer);
        return reply;
    }

    auto body = util::json::Parse(answer->Body);
    if (!body) {
        return Fail(flow::WithReason(Wrap(kMsgBadAnswer, ": ", body.error()).value(),
                                     metrics::FailReason::kAnswer));
    }
    if (record != nullptr) {
        record->params = body2ParamList(*body);
    }

    JsonObject result;
    result["statusCode"] = answer->StatusCode;
    if (cfg.MustSuccess && (answer->StatusCode < 200 || answer->StatusCode > 299)) {
        return Fail(flow::WithReason(
            Error(std::string(kMsgNotSuccess) + util::ToValidUTF8(answer->Body, "")),
            metrics::FailReason::kStatus));
    }
    // The text is no longer needed: a large answer is held once, not twice, from here on.
    std::string().swap(answer->Body);

    FlatTable flat = body2List(std::move(*body));
    // The plain text of a large answer is costly: build it only when it is written.
    const bool debug = logger::IsLevelEnabled(logger::Level::kDebug);
    if (debug) {
        logger::WithContext(log).Debugf(kMsgAnswerData,
                                        util::PlainText(util::RedactJson(util::json::Value(flat))));
    }
    if (record != nullptr) {
        record->missing_params = missingParams(cfg, flat);
    }
    if (cfg.ParamList) {
        std::set<std::string> taken;
        for (const auto& param : *cfg.ParamList) {
            // The table's value is moved out, so a name declared twice takes it once.
            if (!taken.insert(param.ParamName).second) {
                continue;
            }
            auto found = flat.find(param.ParamName);
            result[param.ParamName] =
                found != flat.end() ? std::move(found->second) : util::json::Value();
        }
    }
    if (debug) {
        logger::WithContext(log).Debugf(
            kMsgPassedOn, util::PlainText(util::RedactJson(util::json::Value(result))));
    }
    return Result<JsonObject>(std::move(result));
}

void handleWebhookAsync(const std::string& /*project_id*/,
                        const util::json::Value& config,
                        int64_t job_key,
                        const CallRunner& runner,
                        std::function<void(flow::Reply)> done,
                        CallOptions options) {
    flow::Reply reply;
    auto described = describe(config, job_key, reply);
    if (!described) {
        reply.result = Fail(described.error());
        done(std::move(reply));
        return;
    }
    auto request =
        buildRequest(described->cfg, described->call.timeout.value_or(options.time_limit));
    if (!request) {
        done(finish(*described, Fail(request.error())));
        return;
    }
    std::shared_ptr<const Profile> profile;
    if (options.use_profile && !described->cfg.Profile.empty() && request->parsed_url) {
        auto found = ProfileFor(described->cfg.Profile, *request->parsed_url);
        if (!found) {
            reply.result = Fail(flow::WithReason(found.error(), metrics::FailReason::kConfig));
            done(std::move(reply));
            return;
        }
        profile = std::move(*found);
        ApplyProfile(*profile, *request);
    }
    auto span = StartCallSpan(trace::SpanOf(options.log), profile.get(), *request);
    auto record = options.record;
    if (record) {
        record->request = profile ? Redacted(*profile, *request) : *request;
        if (!record->send) {
            reply.result = Fail(std::string(kErrNotSent));
            done(std::move(reply));
            return;
        }
    }
    if (!runner.loop || !runner.pool) {
        done(finish(*described, Fail(std::string(kMsgNoRunner))));
        return;
    }
    auto at = options.at ? options.at : flow::StepFunc(flow::AtStep);
    at(flow::Step::kCallStart);
    auto kept = std::make_shared<Described>(std::move(*described));
    // A job waits as long as its limit allows; a preview as long as its call may take.
    std::optional<std::chrono::milliseconds> max_wait;
    if (record) {
        max_wait = request->timeout;
    }
    const auto profiled = std::make_shared<const ProfileLoop>(runner.loop, std::move(profile));
    const auto& limits = GetCallPolicy().Limits;
    SubmitLimited(
        limits,
        [profiled, span, limited = limits != nullptr, waiting = metrics::Timer()](
            net::http::Request r, net::http::DoneFunc d) {
            if (span && limited) {
                span->SetAttribute("kestrune.host_limit.wait_ms",
                                   static_cast<int64_t>(waiting.Seconds() * 1000.0));
            }
            profiled->Submit(std::move(r), std::move(d));
        },
        std::move(*request), max_wait,
        [kept, record, at, span, log = std::move(options.log), timer = metrics::Timer(),
         pool = runner.pool, done = std::move(done)](Result<net::http::Response> answer) {
            EndCallSpan(span, answer);
            const bool no_turn = !answer && answer.error().As<net::NoTurn>() != nullptr;
            if (no_turn) {
                // Nothing was sent: the job keeps its retries and comes back after a pause.
                auto reply = finish(*kept, Fail(answer.error()), nullptr, log);
                reply.fail_plan = [](int32_t retries_left) {
                    return flow::FailPlan{retries_left, kNoTurnBackOff};
                };
                if (record) {
                    record->no_turn = true;
                }
                done(std::move(reply));
                return;
            }
            metrics::WebhookRequest(record ? metrics::Origin::kPreview : metrics::Origin::kJob,
                                    answer ? answer->status : 0, timer.Seconds());
            if (record) {
                record->elapsed =
                    std::chrono::duration<double, std::milli>(timer.Seconds() * 1000.0);
            }
            // The answer is parsed and flattened on a CPU thread, never on the loop's. A refused
            // task drops done, and with it the job's end, which fails the job.
            auto shared = std::make_shared<Result<net::http::Response>>(std::move(answer));
            pool->Post([kept, shared, record, at, log, done]() mutable {
                at(flow::Step::kAnswer);
                auto taken = std::move(shared);
                if (!*taken) {
                    auto reply = finish(*kept, Fail(taken->error()), nullptr, log);
                    planRetry(*kept, CallFailure{}, reply);
                    done(std::move(reply));
                    return;
                }
                if (record) {
                    net::http::Response shown;
                    shown.status = (*taken)->status;
                    shown.headers = (*taken)->headers;
                    record->body_cut = (*taken)->body.size() > record->body_limit;
                    shown.body = (*taken)->body.substr(0, record->body_limit);
                    record->response = std::move(shown);
                }
                const CallFailure failure = failureOf(*taken);
                auto response = ResponseOf(std::move(*taken));
                taken.reset();
                auto reply = finish(*kept, std::move(response), record.get(), log);
                planRetry(*kept, failure, reply);
                done(std::move(reply));
            });
        });
}

}  // namespace kestrune::webhook
