#pragma once

// The work of one webhook job once its templates are filled in: the call, the answer's
// flattening and the result table the job passes on.

#include <chrono>
#include <string>

#include "util/json.h"
#include "util/result.h"
#include "webhook/param.h"
#include "webhook/webhook.h"

namespace kestrune::webhook {

// "statusCode" and one member per declared parameter (null when the answer lacks it).
// project_id is not used by the call. Errors: "格式转换错误:%s", "发送数据请求错误: %s",
// "解析http结果错误: %s", "请求不成功:%s".
Result<JsonObject> handleWebhook(const std::string& project_id,
                                 const util::json::Value& config,
                                 std::chrono::milliseconds time_limit = kRequestLimit);

}  // namespace kestrune::webhook
