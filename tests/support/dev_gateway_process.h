#pragma once

// The development Zeebe gateway (kestrune-devgateway) as a child process on loopback, with its
// HTTP control API wrapped for tests: enqueue jobs, read their outcome and the activations seen.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_client.h"
#include "support/process.h"

namespace kestrune::testing {

class DevGatewayProcess {
public:
    // Starts the binary on free ports (or the given ones) and waits for its address line.
    explicit DevGatewayProcess(std::string binary, int grpc_port = 0, int http_port = 0);
    // With further options for serve (--require-token T, --tls-cert F, ...).
    DevGatewayProcess(std::string binary, std::vector<std::string> serve_args);
    ~DevGatewayProcess();
    DevGatewayProcess(const DevGatewayProcess&) = delete;
    DevGatewayProcess& operator=(const DevGatewayProcess&) = delete;

    bool Ready() const { return ready_; }
    int GrpcPort() const { return grpc_port_; }
    int HttpPort() const { return http_port_; }
    std::string GrpcAddress() const { return "127.0.0.1:" + std::to_string(grpc_port_); }

    // Stops the process (SIGTERM, then SIGKILL); the jobs it held are gone.
    void Stop();
    // Starts again on the same ports; false when it did not come up.
    bool Start();

    // POST /jobs: the keys of the enqueued jobs (empty on failure).
    std::vector<int64_t> Enqueue(const nlohmann::json& job);
    // One job of the webhook task "step1" in process_id: its key, or 0 and a test failure.
    int64_t EnqueueWebhookJob(const std::string& type,
                              const std::string& process_id,
                              const nlohmann::json& custom_headers,
                              const nlohmann::json& variables,
                              int retries);
    // GET /jobs/{key}?wait=ms (with until=failure when asked): the job's view, null on failure.
    nlohmann::json Job(int64_t key, int wait_ms = 0, bool until_failure = false);
    // GET /activations and GET /stats.
    nlohmann::json Activations();
    nlohmann::json Stats();
    // Any control API request, answered as it came.
    HttpReply Request(const std::string& method,
                      const std::string& target,
                      const std::string& body = {},
                      const std::string& content_type = "application/json");

private:
    nlohmann::json get(const std::string& target, int wait_ms);

    std::string binary_;
    int grpc_port_;
    int http_port_;
    std::vector<std::string> serve_args_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

}  // namespace kestrune::testing
