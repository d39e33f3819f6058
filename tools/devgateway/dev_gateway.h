#pragma once

// The whole development gateway: job store, gRPC gateway service and HTTP control API, started
// together and stopped in order. The store is thread-safe; Start and Stop belong to one thread.

#include <memory>
#include <string>

#include "devgateway/job_store.h"
#include "devgateway/token_endpoint.h"
#include "util/result.h"

namespace kestrune::devgateway {

struct GatewayOptions {
    std::string grpc_address = "127.0.0.1:26500";  // host:port; port 0 picks a free one
    std::string http_address = "127.0.0.1:26580";
    // gRPC calls must carry "authorization: Bearer <require_token>"; implies the token endpoint.
    std::string require_token;
    // Serve POST /oauth/token (and /auth) on the control API.
    bool token_endpoint = false;
    int64_t token_expires_in = 3600;
    // When set, the token endpoint grants tokens to this client only.
    std::string token_client_id;
    std::string token_client_secret;
    // Serve gRPC over TLS with this PEM certificate chain and key (both or neither).
    std::string tls_cert;
    std::string tls_key;
    // Answer StreamActivatedJobs with UNIMPLEMENTED (a gateway older than 8.4).
    bool no_stream = false;
    // Answer ActivateJobs at once instead of holding it for its requestTimeout.
    bool no_long_polling = false;
    // Largest gRPC message, in bytes: requests beyond it are refused, ActivateJobs answers are
    // split to fit, and a job larger on its own is failed with no retries left. The client's
    // receive limit is not on the wire, so this stands for it.
    int64_t max_message_size = int64_t{4} << 20;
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
    std::unique_ptr<AuthState> auth_;  // set with a token endpoint
    std::unique_ptr<Servers> servers_;
    std::string grpc_address_;
    std::string http_address_;
};

// Splits "host:port" ("[::1]:80" too); the port must be 0..65535.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

}  // namespace kestrune::devgateway
