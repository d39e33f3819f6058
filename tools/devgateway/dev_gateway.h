#pragma once

// The whole development gateway: job store, gRPC gateway service and HTTP control API, started
// together and stopped in order. The store is thread-safe; Start and Stop belong to one thread.

#include <memory>
#include <string>

#include "devgateway/job_store.h"
#include "util/result.h"

namespace kestrune::devgateway {

struct GatewayOptions {
    std::string grpc_address = "127.0.0.1:26500";  // host:port; port 0 picks a free one
    std::string http_address = "127.0.0.1:26580";
};

class DevGateway {
public:
    // Binds both listeners; fails for a bad address or a port in use.
    static Result<std::unique_ptr<DevGateway>> Start(const GatewayOptions& opts);
    ~DevGateway();
    DevGateway(const DevGateway&) = delete;
    DevGateway& operator=(const DevGateway&) = delete;

    // The bound addresses, e.g. "127.0.0.1:41234".
    const std::string& GrpcAddress() const { return grpc_address_; }
    const std::string& HttpAddress() const { return http_address_; }
    JobStore& Store() { return *store_; }

    // Ends open long-polls (with no jobs), stops both servers and waits for their threads.
    // Idempotent.
    void Stop();

    struct Servers;

private:
    DevGateway();
    std::unique_ptr<JobStore> store_;
    std::unique_ptr<Servers> servers_;
    std::string grpc_address_;
    std::string http_address_;
};

// Splits "host:port" ("[::1]:80" too); the port must be 0..65535.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

}  // namespace kestrune::devgateway
