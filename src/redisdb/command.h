#pragma once

// Command texts and reply conversions shared by the clients and the pipeline. Internal.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "redisdb/client.h"

namespace kestrune::redisdb {

Args SetArgs(const std::string& key,
             const std::string& value,
             std::chrono::milliseconds expiration);
Args SetNXArgs(const std::string& key,
               const std::string& value,
               std::chrono::milliseconds expiration);
Args KeyAndList(std::string command, const std::string& key, const std::vector<std::string>& list);
Args KeyAndPairs(std::string command, const std::string& key, const FieldValues& values);

Result<std::string> ToString(Result<Reply> reply);
Result<int64_t> ToInt(Result<Reply> reply);
// false without error for a nil reply (SET ... NX on an existing key).
Result<bool> ToBool(Result<Reply> reply);
Result<std::map<std::string, std::string>> ToStringMap(Result<Reply> reply);
Result<std::vector<std::optional<std::string>>> ToOptionalList(Result<Reply> reply);
Result<Reply> ToReply(Result<Reply> reply);

// Splits the replies of [MULTI, cmds..., EXEC] into one result per queued command.
std::vector<Result<Reply>> UnpackTx(std::vector<Result<Reply>> replies, size_t count);

}  // namespace kestrune::redisdb
