#include "app/injector.h"

#include <fmt/format.h>

#include "app/config.h"
#include "app/dependency.h"
#include "webhook/server.h"
#include "webhook/webhook.h"

namespace kestrune::app {
namespace {

constexpr int64_t kMaxJobsActiveLimit = 10000;
constexpr std::string_view kMsgBadMaxJobs = "Zeebe.MaxJobsActive must be between 1 and {}, got {}";
constexpr std::string_view kMsgBadConcurrency =
    "Zeebe.Concurrency must be between 1 and Zeebe.MaxJobsActive ({}), got {}";
constexpr std::string_view kMsgBadAnswerLength =
    "Webhook.MaxAnswerLength must not be negative, got {}";
constexpr std::string_view kMsgBadNetworks = "Webhook.DenyNetworks/AllowNetworks: ";

// The worker's limits from the Zeebe record; absent settings keep the worker's defaults.
Result<void> workerSettings(const kestrune::config::Zeebe& z, zeebe::JobWorkerConfig& w) {
    const int64_t max_jobs = z.MaxJobsActive.value_or(w.MaxJobsActive);
    if (max_jobs < 1 || max_jobs > kMaxJobsActiveLimit) {
        return Fail(fmt::format(kMsgBadMaxJobs, kMaxJobsActiveLimit, max_jobs));
    }
    const int64_t concurrency = z.Concurrency.value_or(w.Concurrency);
    if (concurrency < 1 || concurrency > max_jobs) {
        return Fail(fmt::format(kMsgBadConcurrency, max_jobs, concurrency));
    }
    w.MaxJobsActive = static_cast<int32_t>(max_jobs);
    w.Concurrency = static_cast<int>(concurrency);
    return {};
}

Result<webhook::CallPolicy> callPolicy(const kestrune::config::Webhook& cfg) {
    webhook::CallPolicy policy;
    if (cfg.MaxAnswerLength < 0) {
        return Fail(fmt::format(kMsgBadAnswerLength, cfg.MaxAnswerLength));
    }
    if (cfg.MaxAnswerLength > 0) {
        policy.MaxAnswerLength = static_cast<std::size_t>(cfg.MaxAnswerLength);
    }
    auto egress =
        util::net::EgressPolicy::Parse(cfg.DenyNetworks.value_or(std::vector<std::string>{}),
                                       cfg.AllowNetworks.value_or(std::vector<std::string>{}));
    if (!egress) {
        return Wrap(kMsgBadNetworks, "", egress.error());
    }
    if (!egress->Empty()) {
        policy.Egress = std::make_shared<const util::net::EgressPolicy>(std::move(*egress));
    }
    return policy;
}

}  // namespace

Result<std::pair<std::shared_ptr<Injector>, CleanFunc>> BuildInjector() {
    const auto& c = config::C();

    zeebe::JobWorkerConfig worker_cfg;
    worker_cfg.JobType = c.FlowTypeName;
    if (auto set = workerSettings(c.Zeebe, worker_cfg); !set) {
        return Fail(set.error());
    }
    auto policy = callPolicy(c.Webhook);
    if (!policy) {
        return Fail(policy.error());
    }
    webhook::SetCallPolicy(std::move(*policy));

    auto zeebe_client = InitZeebeClient();
    if (!zeebe_client) {
        return Fail(zeebe_client.error());
    }
    auto redis_client = InitRedisDB();
    if (!redis_client) {
        zeebe_client->clean();
        return Fail(redis_client.error());
    }
    auto api_client = InitAPIClient(redis_client->value);

    auto webhook_bll = std::make_shared<webhook::WebhookClient>();
    webhook_bll->ZeebeClient = zeebe_client->value;
    webhook_bll->RedisClient = redis_client->value;
    webhook_bll->APIClient = api_client;
    webhook_bll->Worker = std::move(worker_cfg);

    auto engine =
        webhook::InitWebEngine(c.RunMode, c.HTTP, c.CORS, c.Preview.Enable ? api_client : nullptr);
    if (!engine) {
        redis_client->clean();
        zeebe_client->clean();
        return Fail(engine.error());
    }

    auto injector = std::make_shared<Injector>();
    injector->WebhookBll = webhook_bll;
    injector->Engine = *engine;
    CleanFunc clean = [redis_clean = redis_client->clean, zeebe_clean = zeebe_client->clean] {
        redis_clean();
        zeebe_clean();
    };
    return std::pair{injector, clean};
}

}  // namespace kestrune::app
