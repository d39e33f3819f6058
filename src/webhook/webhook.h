#pragma once

// The webhook's HTTP call and the flattening of its JSON answer into key paths. Stateless; every
// function may run on any number of threads at once.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/egress.h"
#include "net/host_limits.h"
#include "net/http_client.h"
#include "net/http_loop.h"
#include "util/json.h"
#include "util/result.h"
#include "webhook/param.h"
#include "webhook/retry.h"

namespace kestrune::webhook {

// What a call brought back: any HTTP status counts as an answer.
struct Response {
    bool Received = false;
    int StatusCode = 0;  // 0 without an answer
    std::string Body;
};

inline constexpr std::chrono::milliseconds kRequestLimit{20000};
inline constexpr std::size_t kDefaultMaxAnswerLength = std::size_t{32} << 20;

// What every webhook call obeys, for jobs and the test endpoint alike.
struct CallPolicy {
    // Largest answer body, counted after decompression.
    std::size_t MaxAnswerLength = kDefaultMaxAnswerLength;
    std::shared_ptr<const net::EgressPolicy> Egress;  // null: any address
    // For descriptions without their own `timeout` / `retry`; absent: the caller's time limit
    // and one retry less after retryBackOff.
    std::optional<std::chrono::milliseconds> Timeout;
    std::optional<RetryPolicy> Retry;
    std::shared_ptr<net::HostLimits> Limits;  // null: no per-host limits
};

// A job whose call found no turn within its limit's longest wait keeps its retries and comes
// back after this, maybe to another instance.
inline constexpr std::chrono::milliseconds kNoTurnBackOff{5000};

// Sends a request, e.g. on the event loop.
using SubmitFunc = std::function<void(net::http::Request, net::http::DoneFunc)>;

// Sends request with submit once the host limits give its host a turn (at once without limits),
// holding the turn until the answer is in. Without a turn within max_wait (absent: the limit's
// MaxWait) done gets the waiting error (detail net::NoTurn) and nothing is sent.
void SubmitLimited(const std::shared_ptr<net::HostLimits>& limits,
                   SubmitFunc submit,
                   net::http::Request request,
                   std::optional<std::chrono::milliseconds> max_wait,
                   net::http::DoneFunc done);
// The same, sent on loop.
void SubmitLimited(const std::shared_ptr<net::HostLimits>& limits,
                   const std::shared_ptr<net::http::Loop>& loop,
                   net::http::Request request,
                   std::optional<std::chrono::milliseconds> max_wait,
                   net::http::DoneFunc done);

// A description's own time limit and retry policy, each the service's when it has none; fails
// with ParseCallTimeout's and ParseRetryPolicy's texts.
struct CallSettings {
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<RetryPolicy> retry;
};
Result<CallSettings> CallSettingsOf(const WebhookConfig& cfg, const CallPolicy& policy);

// Set once during start-up, before any call; the default policy holds until then.
void SetCallPolicy(CallPolicy policy);
CallPolicy GetCallPolicy();

// The described request as the HTTP client takes it, under the current call policy; fails
// as makeRequest does for a description that cannot be sent.
Result<net::http::Request> buildRequest(const WebhookConfig& cfg,
                                        std::chrono::milliseconds time_limit = kRequestLimit);

// The call's outcome as the answer's handling takes it (the body moved, not copied).
Result<Response> ResponseOf(Result<net::http::Response> answer);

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
// The same from an answer that is no longer needed: its values are moved into the table and
// the rest of it released.
FlatTable body2List(util::json::Value&& value);
// Sorted by name so that designers read a stable list.
std::vector<ParamTuple> body2ParamList(const util::json::Value& value);
std::vector<ParamTuple> body2ParamList(util::json::Value&& value);

}  // namespace kestrune::webhook
