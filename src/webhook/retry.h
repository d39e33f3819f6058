#pragma once

// How long one webhook call may take and how a job whose call failed is retried: the
// description's `timeout` and `retry` members, their service-wide defaults, the failure's
// classification and the back-off. Stateless apart from the jitter's per-thread generator.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "flow/flow.h"
#include "util/json.h"
#include "util/result.h"
#include "webhook/job_outcome.h"

namespace kestrune::webhook {

// The worker's job lock. A call ends this long before it, so that the engine never hands the job
// to another worker while its call still runs.
inline constexpr std::chrono::milliseconds kJobLock{300000};
inline constexpr std::chrono::milliseconds kLockMargin{30000};
inline constexpr std::chrono::milliseconds kMaxCallTimeout = kJobLock - kLockMargin;

// A call's time limit: whole milliseconds (a number or a text of digits) or an ISO-8601
// duration, from 1 ms to kMaxCallTimeout; null: absent. name is the member the texts name:
// "<name> must be between 1 ms and 270000 ms (30 s less than the job lock), got <value>" or
// "<name> must be milliseconds or an ISO-8601 duration such as \"PT30S\", got <value>".
Result<std::optional<std::chrono::milliseconds>> ParseCallTimeout(const util::json::Value& value,
                                                                  std::string_view name);

// A checked `retry` member.
struct RetryPolicy {
    std::vector<StatusRange> statuses;  // the codes and classes of `on`
    bool network = true;                // `on` holds "network"
    int32_t attempts = 3;               // the task's retries
    std::chrono::milliseconds back_off{1000};
    std::chrono::milliseconds max_back_off{300000};
    double multiplier = 2;
    bool jitter = true;
};

// An object of the members on, attempts, backOff, maxBackOff, multiplier and jitter (names in
// any case; absent ones take RetryPolicy's defaults, `on` ["5xx", "429", "408", "network"]);
// null: absent. Texts number members as "<name>.<member>", e.g. "retry.attempts must be a
// whole number from 1 to 2147483647, got 0".
Result<std::optional<RetryPolicy>> ParseRetryPolicy(const util::json::Value& value,
                                                    std::string_view name);

// What the call that failed a job brought back.
struct CallFailure {
    int status = 0;  // 0: no answer (refused, reset, time-out, TLS or name failure)
    // Retry-After of a 429 or 503 answer, when readable.
    std::optional<std::chrono::milliseconds> retry_after;
};

// Whether the failure is one the policy retries.
bool RetriesOn(const RetryPolicy& policy, const CallFailure& failure);

// The back-off before attempt number attempt + 1, for the attempt-th failure (from 1):
// back_off × multiplier^(attempt−1), capped at max_back_off. With jitter, draw (in [0, 1])
// places it in [half of it, all of it].
std::chrono::milliseconds BackOffFor(const RetryPolicy& policy, int64_t attempt, double draw);

// Retry-After as a delay from now: whole seconds, or an HTTP date (IMF-fixdate, RFC 850 or
// asctime form; one in the past gives 0). Nothing when it is neither.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// How the job fails with retries_left retries: retried failures keep one retry less after the
// back-off of attempt attempts − retries_left + 1 (at least 1), raised to Retry-After and still
// capped; other failures keep none.
flow::FailPlan PlanFailure(const RetryPolicy& policy,
                           const CallFailure& failure,
                           int32_t retries_left,
                           double draw);

// A uniform draw in [0, 1] from this thread's generator.
double JitterDraw();

}  // namespace kestrune::webhook
