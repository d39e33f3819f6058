#pragma once

// The Zeebe gateway's four RPCs over the job store, on gRPC's callback API: a long-polling
// ActivateJobs costs no thread while it waits. Thread-safe; the store must outlive the server
// that runs the service.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "devgateway/job_store.h"
#include "gateway.grpc.pb.h"

namespace kestrune::devgateway {

class AuthState;

class GatewayService final : public gateway_protocol::Gateway::CallbackService {
public:
    static constexpr std::chrono::milliseconds kDefaultRequestTimeout{10000};
    // An ActivateJobsResponse holds at most this many bytes unless set otherwise: a client takes
    // 4 MiB by default, as does a gateway's own message limit.
    static constexpr size_t kDefaultResponseLimit = size_t{4} << 20;

    // host and port are what Topology reports for the single broker.
    GatewayService(JobStore& store, std::string host, int32_t port);
    void SetPort(int32_t port) { port_.store(port); }
    // Calls without the token auth requires are refused with UNAUTHENTICATED; set before the
    // server starts.
    void SetAuth(AuthState* auth) { auth_ = auth; }
    // Answer StreamActivatedJobs with UNIMPLEMENTED, as a gateway older than 8.4 does.
    void SetStreamUnimplemented(bool on) { stream_unimplemented_ = on; }
    // Answer ActivateJobs at once, jobs or none, whatever its requestTimeout (a gateway with long
    // polling turned off): a polling worker then sees new jobs only at its next poll.
    void SetLongPolling(bool on) { long_polling_ = on; }
    // ActivateJobs answers are split into messages of at most bytes each; a job too large for one
    // message on its own is failed with no retries left (an incident). Set before the server
    // starts.
    void SetResponseLimit(size_t bytes) { response_limit_ = bytes; }

    grpc::ServerWriteReactor<gateway_protocol::ActivateJobsResponse>* ActivateJobs(
        grpc::CallbackServerContext* context,
        const gateway_protocol::ActivateJobsRequest* request) override;
    grpc::ServerUnaryReactor* CompleteJob(grpc::CallbackServerContext* context,
                                          const gateway_protocol::CompleteJobRequest* request,
                                          gateway_protocol::CompleteJobResponse* response) override;
    grpc::ServerUnaryReactor* FailJob(grpc::CallbackServerContext* context,
                                      const gateway_protocol::FailJobRequest* request,
                                      gateway_protocol::FailJobResponse* response) override;
    grpc::ServerUnaryReactor* ThrowError(grpc::CallbackServerContext* context,
                                         const gateway_protocol::ThrowErrorRequest* request,
                                         gateway_protocol::ThrowErrorResponse* response) override;
    grpc::ServerUnaryReactor* Topology(grpc::CallbackServerContext* context,
                                       const gateway_protocol::TopologyRequest* request,
                                       gateway_protocol::TopologyResponse* response) override;
    // Jobs that become activatable while the stream is open are pushed to it (see JobStore).
    grpc::ServerWriteReactor<gateway_protocol::ActivatedJob>* StreamActivatedJobs(
        grpc::CallbackServerContext* context,
        const gateway_protocol::StreamActivatedJobsRequest* request) override;

private:
    JobStore& store_;
    std::string host_;
    std::atomic<int32_t> port_;
    AuthState* auth_ = nullptr;
    bool stream_unimplemented_ = false;
    bool long_polling_ = true;
    size_t response_limit_ = kDefaultResponseLimit;
};

}  // namespace kestrune::devgateway
