#pragma once

// The designer preview: a webhook description runs against sample variables through the job's
// own path (decoding, templates, scripts, platform lookups, the call, the answer's handling and
// the completion or failure it would lead to) without a process instance, and the answer shows
// every step: the filled-in description, the request, the answer, the outcome, the parameters
// and the timings. Nothing is sent to the workflow engine.

#include <chrono>
#include <cstddef>
#include <memory>

#include "api/client.h"
#include "flow/flow.h"
#include "web/engine.h"
#include "webhook/webhook.h"

namespace kestrune::webhook {

struct PreviewOptions {
    std::chrono::milliseconds time_limit = kRequestLimit;  // of the webhook call
    // Previews running at once; beyond it a preview answers 503 (scripts run on the request's
    // thread, each with its own heap).
    std::size_t max_running = 4;
    // How jobs end (message bound, back-off, result-only), as the worker has them.
    flow::OutcomeSettings outcome;
};

// Handler of POST /kestrune/preview. Platform lookups go through api_client. Safe on any number
// of request threads at once.
web::HandlerFunc NewPreviewHandler(std::shared_ptr<api::Client> api_client,
                                   PreviewOptions options = {});

}  // namespace kestrune::webhook
