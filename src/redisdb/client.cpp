/*
 * Implements the pipeline queue and the construction of a client. A pipeline method builds the
 * command's arguments, picks the matching converter and goes through queue(), which hands back a
 * Cmd holding a "not executed" error until Exec() fills it. Exec() passes the whole batch to the
 * run function given at construction and delivers the replies by position. NewRedisDB() turns the
 * configuration into node options, chooses the cluster or single-node client and returns it only
 * after a successful ping, together with the function that closes it.
 */
#include "redisdb/client.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <thread>
#include <utility>

#include "logger/logger.h"
#include "redisdb/command.h"
#include "redisdb/command_client.h"
#include "redisdb/redis_client.h"
#include "redisdb/redis_cluster.h"
#include "util/text.h"

namespace kestrune::redisdb {

namespace {

constexpr std::string_view kMsgNil = "redis: nil";
constexpr std::string_view kMsgPing = "Redis客户端Ping错误: ";
constexpr std::string_view kMsgNoAddress = "redis: no address configured";
constexpr std::chrono::seconds kTimeout{10};
constexpr size_t kConnsPerCPU = 10;

// Also used when no address is configured, so the prefix can appear although no ping was sent.
tl::unexpected<Error> pingFailed(const Error& err) {
    return Fail(std::string(kMsgPing) + err.Detailed());
}

}  // namespace

Error NilError() {
    return Error::WithDetail(std::string(kMsgNil), NilReply{});
}

// Looks at the type of the error's detail, not at its text, so an error that merely reads "redis:
// nil" does not match.
bool IsNil(const Error& err) {
    return err.As<NilReply>() != nullptr;
}

Pipeliner::Pipeliner(RunFunc run) : run_(std::move(run)) {}

template <class T>
CmdPtr<T> Pipeliner::queue(Args args, Result<T> (*convert)(Result<Reply>)) {
    auto cmd = std::make_shared<Cmd<T>>();
    // The closure shares ownership of cmd, so the reply can be delivered even if the caller
    // dropped the returned pointer. It also hides T, which lets commands with different result
    // types sit in one vector.
    queued_.push_back(
        Queued{std::move(args), [cmd, convert](Result<Reply> reply) -> std::optional<Error> {
                   cmd->SetValue(convert(std::move(reply)));
                   if (cmd->Value()) {
                       return std::nullopt;
                   }
                   return cmd->Value().error();
               }});
    return cmd;
}

CmdPtr<std::string> Pipeliner::Get(std::string key) {
    return queue<std::string>({"GET", std::move(key)}, &ToString);
}

CmdPtr<std::string> Pipeliner::HGet(std::string key, std::string field) {
    return queue<std::string>({"HGET", std::move(key), std::move(field)}, &ToString);
}

CmdPtr<std::vector<std::optional<std::string>>> Pipeliner::HMGet(std::string key,
                                                                 std::vector<std::string> fields) {
    return queue<std::vector<std::optional<std::string>>>(KeyAndList("HMGET", key, fields),
                                                          &ToOptionalList);
}

CmdPtr<int64_t> Pipeliner::Del(std::vector<std::string> keys) {
    Args args{"DEL"};
    args.insert(args.end(), keys.begin(), keys.end());
    return queue<int64_t>(std::move(args), &ToInt);
}

CmdPtr<int64_t> Pipeliner::HDel(std::string key, std::vector<std::string> fields) {
    return queue<int64_t>(KeyAndList("HDEL", key, fields), &ToInt);
}

CmdPtr<std::string> Pipeliner::Set(std::string key,
                                   std::string value,
                                   std::chrono::milliseconds expiration) {
    return queue<std::string>(SetArgs(key, value, expiration), &ToString);
}

CmdPtr<int64_t> Pipeliner::HSet(std::string key, FieldValues values) {
    return queue<int64_t>(KeyAndPairs("HSET", key, values), &ToInt);
}

CmdPtr<bool> Pipeliner::HMSet(std::string key, FieldValues values) {
    return queue<bool>(KeyAndPairs("HMSET", key, values), &ToBool);
}

CmdPtr<bool> Pipeliner::HSetNX(std::string key, std::string field, std::string value) {
    return queue<bool>({"HSETNX", std::move(key), std::move(field), std::move(value)}, &ToBool);
}

// Redis answers SETNX with an integer and SET ... NX with OK or nil; ToBool accepts all three, so
// the caller need not know which form was sent.
CmdPtr<bool> Pipeliner::SetNX(std::string key,
                              std::string value,
                              std::chrono::milliseconds expiration) {
    return queue<bool>(SetNXArgs(key, value, expiration), &ToBool);
}

CmdPtr<std::map<std::string, std::string>> Pipeliner::HGetAll(std::string key) {
    return queue<std::map<std::string, std::string>>({"HGETALL", std::move(key)}, &ToStringMap);
}

CmdPtr<int64_t> Pipeliner::Exists(std::vector<std::string> keys) {
    Args args{"EXISTS"};
    args.insert(args.end(), keys.begin(), keys.end());
    return queue<int64_t>(std::move(args), &ToInt);
}

// A nil reply stays a Reply of kind kNil here, so unlike a Get on a missing key it does not make
// Exec() report an error.
CmdPtr<Reply> Pipeliner::Do(Args args) {
    return queue<Reply>(std::move(args), &ToReply);
}

Result<> Pipeliner::Exec() {
    std::vector<Queued> queued;
    // The queue is emptied before anything is sent, so the pipeline starts afresh afterwards even
    // when the commands fail.
    queued.swap(queued_);
    // Nothing is sent for an empty queue, not even an empty MULTI/EXEC.
    if (queued.empty()) {
        return {};
    }
    std::vector<Args> cmds;
    cmds.reserve(queued.size());
    for (const auto& q : queued) {
        cmds.push_back(q.args);
    }
    std::vector<Result<Reply>> replies = run_(cmds);
    std::optional<Error> first;
    for (size_t i = 0; i < queued.size(); ++i) {
        // A run function that returns too few replies still leaves every Cmd with a definite error
        // instead of reading past the end.
        Result<Reply> reply =
            i < replies.size() ? std::move(replies[i]) : Fail("redis: missing pipeline reply");
        auto err = queued[i].deliver(std::move(reply));
        // Delivery goes on after a failure. If the second and third of four commands fail, the
        // second one's error is returned and all four Cmds are filled.
        if (err && !first) {
            first = std::move(err);
        }
    }
    if (first) {
        return Fail(*first);
    }
    return {};
}

Result<WithCleanup<std::shared_ptr<Client>>> NewRedisDB(config::Redis cfg) {
    std::vector<std::string> addrs = cfg.Addrs.value_or(std::vector<std::string>{});
    NodeOptions opts;
    opts.password = cfg.Password;
    opts.dial_timeout = kTimeout;
    opts.io_timeout = kTimeout;
    if (cfg.PoolSize > 0) {
        opts.pool_size = static_cast<size_t>(cfg.PoolSize);
    } else {
        // hardware_concurrency() may return 0 when the count is unknown, so at least one CPU is
        // assumed: 8 threads give 80 connections, an unknown count gives 10.
        opts.pool_size = kConnsPerCPU * std::max(1U, std::thread::hardware_concurrency());
    }
    if (addrs.empty()) {
        return pingFailed(Error(std::string(kMsgNoAddress)));
    }

    std::shared_ptr<CommandClient> client;
    if (util::ToUpperASCII(cfg.Type) == "CLUSTER") {
        client = std::make_shared<RedisClusterClient>(std::move(addrs), std::move(opts));
    } else {
        // A single node uses the first address only; any further ones are ignored.
        opts.addr = addrs.front();
        client = std::make_shared<RedisClient>(std::move(opts));
    }
    // The captured pointer keeps the client alive until the clean-up function itself is destroyed,
    // even if the caller has released its own pointer.
    CleanFunc clean = [client] {
        auto closed = client->Close();
        if (!closed) {
            logger::Errorf("redis close error: {}", closed.error().Text());
        }
    };
    auto pong = client->Ping();
    if (!pong) {
        (void)client->Close();
        return pingFailed(pong.error());
    }
    return WithCleanup<std::shared_ptr<Client>>{client, std::move(clean)};
}

}  // namespace kestrune::redisdb
