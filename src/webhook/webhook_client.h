#pragma once

// The webhook worker: registers with Zeebe for the configured job type and runs every activated
// job through the flow frame with the webhook handler. Read-only after construction; its
// clients are safe for concurrent use.

#include <memory>
#include <string>

#include "api/client.h"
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

    // Opens the job worker. The clean-up stops activating, lets the jobs in flight finish (for
    // at most Worker.CloseGrace) and returns.
    Result<CleanFunc> Start();

    // One activated job, on a handler thread.
    void handleJobNew(zeebe::JobClient& client, const zeebe::Job& job) const;
};

}  // namespace kestrune::webhook
