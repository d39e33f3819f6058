#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace kestrune::testing {

// A real redis-server on a free loopback port, with its data in a temp dir and no persistence.
// Stopped (by its pid) on destruction.
class RedisServer {
public:
    struct Options {
        std::string password;  // --requirepass when set
        bool cluster = false;  // cluster-enabled, config file in the temp dir
    };

    explicit RedisServer(Options opts);
    RedisServer() : RedisServer(Options{}) {}
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    // True when the server answered PING after the last start.
    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

    // SIGTERM and wait (bounded); then SIGKILL.
    void Stop();
    // Starts again on the same port and waits until it answers; false when it does not.
    bool Start();

    // One command over a fresh connection (AUTH first when a password is set); the raw first
    // line of the reply, or the bulk text for a bulk reply; "" when the server is unreachable.
    std::string Command(const std::vector<std::string>& args) const;

private:
    Options opts_;
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

// Three masters on loopback joined with `redis-cli --cluster create`, all slots assigned.
class RedisCluster {
public:
    RedisCluster();
    bool Ready() const { return ready_; }
    std::vector<std::string> Addrs() const;
    RedisServer& Node(size_t i) { return *nodes_[i]; }
    size_t Size() const { return nodes_.size(); }
    // Why the cluster did not form (for the test output).
    const std::string& Problem() const { return problem_; }

private:
    std::array<std::unique_ptr<RedisServer>, 3> nodes_;
    bool ready_ = false;
    std::string problem_;
};

}  // namespace kestrune::testing
