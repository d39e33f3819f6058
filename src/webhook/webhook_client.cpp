#include "webhook/webhook_client.h"

#include <utility>

#include "flow/flow.h"
#include "webhook/handler.h"

namespace kestrune::webhook {

Result<CleanFunc> WebhookClient::Start() {
    auto worker = zeebe::OpenJobWorker(
        ZeebeClient, Worker,
        [self = shared_from_this()](zeebe::JobClient& client, const zeebe::Job& job) {
            self->handleJobNew(client, job);
        });
    if (!worker) {
        return Fail(worker.error());
    }
    std::shared_ptr<zeebe::JobWorker> opened = std::move(*worker);
    return CleanFunc([opened] { opened->Close(); });
}

void WebhookClient::handleJobNew(zeebe::JobClient& client, const zeebe::Job& job) const {
    flow::Flow(logger::Context{}, client, job, *APIClient,
               [](const std::string& project_id, const util::json::Value& config) {
                   return handleWebhook(project_id, config);
               });
}

}  // namespace kestrune::webhook
