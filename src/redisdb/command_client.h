#pragma once

// The operations of Client expressed over two primitives that the single-node and the cluster
// connection provide. Internal.

#include <memory>
#include <vector>

#include "redisdb/client.h"

namespace kestrune::redisdb {

class CommandClient : public Client, public std::enable_shared_from_this<CommandClient> {
public:
    Result<std::string> Get(const std::string& key) override;
    Result<std::string> HGet(const std::string& key, const std::string& field) override;
    Result<std::vector<std::optional<std::string>>> HMGet(
        const std::string& key, const std::vector<std::string>& fields) override;
    Result<int64_t> Del(const std::vector<std::string>& keys) override;
    Result<int64_t> HDel(const std::string& key, const std::vector<std::string>& fields) override;
    Result<std::string> Set(const std::string& key,
                            const std::string& value,
                            std::chrono::milliseconds expiration) override;
    Result<int64_t> HSet(const std::string& key, const FieldValues& values) override;
    Result<bool> HMSet(const std::string& key, const FieldValues& values) override;
    Result<bool> HSetNX(const std::string& key,
                        const std::string& field,
                        const std::string& value) override;
    Result<bool> SetNX(const std::string& key,
                       const std::string& value,
                       std::chrono::milliseconds expiration) override;
    Result<std::map<std::string, std::string>> HGetAll(const std::string& key) override;
    Result<int64_t> Exists(const std::vector<std::string>& keys) override;
    std::unique_ptr<Pipeliner> TxPipeline() override;
    std::unique_ptr<Pipeliner> Pipeline() override;

    // Any command; in a cluster it goes to the node of its second argument (the key), or to
    // any node when there is none. A nil reply is a Reply of kind kNil, not an error.
    Result<Reply> Do(const Args& args);
    virtual Result<> Ping();
    // Closes every pooled connection; later commands fail. A second call fails.
    virtual Result<> Close() = 0;

protected:
    virtual Result<Reply> run(const Args& args) = 0;
    // One result per command, in order; tx wraps them in MULTI/EXEC.
    virtual std::vector<Result<Reply>> runPipeline(const std::vector<Args>& cmds, bool tx) = 0;

private:
    std::unique_ptr<Pipeliner> makePipeline(bool tx);
};

}  // namespace kestrune::redisdb
