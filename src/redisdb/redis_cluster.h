#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "redisdb/command_client.h"
#include "redisdb/pool.h"

namespace kestrune::redisdb {

inline constexpr int kSlotCount = 16384;

// The cluster slot of a key: CRC16 (XMODEM) of the key, or of its {hash tag} when it has a
// non-empty one, modulo 16384.
uint16_t KeySlot(std::string_view key);

// A Redis Cluster. Thread-safe. The slot map is read with CLUSTER SLOTS on first use and again
// after a MOVED answer; every node has its own pool. Commands follow MOVED and ASK up to three
// redirections. DEL and EXISTS with keys in several slots are split per slot and summed.
class RedisClusterClient final : public CommandClient {
public:
    // seeds: addresses to read the slot map from; opts: per-node settings (addr unused).
    RedisClusterClient(std::vector<std::string> seeds, NodeOptions opts);

    Result<int64_t> Del(const std::vector<std::string>& keys) override;
    Result<int64_t> Exists(const std::vector<std::string>& keys) override;
    // Reads the slot map and PINGs a node of it.
    Result<> Ping() override;
    Result<> Close() override;

protected:
    Result<Reply> run(const Args& args) override;
    std::vector<Result<Reply>> runPipeline(const std::vector<Args>& cmds, bool tx) override;

private:
    static constexpr int kMaxRedirects = 3;
    static constexpr int kNoSlot = -1;

    Result<Reply> runOnSlot(int slot, const Args& args);
    Result<int64_t> sumPerSlot(const std::string& command, const std::vector<std::string>& keys);
    std::vector<Result<Reply>> runTxGroup(int slot, const std::vector<Args>& cmds);
    Result<std::string> addrFor(int slot);
    Result<> loadSlots();
    std::shared_ptr<NodePool> pool(const std::string& addr);
    void moved(int slot, const std::string& addr);

    const NodeOptions opts_;
    const std::vector<std::string> seeds_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;  // guards pools_, slots_, loaded_, stale_
    std::map<std::string, std::shared_ptr<NodePool>> pools_;
    std::vector<std::string> slots_;  // master address per slot; empty when unassigned
    bool loaded_ = false;
    bool stale_ = false;
};

}  // namespace kestrune::redisdb
