#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/records.h"
#include "util/result.h"

namespace kestrune::redisdb {

using kestrune::CleanFunc;
using kestrune::WithCleanup;

// Expiration for Set/SetNX that keeps the key's current time to live (SET ... KEEPTTL).
inline constexpr std::chrono::milliseconds kKeepTTL{-1};

// Detail of the error returned for a missing key or field; its text is "redis: nil".
struct NilReply {};

// The "redis: nil" error.
Error NilError();

// True when err reports a missing key or field (not any other failure).
bool IsNil(const Error& err);

// One decoded reply of the server. A top-level error reply becomes the Error of the surrounding
// Result, with the server's text as is; kError appears only inside arrays (EXEC results).
struct Reply {
    enum class Kind { kNil, kStatus, kString, kInteger, kArray, kError };
    Kind kind = Kind::kNil;
    std::string str;  // kStatus, kString, kError
    int64_t integer = 0;
    std::vector<Reply> elements;  // kArray
};

using Args = std::vector<std::string>;
using FieldValues = std::vector<std::pair<std::string, std::string>>;

// The reply of one command queued in a pipeline; set by Exec.
template <class T>
class Cmd {
public:
    const Result<T>& Value() const { return value_; }
    void SetValue(Result<T> value) { value_ = std::move(value); }

private:
    Result<T> value_ = tl::unexpected<Error>(Error("redis: pipeline not executed"));
};

template <class T>
using CmdPtr = std::shared_ptr<const Cmd<T>>;

// Queues commands and sends them together in one round trip on Exec (wrapped in MULTI/EXEC for
// a transaction pipeline). Used by one thread at a time; the client behind it is shared.
class Pipeliner {
public:
    // Sends the queued commands; one reply (or error) per command, in order.
    using RunFunc = std::function<std::vector<Result<Reply>>(const std::vector<Args>& cmds)>;

    explicit Pipeliner(RunFunc run);

    CmdPtr<std::string> Get(std::string key);
    CmdPtr<std::string> HGet(std::string key, std::string field);
    CmdPtr<std::vector<std::optional<std::string>>> HMGet(std::string key,
                                                          std::vector<std::string> fields);
    CmdPtr<int64_t> Del(std::vector<std::string> keys);
    CmdPtr<int64_t> HDel(std::string key, std::vector<std::string> fields);
    CmdPtr<std::string> Set(std::string key,
                            std::string value,
                            std::chrono::milliseconds expiration);
    CmdPtr<int64_t> HSet(std::string key, FieldValues values);
    CmdPtr<bool> HMSet(std::string key, FieldValues values);
    CmdPtr<bool> HSetNX(std::string key, std::string field, std::string value);
    CmdPtr<bool> SetNX(std::string key, std::string value, std::chrono::milliseconds expiration);
    CmdPtr<std::map<std::string, std::string>> HGetAll(std::string key);
    CmdPtr<int64_t> Exists(std::vector<std::string> keys);
    // Any other command; the key, if any, must be the second argument.
    CmdPtr<Reply> Do(Args args);

    size_t Len() const { return queued_.size(); }
    // Sends the queue and empties it. The error is that of the first failed command (a missing
    // key counts, as IsNil tells); every command's own reply is in its Cmd.
    Result<> Exec();
    void Discard() { queued_.clear(); }

private:
    struct Queued {
        Args args;
        std::function<std::optional<Error>(Result<Reply>)> deliver;  // the value's error
    };
    template <class T>
    CmdPtr<T> queue(Args args, Result<T> (*convert)(Result<Reply>));

    RunFunc run_;
    std::vector<Queued> queued_;
};

// A Redis connection (single node or cluster) behind one interface. Thread-safe: share one
// instance via std::shared_ptr; every command borrows its own pooled connection.
class Client {
public:
    virtual ~Client() = default;

    virtual Result<std::string> Get(const std::string& key) = 0;
    virtual Result<std::string> HGet(const std::string& key, const std::string& field) = 0;
    virtual Result<std::vector<std::optional<std::string>>> HMGet(
        const std::string& key, const std::vector<std::string>& fields) = 0;
    virtual Result<int64_t> Del(const std::vector<std::string>& keys) = 0;
    virtual Result<int64_t> HDel(const std::string& key,
                                 const std::vector<std::string>& fields) = 0;
    // expiration: 0 none, > 0 EX (whole seconds) or PX, kKeepTTL keeps the current one.
    virtual Result<std::string> Set(const std::string& key,
                                    const std::string& value,
                                    std::chrono::milliseconds expiration) = 0;
    virtual Result<int64_t> HSet(const std::string& key, const FieldValues& values) = 0;
    virtual Result<bool> HMSet(const std::string& key, const FieldValues& values) = 0;
    virtual Result<bool> HSetNX(const std::string& key,
                                const std::string& field,
                                const std::string& value) = 0;
    // false (without error) when the key exists already.
    virtual Result<bool> SetNX(const std::string& key,
                               const std::string& value,
                               std::chrono::milliseconds expiration) = 0;
    virtual Result<std::map<std::string, std::string>> HGetAll(const std::string& key) = 0;
    virtual Result<int64_t> Exists(const std::vector<std::string>& keys) = 0;
    virtual std::unique_ptr<Pipeliner> TxPipeline() = 0;
    virtual std::unique_ptr<Pipeliner> Pipeline() = 0;
};

// Builds the client (cluster when Type upper-cased is "CLUSTER", else a single node on the first
// address) and PINGs it. The clean-up closes every pooled connection.
Result<WithCleanup<std::shared_ptr<Client>>> NewRedisDB(config::Redis cfg);

}  // namespace kestrune::redisdb
