#pragma once

// The service's own metrics: fixed names, types and labels that dashboards are written against.
// Every function here is thread-safe and lock-free once a label set has been seen.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.h"

namespace kestrune::metrics {

// The process-wide registry with the families below and the process metrics.
Registry& Default();

// kestrune_build_info{version} 1.
void SetBuildInfo(std::string_view version);

// The step a failed job failed in: the `reason` label of kestrune_jobs_failed_total. The step
// that fails hands it over with its error; no text is read back.
enum class FailReason {
    kHeader,     // custom headers unreadable or without `config`
    kVariables,  // variables unreadable
    kProject,    // no project id among the variables
    kConfig,     // `config` (or the filled-in description) not a webhook description
    kTemplate,   // a placeholder could not be filled in (variable, lookup)
    kScript,     // a script placeholder failed or ran out of time
    kRequest,    // the webhook call got no answer (or could not be made)
    kStatus,     // mustSuccess and a status outside 2xx
    kAnswer,     // the answer is not JSON
    kComplete,   // the completion could not be built or sent
};
inline constexpr size_t kFailReasonCount = 10;
std::string_view FailReasonName(FailReason reason);

// Jobs handed to the worker: activated total and in-flight up by n.
void JobsActivated(int n);
// Jobs the worker is done with (finished, or dropped at close): in-flight down by n.
void JobsLeft(int n);
// A job completed or failed, seconds after its activation.
void JobCompleted(double seconds);  // seconds since a handler took the job
void JobFailed(FailReason reason, double seconds);
// A job ended with ThrowError, seconds after a handler took it.
void JobErrored(double seconds);

enum class ZeebeMethod { kActivateJobs, kCompleteJob, kFailJob, kTopology, kThrowError };
// One answered (or failed) gateway call; code is the gRPC status code number.
void ZeebeRequest(ZeebeMethod method, int code);

enum class Origin { kJob, kTest, kPreview };
// One webhook call; status 0 when no answer came.
void WebhookRequest(Origin origin, int status, double seconds);

enum class ScriptResult { kOk, kError, kTimeout };
void ScriptEvaluated(ScriptResult result, double seconds);
// An evaluation's result from its error text (empty: ok); the engine's stop at the time limit
// reads "JavaScript execution terminated.".
ScriptResult ScriptResultOf(bool ok, std::string_view error_text);

// Seconds since construction, for the duration histograms.
class Timer {
public:
    Timer() : start_(std::chrono::steady_clock::now()) {}
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// Work refused because a bounded queue was full, by queue, as its owners count it.
struct QueueRejections {
    uint64_t cpu = 0;      // the CPU pool
    uint64_t lookup = 0;   // the pool for platform and Redis lookups
    uint64_t http = 0;     // the event loop's calls in flight
    uint64_t gateway = 0;  // the gateway client's commands in flight
};
// Reads the counts whenever the metrics are written, as kestrune_queue_rejections_total{queue};
// a later call replaces the source.
void WatchQueueRejections(std::function<QueueRejections()> read);

// One call to the platform's REST services; status 0 when no answer came.
void PlatformRequest(int status);
void RedisError();
// One token request of a webhook credential profile, by its outcome.
void WebhookTokenRequest(std::string_view profile, bool ok);

// "2xx" … "5xx" for 200…599, "error" for anything else (no answer).
std::string_view StatusClass(int status);

// kestrune_http_requests_total for the main listener. The route set is fixed at construction;
// a request to no route counts as `other`. Count is lock-free.
class HttpRequests {
public:
    // family: where to count; the default registry's kestrune_http_requests_total when null.
    explicit HttpRequests(std::vector<std::string> routes, CounterFamily* family = nullptr);
    ~HttpRequests();
    HttpRequests(const HttpRequests&) = delete;
    HttpRequests& operator=(const HttpRequests&) = delete;

    // route: the pattern the request went to, empty for none.
    void Count(std::string_view route, int code);

private:
    struct Route;
    std::vector<std::unique_ptr<Route>> routes_;  // the given ones, then `other`
};

}  // namespace kestrune::metrics
