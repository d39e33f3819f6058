/*
 * Feeds each outside client its own record from config::C(), so MustLoad must have run first; the
 * API client works over the Redis client it is given.
 */
#include "app/dependency.h"

#include <utility>

#include "app/config.h"

namespace kestrune::app {

Result<WithCleanup<std::shared_ptr<zeebe::Client>>> InitZeebeClient() {
    return zeebe::NewZeebe(config::C().Zeebe);
}

Result<WithCleanup<std::shared_ptr<redisdb::Client>>> InitRedisDB() {
    return redisdb::NewRedisDB(config::C().Redis);
}

std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> redis) {
    return api::NewClient(std::move(redis), config::C().API);
}

}  // namespace kestrune::app
