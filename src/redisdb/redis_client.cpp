/*
 * Forwards single commands and pipelines to the one node's pool and wraps transactions in MULTI
 * and EXEC. After Close the pool itself refuses to lend connections, so run and runPipeline do not
 * test closed_.
 */
#include "redisdb/redis_client.h"

#include <string_view>
#include <utility>

#include "redisdb/command.h"

namespace kestrune::redisdb {

namespace {
constexpr std::string_view kMsgClosed = "redis: client is closed";
}  // namespace

RedisClient::RedisClient(NodeOptions opts) : pool_(std::make_unique<NodePool>(std::move(opts))) {}

Result<> RedisClient::Close() {
    // The exchange lets just one caller reach the pool; a second Close gets the error.
    if (closed_.exchange(true)) {
        return Fail(std::string(kMsgClosed));
    }
    pool_->Close();
    return {};
}

Result<Reply> RedisClient::run(const Args& args) {
    return std::move(pool_->Send({args}).replies.front());
}

std::vector<Result<Reply>> RedisClient::runPipeline(const std::vector<Args>& cmds, bool tx) {
    if (!tx) {
        return pool_->Send(cmds).replies;
    }
    std::vector<Args> wrapped;
    wrapped.reserve(cmds.size() + 2);
    wrapped.push_back({"MULTI"});
    wrapped.insert(wrapped.end(), cmds.begin(), cmds.end());
    wrapped.push_back({"EXEC"});
    return UnpackTx(pool_->Send(wrapped).replies, cmds.size());
}

}  // namespace kestrune::redisdb
