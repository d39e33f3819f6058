#pragma once

// The frame every job runs through: decode the job, fill in the templates of its `config`
// header, call the worker's handler, store its result under the task's element id and complete
// the job; any error fails the job with the error text. Stateless; runs on any number of job
// threads at once.

#include <functional>
#include <map>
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

Result<void> flowHandler(const logger::Context& ctx,
                         zeebe::JobClient& client,
                         const zeebe::Job& job,
                         api::Client& api_client,
                         const Handler& handler);

}  // namespace kestrune::flow
