#pragma once

// The frame every job runs through: decode the job, fill in the templates of its `config`
// header, call the worker's handler, store its result under the task's element id and complete
// the job; any error fails the job with the error text. Stateless; runs on any number of job
// threads at once.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/client.h"
#include "logger/logger.h"
#include "util/json.h"
#include "util/result.h"
#include "zeebe/client.h"

namespace kestrune::flow {

using Object = std::map<std::string, util::json::Value>;

// The worker's work for one job: the project id and the filled-in configuration in, the result
// table out. A result returned together with an error is dropped.
using Handler =
    std::function<Result<Object>(const std::string& project_id, const util::json::Value& config)>;

// Runs the job through flowHandler; completes it, or logs the error and fails it.
void Flow(const logger::Context& ctx,
          zeebe::JobClient& client,
          const zeebe::Job& job,
          api::Client& api_client,
          const Handler& handler);

// Continues a job started by FlowAsync; done may run on any thread, once.
using AsyncHandler = std::function<void(const std::string& project_id,
                                        const util::json::Value& config,
                                        std::function<void(Result<Object>)> done)>;

// The same frame without waiting: decodes the job and fills in its templates on the calling
// thread, then hands it to handler; whatever thread handler's done runs on builds the
// completion and sends it (or the failure) without blocking. finished runs once the gateway has
// answered the job's last command (or it could not be sent).
void FlowAsync(const logger::Context& ctx,
               const std::shared_ptr<zeebe::JobClient>& client,
               const std::shared_ptr<const zeebe::Job>& job,
               api::Client& api_client,
               const AsyncHandler& handler,
               const std::function<void()>& finished);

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

// The completion's variables: the job's with the handler's result under the task's element id.
Result<std::string> completionOf(const zeebe::Job& job,
                                 PreparedJob& prepared,
                                 Result<Object> result);

Result<void> flowHandler(const logger::Context& ctx,
                         zeebe::JobClient& client,
                         const zeebe::Job& job,
                         api::Client& api_client,
                         const Handler& handler);

}  // namespace kestrune::flow
