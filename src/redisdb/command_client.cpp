/*
 * Expresses every typed operation as one call to run() with the argument list, followed by the
 * converter that fits the command's reply. The derived connection supplies run() for single
 * commands and runPipeline() for batches, so nothing here deals with sockets or nodes. Pipelines
 * use the same argument builders and converters, but collect the commands first and reach
 * runPipeline() through a callback.
 */
#include "redisdb/command_client.h"

#include "redisdb/command.h"

namespace kestrune::redisdb {

Result<std::string> CommandClient::Get(const std::string& key) {
    return ToString(run({"GET", key}));
}

Result<std::string> CommandClient::HGet(const std::string& key, const std::string& field) {
    return ToString(run({"HGET", key, field}));
}

// The result lines up with fields, and a missing field is nullopt rather than an error.
Result<std::vector<std::optional<std::string>>> CommandClient::HMGet(
    const std::string& key, const std::vector<std::string>& fields) {
    return ToOptionalList(run(KeyAndList("HMGET", key, fields)));
}

Result<int64_t> CommandClient::Del(const std::vector<std::string>& keys) {
    Args args{"DEL"};
    args.insert(args.end(), keys.begin(), keys.end());
    return ToInt(run(args));
}

Result<int64_t> CommandClient::HDel(const std::string& key,
                                    const std::vector<std::string>& fields) {
    return ToInt(run(KeyAndList("HDEL", key, fields)));
}

Result<std::string> CommandClient::Set(const std::string& key,
                                       const std::string& value,
                                       std::chrono::milliseconds expiration) {
    return ToString(run(SetArgs(key, value, expiration)));
}

Result<int64_t> CommandClient::HSet(const std::string& key, const FieldValues& values) {
    return ToInt(run(KeyAndPairs("HSET", key, values)));
}

Result<bool> CommandClient::HMSet(const std::string& key, const FieldValues& values) {
    return ToBool(run(KeyAndPairs("HMSET", key, values)));
}

Result<bool> CommandClient::HSetNX(const std::string& key,
                                   const std::string& field,
                                   const std::string& value) {
    return ToBool(run({"HSETNX", key, field, value}));
}

// SetNXArgs may produce SETNX or SET ... NX depending on the expiration; ToBool reduces both reply
// forms to the same answer.
Result<bool> CommandClient::SetNX(const std::string& key,
                                  const std::string& value,
                                  std::chrono::milliseconds expiration) {
    return ToBool(run(SetNXArgs(key, value, expiration)));
}

Result<std::map<std::string, std::string>> CommandClient::HGetAll(const std::string& key) {
    return ToStringMap(run({"HGETALL", key}));
}

Result<int64_t> CommandClient::Exists(const std::vector<std::string>& keys) {
    Args args{"EXISTS"};
    args.insert(args.end(), keys.begin(), keys.end());
    return ToInt(run(args));
}

std::unique_ptr<Pipeliner> CommandClient::TxPipeline() {
    return makePipeline(true);
}

std::unique_ptr<Pipeliner> CommandClient::Pipeline() {
    return makePipeline(false);
}

// The client must already be owned by a std::shared_ptr, otherwise shared_from_this() throws
// std::bad_weak_ptr.
std::unique_ptr<Pipeliner> CommandClient::makePipeline(bool tx) {
    // The pipeline keeps the client alive while it is in use.
    auto self = shared_from_this();
    return std::make_unique<Pipeliner>(
        [self, tx](const std::vector<Args>& cmds) { return self->runPipeline(cmds, tx); });
}

// ToReply turns an error reply into an error but leaves nil and arrays for the caller to inspect.
Result<Reply> CommandClient::Do(const Args& args) {
    return ToReply(run(args));
}

Result<> CommandClient::Ping() {
    // Converting to a string makes error, nil and oddly typed replies fail; the text itself is not
    // compared.
    auto reply = ToString(run({"PING"}));
    if (!reply) {
        return Fail(reply.error());
    }
    return {};
}

}  // namespace kestrune::redisdb
