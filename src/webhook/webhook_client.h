#pragma once

// The webhook worker: registers with Zeebe for the configured job type and runs every activated
// job through the flow frame with the webhook handler. Read-only after construction; its
// clients are safe for concurrent use.
//
// A job holds no CPU thread while it waits: its decoding, templates, scripts, answer and JSON
// work run on a fixed pool of CPU threads, except the templates of a job that reads the
// platform or Redis, which run (scripts included) on a separate bounded pool of lookup threads;
// its webhook call runs on one HTTP event loop, its CompleteJob or FailJob on the gateway
// client's completion queue. Worker.Concurrency bounds the jobs in progress, not the threads.

#include <memory>
#include <string>

#include "api/client.h"
#include "exec/work_pool.h"
#include "flow/flow.h"
#include "net/http_loop.h"
#include "redisdb/client.h"
#include "util/result.h"
#include "zeebe/client.h"
#include "zeebe/worker.h"

namespace kestrune::webhook {

inline constexpr std::size_t kDefaultLookupThreads = 16;

// The machinery jobs and routes share: the CPU pool, the pool for jobs that read the platform or
// Redis, and the HTTP event loop.
struct Runners {
    std::shared_ptr<exec::WorkPool> cpu;
    std::shared_ptr<exec::WorkPool> lookups;
    std::shared_ptr<net::http::Loop> loop;
};

// Starts them; 0 threads: the machine's cores (at least 2) and kDefaultLookupThreads. The
// clean-up closes the loop, then the pools.
Result<WithCleanup<Runners>> StartRunners(std::size_t cpu_threads, std::size_t lookup_threads);

// Made with std::make_shared: the open worker keeps the object alive through shared_from_this.
class WebhookClient : public std::enable_shared_from_this<WebhookClient> {
public:
    std::shared_ptr<zeebe::Client> ZeebeClient;
    std::shared_ptr<redisdb::Client> RedisClient;  // held for the graph; the work does not use it
    std::shared_ptr<api::Client> APIClient;
    // The job type to ask for (the configuration's FlowTypeName) and the worker's other
    // settings; the defaults are what the gateway must see.
    zeebe::JobWorkerConfig Worker;
    // Where the jobs' work runs, shared with the routes; unset: Start starts its own with
    // CPUThreads and LookupThreads (0: the defaults) and its clean-up closes them.
    Runners Run;
    std::size_t CPUThreads = 0;
    std::size_t LookupThreads = 0;
    // How jobs end: message bound, default retry back-off, result-only completions.
    flow::OutcomeSettings Outcomes;

    // Opens the job worker with its pools and HTTP loop. The clean-up stops activating, lets
    // the jobs in flight finish (for at most Worker.CloseGrace), then stops the loop and the
    // pools; a job still running then is handed back (its retries unchanged).
    Result<CleanFunc> Start();
};

}  // namespace kestrune::webhook
