#include "webhook/server.h"

#include <memory>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "metrics/service.h"
#include "trace/trace.h"
#include "util/json.h"
#include "util/json_budget.h"
#include "util/text.h"
#include "web/init_engine.h"
#include "webhook/handler.h"
#include "webhook/job_outcome.h"
#include "webhook/playground.h"
#include "webhook/preview.h"

namespace kestrune::webhook {
namespace {

constexpr std::string_view kMsgBadParams = "解析参数错误:";
constexpr std::string_view kMsgBodyTooLarge = "request body too large to decode: ";
constexpr std::string_view kMsgSendFailed = "发送请求错误:";
constexpr std::string_view kMsgBadAnswer = "解析http结果错误: ";
constexpr std::string_view kMsgNotSuccess = "请求不成功";
constexpr std::string_view kMsgUnreadBody = "测试请求参数无法解析, 剩余请求体: {}, 读取错误: {}";
constexpr std::string_view kMsgEOF = "EOF";
constexpr std::string_view kMsgUnexpectedEOF = "unexpected EOF";
constexpr std::string_view kMsgNoLoop = "event loop closed";

// The extent of the first JSON value in text, as a streaming decoder reads it; complete is false
// when the text ends inside the value.
struct FirstValue {
    std::string_view text;
    bool complete = true;
};

FirstValue firstValue(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && util::IsJSONSpace(text[start])) {
        ++start;
    }
    std::size_t i = start;
    if (i >= text.size()) {
        return {text.substr(start), false};
    }
    char first = text[i];
    if (first == '{' || first == '[' || first == '"') {
        int depth = 0;
        bool in_string = false;
        for (; i < text.size(); ++i) {
            char c = text[i];
            if (in_string) {
                if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    in_string = false;
                    if (depth == 0) {
                        return {text.substr(start, i + 1 - start), true};
                    }
                }
                continue;
            }
            if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth <= 0) {
                    return {text.substr(start, i + 1 - start), true};
                }
            }
        }
        return {text.substr(start), false};
    }
    while (i < text.size() && !util::IsJSONSpace(text[i]) &&
           std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) {
        ++i;
    }
    return {text.substr(start, i - start), i < text.size()};
}

}  // namespace

Result<util::json::OrderedValue> ReadFirstJsonValue(web::Context& c) {
    auto body = c.ReadBodyView();
    if (!body) {
        return Fail(body.error());
    }
    FirstValue value = firstValue(*body);
    if (value.text.empty()) {
        return Fail(std::string(kMsgEOF));
    }
    auto parsed = util::json::ParseOrdered(value.text);
    if (!parsed) {
        if (!value.complete && parsed.error().Text() == "unexpected end of JSON input") {
            return Fail(std::string(kMsgUnexpectedEOF));
        }
        return Fail(parsed.error());
    }
    return parsed;
}

void AnswerBadParams(web::Context& c, const Error& error) {
    if (error.As<util::json::TooLarge>() != nullptr) {
        c.String(413, std::string(kMsgBodyTooLarge) + error.Text());
        return;
    }
    auto rest = c.ReadBody();
    logger::WithContext(c.LogContext())
        .Warnf(fmt::runtime(kMsgUnreadBody), rest ? *rest : std::string(),
               rest ? std::string("<nil>") : rest.error().Text());
    c.String(400, std::string(kMsgBadParams) + error.Text());
}

namespace {

// Decodes the first JSON value of the body into cfg with a streaming decoder's messages; gives
// the call's time limit and retry policy.
Result<CallSettings> decodeConfig(web::Context& c, WebhookConfig& cfg) {
    auto parsed = ReadFirstJsonValue(c);
    if (!parsed) {
        return Fail(parsed.error());
    }
    if (auto decoded = util::json::Decode(*parsed, cfg); !decoded) {
        return Fail(decoded.error());
    }
    // The call here ignores errorMapping and retry, but a description that a job would refuse is
    // refused.
    if (auto rules = ParseErrorMapping(cfg); !rules) {
        return Fail(rules.error());
    }
    return CallSettingsOf(cfg, GetCallPolicy());
}

// The list's JSON text, as the codec writes the records; each example is released once written,
// so that a large answer is not held as a value and as text at once. On an error the example
// that failed and those after it are left in the list.
Result<std::string> encodeParams(std::vector<ParamTuple>& params) {
    std::string out = "[";
    for (auto& param : params) {
        if (out.size() > 1) {
            out.push_back(',');
        }
        out.append(R"({"name":)");
        util::json::AppendQuoted(out, param.ParamName);
        out.append(R"(,"type":)");
        util::json::AppendQuoted(out, param.ParamType);
        out.append(R"(,"example":)");
        if (auto written = util::json::MarshalAppend(out, param.Example); !written) {
            return Fail(written.error());
        }
        param.Example = nullptr;
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

// The test endpoint's answer for the call's outcome.
void respond(web::Context& c, bool must_success, Result<Response> answer) {
    if (!answer) {
        // No turn from the host's limit within the call's time limit: busy, try later.
        const int status = answer.error().As<net::NoTurn>() != nullptr ? 503 : 400;
        c.String(status, std::string(kMsgSendFailed) + answer.error().Text());
        return;
    }
    auto body = util::json::Parse(answer->Body);
    if (!body) {
        c.String(400, std::string(kMsgBadAnswer) + body.error().Text());
        return;
    }
    // Only the parsed answer is used from here: a large one is not held twice.
    std::string().swap(answer->Body);
    if (must_success && (answer->StatusCode < 200 || answer->StatusCode > 299)) {
        util::json::Value out = util::json::Value::object();
        out["msg"] = std::string(kMsgNotSuccess);
        out["statusCode"] = answer->StatusCode;
        out["respBody"] = std::move(*body);
        c.JSON(400, out);
        return;
    }
    auto params = body2ParamList(std::move(*body));
    auto encoded = encodeParams(params);
    if (!encoded) {
        c.JSON(200, params);  // answers the encoding error as every JSON answer does
        return;
    }
    c.JSONText(200, std::move(*encoded));
}

// Up to this size an answer costs less to read and render than a hand-off to the CPU pool: its
// JSON work runs on the thread of the request's connection, as the request's own did.
constexpr size_t kSmallAnswerBytes = 64 * 1024;

// Counts the call and answers from its outcome: the answer's JSON work runs on the thread that
// gives it, or on the connection's thread when on_server.
void answerWith(const web::Responder& responder,
                bool must_success,
                const metrics::Timer& timer,
                Result<Response> answer,
                bool on_server = false) {
    metrics::WebhookRequest(metrics::Origin::kTest, answer ? answer->StatusCode : 0,
                            timer.Seconds());
    auto fill = [must_success, answer = std::move(answer)](web::Context& c) mutable {
        respond(c, must_success, std::move(answer));
    };
    if (on_server) {
        responder.AnswerOnServer(std::move(fill));
    } else {
        responder.Answer(std::move(fill));
    }
}

// The described call is made on the event loop the jobs use and a large answer's JSON work on
// their CPU pool: no handler thread waits for the target.
void serve(web::Context& c, std::chrono::milliseconds time_limit) {
    WebhookConfig cfg;
    auto decoded = decodeConfig(c, cfg);
    if (!decoded) {
        AnswerBadParams(c, decoded.error());
        return;
    }
    const metrics::Timer timer;
    const web::Responder responder = c.Defer();
    auto span =
        trace::StartServerSpan("test", c.GetHeader("traceparent"), c.GetHeader("tracestate"));
    auto request = buildRequest(cfg, decoded->timeout.value_or(time_limit));
    const CallRunner runner = RouteRunner();
    if (!request || !runner.loop || !runner.pool) {
        if (span) {
            span->SetError(request ? std::string(kMsgNoLoop) : request.error().Text());
        }
        answerWith(responder, cfg.MustSuccess, timer,
                   request ? Fail(std::string(kMsgNoLoop)) : Fail(request.error()));
        return;
    }
    auto call = StartCallSpan(span.get(), nullptr, *request);
    const auto max_wait = request->timeout;
    SubmitLimited(GetCallPolicy().Limits, runner.loop, std::move(*request), max_wait,
                  [responder, must_success = cfg.MustSuccess, timer, span, call,
                   pool = runner.pool](Result<net::http::Response> answer) {
                      EndCallSpan(call, answer);
                      if (span) {
                          span->End();
                      }
                      if (!answer || answer->body.size() <= kSmallAnswerBytes) {
                          answerWith(responder, must_success, timer, ResponseOf(std::move(answer)),
                                     true);
                          return;
                      }
                      auto work = [responder, must_success, timer,
                                   answer = ResponseOf(std::move(answer))]() mutable {
                          answerWith(responder, must_success, timer, std::move(answer));
                      };
                      if (!pool->Post(work)) {
                          // The pool is closing or full: answer from here rather than not at
                          // all.
                          work();
                      }
                  });
}

}  // namespace

void handle(web::Context& c) {
    serve(c, kRequestLimit);
}

web::HandlerFunc NewTestHandler(std::chrono::milliseconds time_limit) {
    return [time_limit](web::Context& c) { serve(c, time_limit); };
}

Result<std::shared_ptr<web::Engine>> InitWebEngine(const std::string& run_mode,
                                                   const config::HTTP& http,
                                                   const config::CORS& cors,
                                                   std::shared_ptr<api::Client> preview_api,
                                                   const flow::OutcomeSettings& preview_outcomes) {
    return web::InitWebEngine(
        run_mode, http, cors, [&preview_api, &preview_outcomes](web::Engine& engine) {
            engine.POSTNonBlocking("/" + std::string(web::kServiceName) + "/test", handle);
            if (preview_api) {
                PreviewOptions options;
                options.outcome = preview_outcomes;
                engine.POST("/" + std::string(web::kServiceName) + "/preview",
                            NewPreviewHandler(std::move(preview_api), options));
                AddPlaygroundRoutes(engine);
            }
        });
}

}  // namespace kestrune::webhook
