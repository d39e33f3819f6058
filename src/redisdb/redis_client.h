/*
 * Binds the CommandClient interface to a single NodePool that the client owns and shares between
 * calling threads.
 */
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "redisdb/command_client.h"
#include "redisdb/pool.h"

namespace kestrune::redisdb {

// A single node. Thread-safe.
class RedisClient final : public CommandClient {
public:
    explicit RedisClient(NodeOptions opts);
    Result<> Close() override;

protected:
    Result<Reply> run(const Args& args) override;
    std::vector<Result<Reply>> runPipeline(const std::vector<Args>& cmds, bool tx) override;

private:
    std::unique_ptr<NodePool> pool_;
    // Makes a repeated Close report an error.
    std::atomic<bool> closed_{false};
};

}  // namespace kestrune::redisdb
