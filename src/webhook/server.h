#pragma once

// The test endpoint: a designer posts a webhook description and gets back the parameters its
// answer offers, with type names and example values. Nothing in the description is substituted.

#include <chrono>
#include <memory>
#include <string>

#include "config/records.h"
#include "util/result.h"
#include "web/engine.h"
#include "webhook/webhook.h"

namespace kestrune::webhook {

// Handler of POST /kestrune/test. Safe on any number of request threads at once.
void handle(web::Context& c);

// The service's engine: middleware, not-found answers and the route POST /kestrune/test.
// Fails only for an unknown run mode or an unusable CORS record.
Result<std::shared_ptr<web::Engine>> InitWebEngine(const std::string& run_mode,
                                                   const config::HTTP& http,
                                                   const config::CORS& cors);

// As handle, with a shorter call limit for tests.
web::HandlerFunc NewTestHandler(std::chrono::milliseconds time_limit = kRequestLimit);

}  // namespace kestrune::webhook
