#pragma once

// The `enqueue` command: puts one job with a webhook description into a running development
// gateway through its control API, waits for the worker's outcome and prints it.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kestrune::devgateway {

struct EnqueueOptions {
    std::string http = "127.0.0.1:26580";  // the control API
    std::string type = "webhook";
    std::string bpmn_process_id = "process";
    std::string element_id = "task";
    std::string config;            // the webhook description: JSON text or a file holding it
    std::string variables = "{}";  // JSON object text
    int32_t retries = 3;
    int64_t wait_seconds = 30;
};

// Enqueues the job and waits up to wait_seconds for its completion, BPMN error or first
// failure. Prints the completion's variables, the error (errorCode, errorMessage, variables) or
// the failures as indented JSON on out; problems on err.
// Returns the exit status: 0 when the job completed, 1 otherwise.
int RunEnqueue(const EnqueueOptions& opts, std::ostream& out, std::ostream& err);

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// One HTTP/1.1 request to host:port on its own connection, bounded by limit as a whole.
Result<HttpAnswer> HttpCall(std::string_view address,
                            std::string_view method,
                            std::string_view target,
                            std::string body,
                            std::chrono::milliseconds limit);

}  // namespace kestrune::devgateway
