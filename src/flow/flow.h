#pragma once

// The frame every job runs through: decode the job, fill in the templates of its `config`
// header, call the worker's handler, store its result under the task's element id and complete
// the job; any error fails the job with the error text, and a handler may end it with a BPMN
// error instead. How the job ends is one Outcome, decided without the gateway and then sent.
// Stateless; runs on any number of job threads at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/client.h"
#include "logger/logger.h"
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
};

// The worker's work for one job: the project id and the filled-in configuration in, the
// reply out. A result returned together with an error is dropped.
using Handler =
    std::function<Reply(const std::string& project_id, const util::json::Value& config)>;

// Runs the job through flowHandler and sends its outcome; a refused completion or error
// fails the job with "发请求错误,<refusal>".
void Flow(const logger::Context& ctx,
          zeebe::JobClient& client,
          const zeebe::Job& job,
          api::Client& api_client,
          const Handler& handler,
          const OutcomeSettings& settings = {});

// Continues a job started by FlowAsync; done may run on any thread, once.
using AsyncHandler = std::function<void(const std::string& project_id,
                                        const util::json::Value& config,
                                        std::function<void(Reply)> done)>;

// The same frame without waiting: decodes the job and fills in its templates on the calling
// thread, then hands it to handler; whatever thread handler's done runs on builds the
// outcome and sends it without blocking. finished runs once the gateway has answered the job's
// last command (or it could not be sent).
void FlowAsync(const logger::Context& ctx,
               const std::shared_ptr<zeebe::JobClient>& client,
               const std::shared_ptr<const zeebe::Job>& job,
               api::Client& api_client,
               const AsyncHandler& handler,
               const std::function<void()>& finished,
               const OutcomeSettings& settings = {});

// What the frame keeps of a job between filling in its templates and completing it.
struct PreparedJob {
    std::string project_id;
    util::json::Value config;     // filled in
    util::json::Value variables;  // the job's own
};

// Decodes the job and fills in its templates.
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

// Decodes the job, fills in its templates and runs handler: the job's outcome, nothing sent.
Outcome flowHandler(const logger::Context& ctx,
                    const zeebe::Job& job,
                    api::Client& api_client,
                    const Handler& handler,
                    const OutcomeSettings& settings = {});

}  // namespace kestrune::flow
