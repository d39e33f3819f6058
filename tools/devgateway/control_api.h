#pragma once

// The development gateway's HTTP control API on loopback, JSON in and out:
//   POST /jobs                        enqueue jobs            -> {"keys":[...]}
//   GET  /jobs/{key}[?wait=ms[&until=failure]]  a job's state and outcome
//   GET  /activations                 the ActivateJobs requests received (the last 1000)
//   GET  /stats                       counts and times for benchmarks
// and, with an AuthState, the token routes of token_endpoint.h.
// Served by the service's own HTTP server; a long-poll holds a handler thread, never the I/O
// threads. Thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devgateway/job_store.h"
#include "util/result.h"

namespace kestrune::devgateway {

class AuthState;

// The JSON views the API answers with.
nlohmann::json JobJson(const JobSnapshot& job);
nlohmann::json ActivationJson(const ActivationRecord& record);
nlohmann::json StatsJson(const StoreStats& stats);

struct ControlReply {
    int status = 200;
    std::string body;  // JSON
};

// Answers one request; stop ends long-polls early. Used by the server, callable directly.
ControlReply HandleControl(JobStore& store,
                           std::string_view method,
                           std::string_view target,
                           std::string_view body,
                           const std::atomic<bool>* stop = nullptr);

class ControlServer {
public:
    // Binds host:port (port 0: any free port) and starts accepting.
    static Result<std::unique_ptr<ControlServer>> Start(JobStore& store,
                                                        const std::string& host,
                                                        uint16_t port,
                                                        AuthState* auth = nullptr);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    uint16_t Port() const;
    // Closes the listener and every connection, ends long-polls and waits for the requests
    // being answered. Idempotent.
    void Stop();

    struct Impl;

private:
    explicit ControlServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::devgateway
