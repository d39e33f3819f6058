#pragma once

// The frame every job runs through: decode the job, fill in the templates of its `config`
// header, call the worker's handler, store its result under the task's element id and complete
// the job; any error fails the job with the error text, and a handler may end it with a BPMN
// error instead. How the job ends is one Outcome, decided without the gateway and then sent.
// Stateless; runs on any number of job threads at once. Every job's end is owned by one JobEnd.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/client.h"
#include "exec/work_pool.h"
#include "flow/step.h"
#include "logger/logger.h"
#include "metrics/service.h"
#include "util/json.h"
#include "util/result.h"
#include "zeebe/client.h"

namespace kestrune::flow {

using Object = std::map<std::string, util::json::Value>;

// A BPMN error a handler raises instead of completing the job; the process's error catch
// events match its code.
struct ThrownError {
    std::string code;
    std::string message;  // bounded when sent
    // Set at the catch event under the task's element id; null: none.
    util::json::Value variables;
};

// What the worker's handler gives for one job: its result table (or error) and how the job ends
// besides. Made from a plain result, so a handler that has nothing more returns just that.
struct Reply {
    Reply() = default;
    Reply(Result<Object> r) : result(std::move(r)) {}         // NOLINT(google-explicit-constructor)
    Reply(tl::unexpected<Error> e) : result(std::move(e)) {}  // NOLINT(google-explicit-constructor)
    Reply(Object o) : result(std::move(o)) {}                 // NOLINT(google-explicit-constructor)

    Result<Object> result;
    std::optional<ThrownError> thrown;  // set: the job ends with ThrowError, result unused
    // The job's own settings; absent: the service's.
    std::optional<std::chrono::milliseconds> retry_back_off;
    std::optional<bool> result_only;
};

inline constexpr std::size_t kDefaultMaxMessageLength = 16384;

// The service's settings for how jobs end; read-only once the worker runs.
struct OutcomeSettings {
    // Bound of every failure and error message, in bytes.
    std::size_t max_message_length = kDefaultMaxMessageLength;
    std::chrono::milliseconds retry_back_off{0};
    bool complete_with_result_only = false;
};

// How one job ends, decided without a gateway; the frame sends it.
struct Outcome {
    enum class Kind { kComplete, kFail, kError };
    Kind kind = Kind::kFail;
    // kComplete: the completion's variables; kError: the error's (JSON object text, may be "").
    std::string variables;
    // kFail, kError: valid UTF-8 of at most max_message_length bytes.
    std::string message;
    std::string error_code;  // kError
    // Sent with every FailJob of the job, also when completing or raising the error fails.
    std::chrono::milliseconds retry_back_off{0};
    // kFail: the step kind that failed, for the job metrics.
    metrics::FailReason reason = metrics::FailReason::kTemplate;
};

// Continues a job once its templates are filled in: the project id and the filled-in
// configuration in, the reply to done; at marks the steps it reaches. done may run on any
// thread, once; a handler that drops it (or throws) leaves the job to its JobEnd, which fails
// it.
using AsyncHandler = std::function<void(const std::string& project_id,
                                        const util::json::Value& config,
                                        StepFunc at,
                                        std::function<void(Reply)> done)>;

// Where a job's steps run: decoding, templates, scripts, the answer's processing and the outcome
// on cpu; the templates of a job that reads the platform or Redis on lookups, so that a job
// waiting on a peer holds no CPU thread. Both bounded; a refused task ends the job.
struct JobRunners {
    std::shared_ptr<exec::WorkPool> cpu;
    std::shared_ptr<exec::WorkPool> lookups;  // null: cpu
};

// The one owner of a job's end. Exactly one end is sent: the outcome given to Send, or, when the
// owner goes away without one (an exception anywhere, a dropped callback, a closed pool or loop),
// a failure "job abandoned: <step>" (retries unchanged and no back-off once the service is
// stopping: the job is handed back). finished runs once after the gateway answered the last
// command, or when the command's answer can no longer come. Thread-safe.
class JobEnd {
public:
    JobEnd(logger::Context ctx,
           std::shared_ptr<zeebe::JobClient> client,
           std::shared_ptr<const zeebe::Job> job,
           OutcomeSettings settings,
           std::function<void()> finished,
           std::shared_ptr<const std::atomic<bool>> stopping = nullptr);
    ~JobEnd();
    JobEnd(const JobEnd&) = delete;
    JobEnd& operator=(const JobEnd&) = delete;

    // Records the step now running (named if the job is abandoned) and calls the step hook.
    void At(Step step);
    // Sends the outcome; later calls do nothing.
    void Send(Outcome outcome);
    // Ends the job with a failure "job abandoned: <why>".
    void Abandon(std::string_view why);

    const zeebe::Job& Job() const { return *job_; }
    const logger::Context& Context() const { return ctx_; }
    const OutcomeSettings& Settings() const { return settings_; }

private:
    void send(Outcome outcome, bool hand_back) noexcept;

    logger::Context ctx_;
    std::shared_ptr<zeebe::JobClient> client_;
    std::shared_ptr<const zeebe::Job> job_;
    OutcomeSettings settings_;
    std::function<void()> finished_;
    std::shared_ptr<const std::atomic<bool>> stopping_;
    metrics::Timer timer_;
    std::atomic<bool> sent_{false};
    std::atomic<Step> step_{Step::kDecode};
};

// ctx with the job's log fields (zeebe::JobLogFields): every line written through it names the
// job, whichever thread writes it.
logger::Context JobLogContext(const logger::Context& ctx, const zeebe::Job& job);

// The frame without waiting: decodes the job on a CPU thread, fills in its templates there (or
// on the lookup pool when they read the platform or Redis), then hands it to handler; whatever
// thread handler's done runs on builds the outcome and sends it without blocking. finished runs
// once, after the gateway answered the job's last command (or it could not be sent), whatever
// happened on the way. The frame's lines carry the job's log fields (JobLogContext); a handler
// that logs gets them from JobLogContext too.
void FlowAsync(const logger::Context& ctx,
               const std::shared_ptr<zeebe::JobClient>& client,
               const std::shared_ptr<const zeebe::Job>& job,
               std::shared_ptr<api::Client> api_client,
               const JobRunners& runners,
               AsyncHandler handler,
               std::function<void()> finished,
               const OutcomeSettings& settings = {},
               std::shared_ptr<const std::atomic<bool>> stopping = nullptr);

// What the frame keeps of a job between filling in its templates and completing it.
struct PreparedJob {
    std::string project_id;
    util::json::Value config;     // filled in
    util::json::Value variables;  // the job's own
};

// Decodes the job and fills in its templates; errors carry the step kind (ReasonOf).
Result<PreparedJob> prepareJob(const logger::Context& ctx,
                               const zeebe::Job& job,
                               api::Client& api_client);

// The completion's variables: the job's with the handler's result under the task's element id
// (result_only: the result alone under it).
Result<std::string> completionOf(const zeebe::Job& job,
                                 PreparedJob& prepared,
                                 Result<Object> result,
                                 bool result_only = false);

// How a prepared job ends after its handler replied.
Outcome OutcomeOf(const zeebe::Job& job,
                  PreparedJob& prepared,
                  Reply reply,
                  const OutcomeSettings& settings);

// A job that fails with error, its message bounded.
Outcome FailureOf(const Error& error,
                  std::chrono::milliseconds retry_back_off,
                  const OutcomeSettings& settings);

// Whether filling in config's templates may read the platform or Redis: a placeholder path
// with "#$" other than the clock's. Script placeholders count as what they are written as.
bool NeedsLookup(const util::json::Value& config);

}  // namespace kestrune::flow
