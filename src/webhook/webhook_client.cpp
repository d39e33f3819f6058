#include "webhook/webhook_client.h"

#include <string_view>
#include <utility>

#include "exec/work_pool.h"
#include "flow/flow.h"
#include "logger/logger.h"
#include "net/http_loop.h"
#include "webhook/handler.h"

namespace kestrune::webhook {
namespace {

constexpr std::string_view kMsgLoopFailure = "webhook pipeline: {}";

void report(const std::string& text) {
    logger::Errorf(kMsgLoopFailure, text);
}

}  // namespace

Result<CleanFunc> WebhookClient::Start() {
    auto pool =
        exec::WorkPool::Start(CPUThreads > 0 ? CPUThreads : exec::WorkPool::DefaultSize(), report);
    if (!pool) {
        return Fail(pool.error());
    }
    auto loop = net::http::Loop::Start(report);
    if (!loop) {
        (*pool)->Close();
        return Fail(loop.error());
    }
    CallRunner runner{*loop, *pool};
    std::shared_ptr<zeebe::JobClient> client = ZeebeClient;
    auto worker = zeebe::OpenAsyncJobWorker(
        ZeebeClient, Worker,
        [self = shared_from_this(), runner, client](std::shared_ptr<const zeebe::Job> job,
                                                    zeebe::JobDone done) {
            // Decoding and templates (platform lookups and scripts included) on a CPU thread.
            bool posted = runner.pool->Post([self, runner, client, job, done] {
                flow::FlowAsync(
                    logger::Context{}, client, job, *self->APIClient,
                    [runner, key = job->key()](const std::string& project_id,
                                               const util::json::Value& config,
                                               std::function<void(flow::Reply)> next) {
                        handleWebhookAsync(project_id, config, key, runner, std::move(next));
                    },
                    done, self->Outcomes);
            });
            if (!posted) {
                done();  // closing: the job is left to its lock time-out
            }
        });
    if (!worker) {
        runner.loop->Close();
        runner.pool->Close();
        return Fail(worker.error());
    }
    std::shared_ptr<zeebe::JobWorker> opened = std::move(*worker);
    return CleanFunc([opened, runner] {
        opened->Close();
        runner.loop->Close();
        runner.pool->Close();
    });
}

void WebhookClient::handleJobNew(zeebe::JobClient& client, const zeebe::Job& job) const {
    flow::Flow(
        logger::Context{}, client, job, *APIClient,
        [key = job.key()](const std::string& project_id, const util::json::Value& config) {
            return handleWebhook(project_id, config, key);
        },
        Outcomes);
}

}  // namespace kestrune::webhook
