#pragma once

// Constructors of the outside connections, each fed with its record of the loaded configuration.

#include <memory>

#include "api/client.h"
#include "redisdb/client.h"
#include "util/result.h"
#include "zeebe/client.h"

namespace kestrune::app {

Result<WithCleanup<std::shared_ptr<zeebe::Client>>> InitZeebeClient();
Result<WithCleanup<std::shared_ptr<redisdb::Client>>> InitRedisDB();
std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> redis);

}  // namespace kestrune::app
