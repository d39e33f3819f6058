#include "webhook/handler.h"

#include <string_view>

#include "logger/logger.h"
#include "metrics/service.h"
#include "util/go_text.h"

namespace kestrune::webhook {
namespace {

constexpr std::string_view kMsgBadConfig = "格式转换错误";
constexpr std::string_view kMsgSendFailed = "发送数据请求错误";
constexpr std::string_view kMsgBadAnswer = "解析http结果错误";
constexpr std::string_view kMsgNotSuccess = "请求不成功:";
constexpr std::string_view kMsgAnswerData = "webhook请求产生数据: {}";
constexpr std::string_view kMsgPassedOn = "webhook节点向后传递的数据: {}";

}  // namespace

Result<JsonObject> handleWebhook(const std::string& /*project_id*/,
                                 const util::json::Value& config,
                                 std::chrono::milliseconds time_limit) {
    WebhookConfig cfg;
    // JSON null arrives as no configuration at all.
    auto copied = util::json::CopyByJson(&cfg, config.is_null() ? nullptr : &config);
    if (!copied) {
        return Wrap(kMsgBadConfig, ":", copied.error());
    }

    const metrics::Timer timer;
    auto answer = makeRequest(cfg, time_limit);
    metrics::WebhookRequest(metrics::Origin::kJob, answer ? answer->StatusCode : 0, timer.Seconds());
    if (!answer) {
        return Fail(std::string(kMsgSendFailed) + ": " + util::ToValidUTF8(answer.error().Text(), ""));
    }

    auto body = util::json::Parse(answer->Body);
    if (!body) {
        return Wrap(kMsgBadAnswer, ": ", body.error());
    }

    JsonObject result;
    result["statusCode"] = answer->StatusCode;
    if (cfg.MustSuccess && (answer->StatusCode < 200 || answer->StatusCode > 299)) {
        return Fail(std::string(kMsgNotSuccess) + util::ToValidUTF8(answer->Body, ""));
    }

    FlatTable flat = body2List(*body);
    // The plain text of a large answer is costly: build it only when it is written.
    const bool debug = logger::IsLevelEnabled(logger::Level::kDebug);
    if (debug) {
        logger::Debugf(kMsgAnswerData, util::PlainText(util::json::Value(flat)));
    }
    if (cfg.ParamList) {
        for (const auto& param : *cfg.ParamList) {
            auto found = flat.find(param.ParamName);
            result[param.ParamName] = found != flat.end() ? found->second : util::json::Value();
        }
    }
    if (debug) {
        logger::Debugf(kMsgPassedOn, util::PlainText(util::json::Value(result)));
    }
    return result;
}

}  // namespace kestrune::webhook
