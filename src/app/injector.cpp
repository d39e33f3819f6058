/*
 * Turns the loaded configuration into the running object graph. BuildInjector first checks the
 * settings through small helpers that return either a finished value or an error text, and only
 * then opens connections, so a bad number ends the start with nothing to release. From the first
 * client on, every failure path releases what exists in reverse order of creation. On success the
 * clean-up functions of the runners and both clients are bundled into one, which the caller must
 * run after the server and the worker have stopped.
 */
#include "app/injector.h"

#include <fmt/format.h>

#include "app/config.h"
#include "app/dependency.h"
#include "metrics/service.h"
#include "webhook/handler.h"
#include "webhook/profiles.h"
#include "webhook/server.h"
#include "webhook/webhook.h"
#include "webhook/webhook_client.h"

namespace kestrune::app {
namespace {

constexpr int64_t kMaxJobsActiveLimit = 10000;
constexpr std::string_view kMsgBadMaxJobs = "Zeebe.MaxJobsActive must be between 1 and {}, got {}";
constexpr std::string_view kMsgBadConcurrency =
    "Zeebe.Concurrency must be between 1 and Zeebe.MaxJobsActive ({}), got {}";
constexpr std::string_view kMsgBadAnswerLength =
    "Webhook.MaxAnswerLength must not be negative, got {}";
constexpr std::string_view kMsgBadNetworks = "Webhook.DenyNetworks/AllowNetworks: ";
// The gateway refuses messages above 4 MiB; a bound below a few characters says nothing.
constexpr int64_t kMinMessageLength = 16;
constexpr int64_t kMaxMessageLength = int64_t{4} << 20;
constexpr std::string_view kMsgBadMessageLength =
    "Zeebe.MaxMessageLength must be between {} and {}, got {}";
constexpr std::string_view kMsgBadRetryBackOff = "Zeebe.RetryBackOff must not be negative, got {}";
constexpr int64_t kMaxLookupThreads = 1024;
constexpr std::string_view kMsgBadLookupThreads =
    "Zeebe.LookupThreads must be between 1 and {}, got {}";

// The worker's limits from the Zeebe record; absent settings keep the worker's defaults.
Result<void> workerSettings(const kestrune::config::Zeebe& z, zeebe::JobWorkerConfig& w) {
    // The limits already in w act as defaults: value_or replaces them only when the setting is
    // present, and the result is range-checked either way.
    const int64_t max_jobs = z.MaxJobsActive.value_or(w.MaxJobsActive);
    if (max_jobs < 1 || max_jobs > kMaxJobsActiveLimit) {
        return Fail(fmt::format(kMsgBadMaxJobs, kMaxJobsActiveLimit, max_jobs));
    }
    const int64_t concurrency = z.Concurrency.value_or(w.Concurrency);
    // Concurrency is held against the effective max_jobs, not the fixed limit. With MaxJobsActive
    // 20, a Concurrency of 20 passes and 21 is refused. A default Concurrency is checked too, so
    // lowering MaxJobsActive below it means setting Concurrency as well.
    if (concurrency < 1 || concurrency > max_jobs) {
        return Fail(fmt::format(kMsgBadConcurrency, max_jobs, concurrency));
    }
    // Narrowing is lossless here because both values were checked to lie between 1 and 10000.
    w.MaxJobsActive = static_cast<int32_t>(max_jobs);
    w.Concurrency = static_cast<int>(concurrency);
    // An empty name counts as not set and leaves the worker's own.
    if (!z.WorkerName.empty()) {
        w.WorkerName = z.WorkerName;
    }
    w.TenantIds = z.TenantIds.value_or(std::vector<std::string>{});
    w.Stream = z.StreamEnabled;
    return {};
}

// How jobs end, from the Zeebe record.
Result<flow::OutcomeSettings> outcomeSettings(const kestrune::config::Zeebe& z) {
    flow::OutcomeSettings settings;
    // Both ends are inclusive: 16 and 4194304 pass, 15 and 4194305 are refused. The check runs on
    // the signed value, before the cast to std::size_t could turn a negative into a huge length.
    const int64_t length =
        z.MaxMessageLength.value_or(static_cast<int64_t>(flow::kDefaultMaxMessageLength));
    if (length < kMinMessageLength || length > kMaxMessageLength) {
        return Fail(
            fmt::format(kMsgBadMessageLength, kMinMessageLength, kMaxMessageLength, length));
    }
    if (z.RetryBackOff < 0) {
        return Fail(fmt::format(kMsgBadRetryBackOff, z.RetryBackOff));
    }
    settings.max_message_length = static_cast<std::size_t>(length);
    // The setting is in milliseconds; 1500 means one and a half seconds, and 0 is accepted.
    settings.retry_back_off = std::chrono::milliseconds(z.RetryBackOff);
    settings.complete_with_result_only = z.CompleteWithResultOnly;
    return settings;
}

Result<webhook::CallPolicy> callPolicy(const kestrune::config::Webhook& cfg) {
    webhook::CallPolicy policy;
    if (cfg.MaxAnswerLength < 0) {
        return Fail(fmt::format(kMsgBadAnswerLength, cfg.MaxAnswerLength));
    }
    // Zero keeps the bound that CallPolicy starts with; it does not mean an answer of length zero.
    if (cfg.MaxAnswerLength > 0) {
        policy.MaxAnswerLength = static_cast<std::size_t>(cfg.MaxAnswerLength);
    }
    auto egress = net::EgressPolicy::Parse(cfg.DenyNetworks.value_or(std::vector<std::string>{}),
                                           cfg.AllowNetworks.value_or(std::vector<std::string>{}));
    if (!egress) {
        return Wrap(kMsgBadNetworks, "", egress.error());
    }
    // With no network listed Egress keeps its initial value, so a set pointer means there are
    // rules to apply.
    if (!egress->Empty()) {
        policy.Egress = std::make_shared<const net::EgressPolicy>(std::move(*egress));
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
    auto outcomes = outcomeSettings(c.Zeebe);
    if (!outcomes) {
        return Fail(outcomes.error());
    }
    const auto lookup_threads =
        c.Zeebe.LookupThreads.value_or(static_cast<int64_t>(webhook::kDefaultLookupThreads));
    // Checked as int64_t because StartRunners takes a std::size_t, where -1 would become an
    // enormous thread count.
    if (lookup_threads < 1 || lookup_threads > kMaxLookupThreads) {
        return Fail(fmt::format(kMsgBadLookupThreads, kMaxLookupThreads, lookup_threads));
    }
    auto policy = callPolicy(c.Webhook);
    if (!policy) {
        return Fail(policy.error());
    }
    // The policy and the profiles are installed before the runners start and the engine exists, so
    // the first webhook call already finds them.
    webhook::SetCallPolicy(std::move(*policy));
    auto profiles = webhook::LoadProfiles(c.Webhook.Profiles);
    if (!profiles) {
        return Fail(profiles.error());
    }
    webhook::SetProfiles(std::move(*profiles));

    auto zeebe_client = InitZeebeClient();
    if (!zeebe_client) {
        return Fail(zeebe_client.error());
    }
    auto redis_client = InitRedisDB();
    // From here on a failure has to release what was opened before it, newest first, since the
    // caller gets no clean-up function along with an error.
    if (!redis_client) {
        zeebe_client->clean();
        return Fail(redis_client.error());
    }
    auto api_client = InitAPIClient(redis_client->value);
    auto runners = webhook::StartRunners(0, static_cast<std::size_t>(lookup_threads));
    if (!runners) {
        redis_client->clean();
        zeebe_client->clean();
        return Fail(runners.error());
    }
    // The routes make their calls on the jobs' loop.
    webhook::SetRouteRunner(webhook::CallRunner{runners->value.loop, runners->value.cpu});
    // The callback reads the counters when it is invoked. It holds shared ownership of the runners
    // and the gateway client, so they stay alive for as long as it is registered.
    metrics::WatchQueueRejections([run = runners->value, gateway = zeebe_client->value] {
        return metrics::QueueRejections{run.cpu->Refused(), run.lookups->Refused(),
                                        run.loop->Refused(), gateway->RefusedCommands()};
    });

    auto webhook_bll = std::make_shared<webhook::WebhookClient>();
    webhook_bll->ZeebeClient = zeebe_client->value;
    webhook_bll->RedisClient = redis_client->value;
    webhook_bll->APIClient = api_client;
    webhook_bll->Worker = std::move(worker_cfg);
    // Copied rather than moved, because the engine below needs the same settings; worker_cfg has
    // no further use and is moved.
    webhook_bll->Outcomes = *outcomes;
    webhook_bll->Run = runners->value;

    // The API client reaches the engine only when Preview.Enable is set; otherwise it gets a null
    // pointer.
    auto engine = webhook::InitWebEngine(c.RunMode, c.HTTP, c.CORS,
                                         c.Preview.Enable ? api_client : nullptr, *outcomes);
    if (!engine) {
        runners->clean();
        redis_client->clean();
        zeebe_client->clean();
        return Fail(engine.error());
    }

    auto injector = std::make_shared<Injector>();
    injector->WebhookBll = webhook_bll;
    injector->Engine = *engine;
    // The loop and pools close after the server and the worker have stopped: a job they drop
    // then is handed back through the still open gateway client.
    CleanFunc clean = [runners_clean = runners->clean, redis_clean = redis_client->clean,
                       zeebe_clean = zeebe_client->clean] {
        // The metrics callback is replaced before anything closes, which also drops its references
        // to the runners and the gateway client.
        metrics::WatchQueueRejections({});
        // The runners must close before the Zeebe client, or the jobs they drop could not be
        // handed back.
        runners_clean();
        redis_clean();
        zeebe_clean();
    };
    return std::pair{injector, clean};
}

}  // namespace kestrune::app
