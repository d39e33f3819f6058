#pragma once

// The service's object graph, built once at start and read-only afterwards.

#include <memory>
#include <utility>

#include "util/result.h"
#include "web/engine.h"
#include "webhook/webhook_client.h"

namespace kestrune::app {

struct Injector {
    std::shared_ptr<webhook::WebhookClient> WebhookBll;
    std::shared_ptr<web::Engine> Engine;
};

// Builds the graph in its fixed order: Zeebe client, Redis client, API client, webhook worker,
// HTTP engine. On failure whatever was already created is released before the error is
// returned; on success the clean-up closes the Redis client, then the Zeebe client.
Result<std::pair<std::shared_ptr<Injector>, CleanFunc>> BuildInjector();

}  // namespace kestrune::app
