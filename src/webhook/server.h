#pragma once

// The test endpoint: a designer posts a webhook description and gets back the parameters its
// answer offers, with type names and example values. Nothing in the description is substituted.

#include <chrono>
#include <memory>
#include <string>

#include "api/client.h"
#include "config/records.h"
#include "flow/flow.h"
#include "util/json.h"
#include "util/result.h"
#include "web/engine.h"
#include "webhook/webhook.h"

namespace kestrune::webhook {

// Handler of POST /kestrune/test. Safe on any number of request threads at once.
void handle(web::Context& c);

// The service's engine: middleware, not-found answers and the route POST /kestrune/test; with
// preview_api also POST /kestrune/preview, whose platform lookups go through it and whose
// outcomes follow preview_outcomes, and the playground page (GET /kestrune/playground). Fails only
// for an unknown run mode or an unusable CORS record.
Result<std::shared_ptr<web::Engine>> InitWebEngine(
    const std::string& run_mode,
    const config::HTTP& http,
    const config::CORS& cors,
    std::shared_ptr<api::Client> preview_api = nullptr,
    const flow::OutcomeSettings& preview_outcomes = {});

// As handle, with a shorter call limit for tests.
web::HandlerFunc NewTestHandler(std::chrono::milliseconds time_limit = kRequestLimit);

// The first JSON value of the request body, with a streaming decoder's messages ("EOF",
// "unexpected EOF", "invalid character ...").
Result<util::json::OrderedValue> ReadFirstJsonValue(web::Context& c);

// Logs the unread rest of the body at warning level and answers 400 "解析参数错误:<error>"; a
// body whose values would take more memory than decoding allows gets 413 "request body too large
// to decode: <error>" instead.
void AnswerBadParams(web::Context& c, const Error& error);

}  // namespace kestrune::webhook
