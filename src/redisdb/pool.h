#pragma once

// Pooled hiredis connections to one node. Internal to the redisdb library.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "redisdb/client.h"
#include "util/result.h"

struct redisContext;

namespace kestrune::redisdb {

struct NodeOptions {
    std::string addr;  // host:port
    std::string password;
    size_t pool_size = 10;
    std::chrono::milliseconds dial_timeout{10000};
    std::chrono::milliseconds io_timeout{10000};  // read and write
};

// The result of one exchange: one reply per command sent; io_failed when the connection broke
// (then every reply carries the I/O error).
struct Exchange {
    std::vector<Result<Reply>> replies;
    bool io_failed = false;
};

// Splits "host:port"; an address without a port gets 6379.
bool SplitAddr(const std::string& addr, std::string& host, int& port);

// A bounded pool for one node. Thread-safe. A command borrows one connection; a connection that
// fails with an I/O or protocol error is closed instead of returned, the next borrow redials.
class NodePool {
public:
    explicit NodePool(NodeOptions opts);
    ~NodePool();
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    const std::string& Addr() const { return opts_.addr; }

    // Sends cmds in one round trip on one connection and reads all replies. A stale pooled
    // connection (closed by the server while idle) is replaced once, transparently.
    Exchange Send(const std::vector<Args>& cmds);

    // Closes the idle connections and refuses further borrows; busy ones close on return.
    void Close();

private:
    struct Borrowed {
        redisContext* ctx = nullptr;
        bool reused = false;
    };
    Result<Borrowed> borrow();
    void giveBack(redisContext* ctx, bool broken);
    Result<redisContext*> dial() const;
    void dropIdle();

    const NodeOptions opts_;
    std::mutex mutex_;  // guards idle_, open_, closed_
    std::condition_variable released_;
    std::deque<redisContext*> idle_;
    size_t open_ = 0;
    bool closed_ = false;
};

}  // namespace kestrune::redisdb
