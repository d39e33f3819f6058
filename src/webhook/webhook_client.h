#pragma once

// The webhook worker: registers with Zeebe for the configured job type and runs every activated
// job through the flow frame with the webhook handler. Read-only after construction; its
// clients are safe for concurrent use.
//
// A job holds no thread while it waits: its templates, script, answer and JSON work run on a
// fixed pool of CPU threads, its webhook call on one HTTP event loop, its CompleteJob or
// FailJob on the gateway client's completion queue. Worker.Concurrency bounds the jobs in
// progress, not the threads.

#include <memory>
#include <string>

#include "api/client.h"
#include "flow/flow.h"
#include "redisdb/client.h"
#include "util/result.h"
#include "zeebe/client.h"
#include "zeebe/worker.h"

namespace kestrune::webhook {

// Made with std::make_shared: the open worker keeps the object alive through shared_from_this.
class WebhookClient : public std::enable_shared_from_this<WebhookClient> {
public:
    std::shared_ptr<zeebe::Client> ZeebeClient;
    std::shared_ptr<redisdb::Client> RedisClient;  // held for the graph; the work does not use it
    std::shared_ptr<api::Client> APIClient;
    // The job type to ask for (the configuration's FlowTypeName) and the worker's other
    // settings; the defaults are what the gateway must see.
    zeebe::JobWorkerConfig Worker;
    // CPU threads for the jobs' work; 0: the machine's cores, at least 2.
    std::size_t CPUThreads = 0;
    // How jobs end: message bound, default retry back-off, result-only completions.
    flow::OutcomeSettings Outcomes;

    // Opens the job worker with its CPU pool and HTTP loop. The clean-up stops activating, lets
    // the jobs in flight finish (for at most Worker.CloseGrace), then stops the loop and the
    // pool; jobs still running then are left to their lock time-out.
    Result<CleanFunc> Start();

    // One activated job, on a handler thread (the blocking form, kept for tools and tests).
    void handleJobNew(zeebe::JobClient& client, const zeebe::Job& job) const;
};

}  // namespace kestrune::webhook
