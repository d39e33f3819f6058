/*
 * Maps the service's events onto metrics in one process-wide registry. The first call to m()
 * registers the fixed families and two collectors, for process figures and queue rejections; the
 * event functions then turn an enum or status into a child index and count there. Default gives
 * access to the same registry for exposition. HttpRequests counts per route and status code,
 * either in the shared family or in one the caller supplies.
 */
#include "metrics/service.h"

#include <array>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "metrics/process.h"

namespace kestrune::metrics {
namespace {

// Indexed by the value of FailReason, so the order must follow that enum; the names become the
// reason label.
constexpr std::array<std::string_view, kFailReasonCount> kFailReasonNames = {
    "header", "variables", "project", "config", "template",
    "script", "request",   "status",  "answer", "complete",
};

// Indexed by the value of ZeebeMethod in ZeebeRequest, so reordering either one would mislabel
// calls.
constexpr std::array<std::string_view, 5> kZeebeMethodNames = {"ActivateJobs", "CompleteJob",
                                                               "FailJob", "Topology", "ThrowError"};
// The gRPC status names by code number, spelled as in the gateway errors the service logs.
constexpr std::array<std::string_view, 17> kGrpcCodeNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};
constexpr std::array<std::string_view, 3> kOriginNames = {"job", "test", "preview"};
constexpr std::array<std::string_view, 3> kScriptResultNames = {"ok", "error", "timeout"};
// 2xx … 5xx, then error.
constexpr std::array<std::string_view, 5> kStatusClasses = {"2xx", "3xx", "4xx", "5xx", "error"};

// Gives an index into kStatusClasses: 404 / 100 - 2 is 2, "4xx". Anything outside 200 to 599, such
// as 0 or 101, becomes 4, "error".
size_t statusClassIndex(int status) {
    if (status >= 200 && status <= 599) {
        return static_cast<size_t>(status / 100 - 2);
    }
    return 4;
}

// Holds direct references to children and families, so that counting needs no lookup by name.
// Children fetched with WithLabels({}) exist from the start and print as 0; those behind
// IndexedChildren appear only once their index is first used.
struct Metrics {
    explicit Metrics(Registry& r)
        : build_info(r.AddGauge("kestrune_build_info",
                                "A constant 1 labelled with the running version.",
                                {"version"})),
          jobs_activated(r.AddCounter("kestrune_jobs_activated_total",
                                      "Jobs handed to the worker by the gateway.")
                             .WithLabels({})),
          jobs_completed(
              r.AddCounter("kestrune_jobs_completed_total", "Jobs completed at the gateway.")
                  .WithLabels({})),
          jobs_failed_family(r.AddCounter(
              "kestrune_jobs_failed_total", "Jobs failed, by the step that failed.", {"reason"})),
          jobs_failed(
              jobs_failed_family,
              [](size_t i) { return std::vector<std::string>{std::string(kFailReasonNames[i])}; }),
          jobs_in_flight(r.AddGauge("kestrune_jobs_in_flight",
                                    "Jobs activated and not yet finished by the worker.")
                             .WithLabels({})),
          job_duration(
              r.AddHistogram(
                   "kestrune_job_duration_seconds",
                   "Time from a handler taking an activated job to its completion or failure.",
                   {},
                   DurationBuckets())
                  .WithLabels({})),
          zeebe_family(r.AddCounter("kestrune_zeebe_requests_total",
                                    "Calls to the Zeebe gateway by method and gRPC status.",
                                    {"method", "code"})),
          zeebe(zeebe_family,
                [](size_t i) {
                    // Splits the flat index made by ZeebeRequest: 31 / 17 is 1, CompleteJob, and
                    // 31 % 17 is 14, Unavailable. The values must come in the order of the
                    // family's label names.
                    return std::vector<std::string>{
                        std::string(kZeebeMethodNames[i / kGrpcCodeNames.size()]),
                        std::string(kGrpcCodeNames[i % kGrpcCodeNames.size()])};
                }),
          webhook_family(r.AddCounter("kestrune_webhook_requests_total",
                                      "Webhook calls by origin and answer status class.",
                                      {"origin", "status_class"})),
          webhook(webhook_family,
                  [](size_t i) {
                      // Reverses the index made by WebhookRequest: 7 / 5 is 1, "test", and 7 % 5
                      // is 2, "4xx".
                      return std::vector<std::string>{
                          std::string(kOriginNames[i / kStatusClasses.size()]),
                          std::string(kStatusClasses[i % kStatusClasses.size()])};
                  }),
          webhook_duration_family(r.AddHistogram("kestrune_webhook_request_duration_seconds",
                                                 "Webhook call time by origin.",
                                                 {"origin"},
                                                 DurationBuckets())),
          webhook_duration(
              webhook_duration_family,
              [](size_t i) { return std::vector<std::string>{std::string(kOriginNames[i])}; }),
          scripts_family(r.AddCounter("kestrune_script_evaluations_total",
                                      "Script placeholder evaluations by result.",
                                      {"result"})),
          scripts(scripts_family,
                  [](size_t i) {
                      return std::vector<std::string>{std::string(kScriptResultNames[i])};
                  }),
          script_duration(r.AddHistogram("kestrune_script_duration_seconds",
                                         "Script placeholder evaluation time.",
                                         {},
                                         DurationBuckets())
                              .WithLabels({})),
          platform_family(r.AddCounter("kestrune_platform_requests_total",
                                       "Calls to the platform's REST services by status class.",
                                       {"status_class"})),
          platform(
              platform_family,
              [](size_t i) { return std::vector<std::string>{std::string(kStatusClasses[i])}; }),
          redis_errors(
              r.AddCounter("kestrune_redis_errors_total", "Failed Redis commands.").WithLabels({})),
          http_family(r.AddCounter("kestrune_http_requests_total",
                                   "Requests to the main HTTP listener by route and status code.",
                                   {"route", "code"})),
          jobs_errored(r.AddCounter("kestrune_jobs_errored_total",
                                    "Jobs ended with a BPMN error (ThrowError) at the gateway.")
                           .WithLabels({})),
          webhook_tokens(r.AddCounter("kestrune_webhook_token_requests_total",
                                      "Token requests of the webhook credential profiles by "
                                      "profile and result.",
                                      {"profile", "result"})) {}

    // Members are initialized in declaration order, so each family must stand before the
    // IndexedChildren that refers to it. The same order decides how the families are registered
    // and therefore written.
    GaugeFamily& build_info;
    Counter& jobs_activated;
    Counter& jobs_completed;
    CounterFamily& jobs_failed_family;
    IndexedChildren<Counter, kFailReasonCount> jobs_failed;
    Gauge& jobs_in_flight;
    Histogram& job_duration;
    CounterFamily& zeebe_family;
    // One slot for each pair of method and code, 5 * 17 = 85.
    IndexedChildren<Counter, kZeebeMethodNames.size() * kGrpcCodeNames.size()> zeebe;
    CounterFamily& webhook_family;
    IndexedChildren<Counter, kOriginNames.size() * kStatusClasses.size()> webhook;
    HistogramFamily& webhook_duration_family;
    IndexedChildren<Histogram, kOriginNames.size()> webhook_duration;
    CounterFamily& scripts_family;
    IndexedChildren<Counter, kScriptResultNames.size()> scripts;
    Histogram& script_duration;
    CounterFamily& platform_family;
    IndexedChildren<Counter, kStatusClasses.size()> platform;
    Counter& redis_errors;
    CounterFamily& http_family;
    Counter& jobs_errored;
    CounterFamily& webhook_tokens;
};

// Never destroyed: threads may still count while the process ends.
Registry& registry() {
    static auto* instance = new Registry();
    return *instance;
}

std::mutex queue_source_mutex;  // guards queue_source
std::function<QueueRejections()> queue_source;

// Writes a whole family by hand, header lines included, because the counts are kept elsewhere and
// read at exposition. They are printed as delivered, so the source must return running totals, not
// increments.
void writeQueueRejections(std::string& out) {
    std::function<QueueRejections()> read;
    {
        // Copies the callback under the lock and calls it after release, so a slow source does not
        // hold up WatchQueueRejections.
        std::scoped_lock lock(queue_source_mutex);
        read = queue_source;
    }
    // Before a source is set the rows are still written, from a default QueueRejections.
    const QueueRejections counts = read ? read() : QueueRejections{};
    out +=
        "# HELP kestrune_queue_rejections_total Work refused because a bounded queue was full.\n";
    out += "# TYPE kestrune_queue_rejections_total counter\n";
    const std::pair<const char*, uint64_t> rows[] = {{"cpu", counts.cpu},
                                                     {"lookup", counts.lookup},
                                                     {"http", counts.http},
                                                     {"gateway", counts.gateway}};
    for (const auto& [queue, n] : rows) {
        // Doubled braces are fmt's escape for the literal ones around the label.
        out += fmt::format("kestrune_queue_rejections_total{{queue=\"{}\"}} {}\n", queue, n);
    }
}

// Builds the metrics once, on first use; the static's initialization makes concurrent first
// callers wait for it. The initializer must use registry() and not Default(), which would enter
// m() again before it has finished.
Metrics& m() {
    static Metrics* metrics = [] {
        auto* made = new Metrics(registry());
        registry().AddCollector(
            [](std::string& out) { WriteProcessMetrics(ReadProcessStats(), out); });
        registry().AddCollector(writeQueueRejections);
        return made;
    }();
    return *metrics;
}

}  // namespace

Registry& Default() {
    // Registers everything first, so an exposition has the families even if nothing has been
    // counted yet.
    m();
    return registry();
}

void WatchQueueRejections(std::function<QueueRejections()> read) {
    // Ensures the collector is registered, and does so before queue_source_mutex is taken, so the
    // registry's lock is not acquired inside it.
    m();
    std::scoped_lock lock(queue_source_mutex);
    queue_source = std::move(read);
}

// Children are never removed, so a second call with another version would leave both at 1.
void SetBuildInfo(std::string_view version) {
    m().build_info.WithLabels({std::string(version)}).Set(1);
}

// Indexes without a range check, unlike IndexedChildren::At, so the reason must be one of the
// named ones.
std::string_view FailReasonName(FailReason reason) {
    return kFailReasonNames[static_cast<size_t>(reason)];
}

// n must not be negative: the cast would turn it into a huge counter increment. The gauge rises
// here and falls only through JobsLeft.
void JobsActivated(int n) {
    auto& metrics = m();
    metrics.jobs_activated.Inc(static_cast<uint64_t>(n));
    metrics.jobs_in_flight.Add(n);
}

// JobCompleted, JobFailed and JobErrored leave the in-flight gauge alone, so the caller must
// report departures here as well.
void JobsLeft(int n) {
    m().jobs_in_flight.Sub(n);
}

// Completed, failed and errored jobs share one duration histogram, whose count is thus the sum of
// the three outcomes.
void JobCompleted(double seconds) {
    auto& metrics = m();
    metrics.jobs_completed.Inc();
    metrics.job_duration.Observe(seconds);
}

void JobFailed(FailReason reason, double seconds) {
    auto& metrics = m();
    metrics.jobs_failed.At(static_cast<size_t>(reason)).Inc();
    metrics.job_duration.Observe(seconds);
}

void JobErrored(double seconds) {
    auto& metrics = m();
    metrics.jobs_errored.Inc();
    metrics.job_duration.Observe(seconds);
}

void ZeebeRequest(ZeebeMethod method, int code) {
    // Codes outside the table count as 2, "Unknown". Without this, code 17 would spill into the
    // next method's row: 0 * 17 + 17 is CompleteJob with OK.
    const size_t code_index = code >= 0 && static_cast<size_t>(code) < kGrpcCodeNames.size()
                                  ? static_cast<size_t>(code)
                                  : 2;
    m().zeebe.At(static_cast<size_t>(method) * kGrpcCodeNames.size() + code_index).Inc();
}

void WebhookRequest(Origin origin, int status, double seconds) {
    auto& metrics = m();
    const auto o = static_cast<size_t>(origin);
    // Origin 1 with status 503 gives 1 * 5 + 3 = 8, which the label function reads back as "test"
    // and "5xx".
    metrics.webhook.At(o * kStatusClasses.size() + statusClassIndex(status)).Inc();
    metrics.webhook_duration.At(o).Observe(seconds);
}

void ScriptEvaluated(ScriptResult result, double seconds) {
    auto& metrics = m();
    metrics.scripts.At(static_cast<size_t>(result)).Inc();
    metrics.script_duration.Observe(seconds);
}

// A timeout is recognized only by this wording in the error text; if the text changed, timeouts
// would count as plain errors. The text is ignored when ok is true.
ScriptResult ScriptResultOf(bool ok, std::string_view error_text) {
    if (ok) {
        return ScriptResult::kOk;
    }
    return error_text.find("execution terminated") != std::string_view::npos
               ? ScriptResult::kTimeout
               : ScriptResult::kError;
}

void PlatformRequest(int status) {
    m().platform.At(statusClassIndex(status)).Inc();
}

void WebhookTokenRequest(std::string_view profile, bool ok) {
    // Looks the child up under the family's lock at each call, since profiles are not known in
    // advance. Each new profile name adds series that stay for the life of the process.
    m().webhook_tokens.WithLabels({std::string(profile), ok ? "ok" : "error"}).Inc();
}

void RedisError() {
    m().redis_errors.Inc();
}

std::string_view StatusClass(int status) {
    return kStatusClasses[statusClassIndex(status)];
}

// The label function captures this to read pattern when a code is first counted, so a Route must
// keep its address; HttpRequests therefore holds it by unique_ptr.
struct HttpRequests::Route {
    Route(CounterFamily& family, std::string p)
        : pattern(std::move(p)), codes(family, [this](size_t code) {
              return std::vector<std::string>{pattern, std::to_string(code)};
          }) {}
    std::string pattern;
    IndexedChildren<Counter, 600> codes;  // by status code; 599 and above share the last
};

// A family passed in must have the labels route and code, in that order, and must outlive this
// object. Null selects the shared family.
HttpRequests::HttpRequests(std::vector<std::string> routes, CounterFamily* family) {
    CounterFamily& f = family != nullptr ? *family : m().http_family;
    // Appended last, because Count relies on the final entry being the fallback.
    routes.emplace_back("other");
    for (auto& route : routes) {
        routes_.push_back(std::make_unique<Route>(f, std::move(route)));
    }
}

// Defaulted here, where Route is a complete type, as unique_ptr needs in order to delete it.
HttpRequests::~HttpRequests() = default;

// Compares the route with each known pattern in turn. An empty or unknown one counts as "other",
// so its text never becomes a label and the number of series stays bounded. routes_ is not changed
// after construction, so the search needs no lock.
void HttpRequests::Count(std::string_view route, int code) {
    Route* match = routes_.back().get();
    if (!route.empty()) {
        // Stops before the last entry, which is already the default match.
        for (size_t i = 0; i + 1 < routes_.size(); ++i) {
            if (routes_[i]->pattern == route) {
                match = routes_[i].get();
                break;
            }
        }
    }
    // Zero and negative codes share child 0, since a negative int cast to size_t would land in the
    // last one. 404 uses child 404, and 700 is counted under 599.
    match->codes.At(code > 0 ? static_cast<size_t>(code) : 0).Inc();
}

}  // namespace kestrune::metrics
