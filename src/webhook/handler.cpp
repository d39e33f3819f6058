#include "webhook/handler.h"

#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "logger/logger.h"
#include "metrics/service.h"
#include "util/go_text.h"
#include "util/redact.h"

namespace kestrune::webhook {
namespace {

constexpr std::string_view kMsgBadConfig = "格式转换错误";
constexpr std::string_view kMsgSendFailed = "发送数据请求错误";
constexpr std::string_view kMsgBadAnswer = "解析http结果错误";
constexpr std::string_view kMsgNotSuccess = "请求不成功:";
constexpr std::string_view kMsgAnswerData = "webhook请求产生数据: {}";
constexpr std::string_view kMsgPassedOn = "webhook节点向后传递的数据: {}";

Result<WebhookConfig> decodeConfig(const util::json::Value& config) {
    WebhookConfig cfg;
    // JSON null arrives as no configuration at all.
    auto copied = util::json::CopyByJson(&cfg, config.is_null() ? nullptr : &config);
    if (!copied) {
        return Wrap(kMsgBadConfig, ":", copied.error());
    }
    return cfg;
}

Result<JsonObject> sendFailed(const Error& error) {
    return Fail(std::string(kMsgSendFailed) + ": " + util::ToValidUTF8(error.Text(), ""));
}

}  // namespace

Result<JsonObject> answerResult(const WebhookConfig& cfg,
                                Result<Response> answer,
                                CallRecord* record) {
    if (!answer) {
        return sendFailed(answer.error());
    }

    auto body = util::json::Parse(answer->Body);
    if (!body) {
        return Wrap(kMsgBadAnswer, ": ", body.error());
    }
    if (record != nullptr) {
        record->params = body2ParamList(*body);
    }

    JsonObject result;
    result["statusCode"] = answer->StatusCode;
    if (cfg.MustSuccess && (answer->StatusCode < 200 || answer->StatusCode > 299)) {
        return Fail(std::string(kMsgNotSuccess) + util::ToValidUTF8(answer->Body, ""));
    }
    // The text is no longer needed: a large answer is held once, not twice, from here on.
    std::string().swap(answer->Body);

    FlatTable flat = body2List(std::move(*body));
    // The plain text of a large answer is costly: build it only when it is written.
    const bool debug = logger::IsLevelEnabled(logger::Level::kDebug);
    if (debug) {
        logger::Debugf(kMsgAnswerData, util::PlainText(util::RedactJson(util::json::Value(flat))));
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
        logger::Debugf(kMsgPassedOn, util::PlainText(util::RedactJson(util::json::Value(result))));
    }
    return result;
}

Result<JsonObject> handleWebhook(const std::string& /*project_id*/,
                                 const util::json::Value& config,
                                 std::chrono::milliseconds time_limit,
                                 CallRecord* record) {
    auto cfg = decodeConfig(config);
    if (!cfg) {
        return Fail(cfg.error());
    }
    auto request = buildRequest(*cfg, time_limit);
    if (!request) {
        return sendFailed(request.error());
    }
    if (record != nullptr) {
        record->request = *request;
        if (!record->send) {
            return Fail(std::string(kErrNotSent));
        }
    }
    const metrics::Timer timer;
    auto answer = util::http::Do(*request);
    metrics::WebhookRequest(record != nullptr ? metrics::Origin::kPreview : metrics::Origin::kJob,
                            answer ? answer->status : 0, timer.Seconds());
    if (record != nullptr) {
        record->elapsed = std::chrono::duration<double, std::milli>(timer.Seconds() * 1000.0);
    }
    if (!answer) {
        return answerResult(*cfg, Fail(answer.error()));
    }
    if (record != nullptr) {
        util::http::Response kept;
        kept.status = answer->status;
        kept.headers = answer->headers;
        record->body_cut = answer->body.size() > record->body_limit;
        kept.body = answer->body.substr(0, record->body_limit);
        record->response = std::move(kept);
    }
    Response response;
    response.Received = true;
    response.StatusCode = answer->status;
    response.Body = std::move(answer->body);
    return answerResult(*cfg, std::move(response), record);
}

void handleWebhookAsync(const std::string& /*project_id*/,
                        const util::json::Value& config,
                        const CallRunner& runner,
                        std::function<void(Result<JsonObject>)> done,
                        std::chrono::milliseconds time_limit) {
    auto cfg = decodeConfig(config);
    if (!cfg) {
        done(Fail(cfg.error()));
        return;
    }
    auto request = buildRequest(*cfg, time_limit);
    if (!request) {
        done(sendFailed(request.error()));
        return;
    }
    auto kept = std::make_shared<WebhookConfig>(std::move(*cfg));
    runner.loop->Submit(
        std::move(*request), [kept, timer = metrics::Timer(), pool = runner.pool,
                              done = std::move(done)](Result<util::http::Response> answer) {
            metrics::WebhookRequest(metrics::Origin::kJob, answer ? answer->status : 0,
                                    timer.Seconds());
            // The answer is parsed and flattened on a CPU thread, never on the loop's.
            auto shared = std::make_shared<Result<util::http::Response>>(std::move(answer));
            pool->Post([kept, shared, done]() mutable {
                auto taken = std::move(shared);
                if (!*taken) {
                    done(answerResult(*kept, Fail(taken->error())));
                    return;
                }
                Response response;
                response.Received = true;
                response.StatusCode = (*taken)->status;
                response.Body = std::move((*taken)->body);
                taken.reset();
                done(answerResult(*kept, std::move(response)));
            });
        });
}

}  // namespace kestrune::webhook
