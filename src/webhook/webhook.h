#pragma once

// The webhook's HTTP call and the flattening of its JSON answer into key paths. Stateless; every
// function may run on any number of threads at once.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "webhook/param.h"

namespace kestrune::webhook {

// What a call brought back: any HTTP status counts as an answer.
struct Response {
    bool Received = false;
    int StatusCode = 0;  // 0 without an answer
    std::string Body;
};

inline constexpr std::chrono::milliseconds kRequestLimit{20000};

// Performs the described request once. time_limit covers connecting, sending and reading the
// whole answer; tests pass a shorter one.
Result<Response> makeRequest(const WebhookConfig& cfg,
                             std::chrono::milliseconds time_limit = kRequestLimit);

// Key path -> value. When the table holds kTypeListKey (an object), flatenData records the type
// name of every key it stores in that object.
using FlatTable = std::map<std::string, util::json::Value>;

inline constexpr std::string_view kTypeListKey = "__ZOMVEL_FLOW_WEBHOOK_TYPE_LIST__";
inline constexpr std::string_view kRootKey = "Ar";

std::string nextKey(std::string_view name, std::string_view prefix);
void flatenData(const util::json::Value& value, FlatTable& table, std::string_view prefix);
FlatTable body2List(const util::json::Value& value);
// Sorted by name so that designers read a stable list.
std::vector<ParamTuple> body2ParamList(const util::json::Value& value);

}  // namespace kestrune::webhook
