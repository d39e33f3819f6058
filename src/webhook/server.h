#pragma once

// The test endpoint: a designer posts a webhook description and gets back the parameters its
// answer offers, with type names and example values. Nothing in the description is substituted.

#include <chrono>

#include "web/engine.h"
#include "webhook/webhook.h"

namespace kestrune::webhook {

// Handler of POST /kestrune/test. Safe on any number of request threads at once.
void handle(web::Context& c);

// As handle, with a shorter call limit for tests.
web::HandlerFunc NewTestHandler(std::chrono::milliseconds time_limit = kRequestLimit);

}  // namespace kestrune::webhook
