#include "app/injector.h"

#include "app/config.h"
#include "app/dependency.h"
#include "webhook/server.h"

namespace kestrune::app {

Result<std::pair<std::shared_ptr<Injector>, CleanFunc>> BuildInjector() {
    const auto& c = config::C();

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
    webhook_bll->Worker.JobType = c.FlowTypeName;

    auto engine = webhook::InitWebEngine(c.RunMode, c.HTTP, c.CORS);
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
