#pragma once

// The Zeebe gateway client: one per process, shared by the job worker's threads and every job
// handler. All methods are thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "config/records.h"
#include "gateway.grpc.pb.h"
#include "logger/logger.h"
#include "metrics/service.h"
#include "util/result.h"
#include "zeebe/oauth.h"

namespace kestrune::zeebe {

using Job = gateway_protocol::ActivatedJob;

// The fields that tie a log line to its job: job_key, process_instance_key (numbers),
// bpmn_process_id and element_id.
logger::Fields JobLogFields(const Job& job);
using kestrune::CleanFunc;
using kestrune::WithCleanup;

// The address used when the configuration names none.
inline constexpr std::string_view kDefaultGatewayAddress = "127.0.0.1:26500";

// The largest message taken from the gateway when Zeebe.MaxReceiveMessageSize is absent.
inline constexpr int64_t kDefaultMaxReceiveMessageSize = int64_t{16} << 20;

// Limit on one attempt of a CompleteJob, FailJob or ThrowError call, so that a gateway that never
// answers cannot hold a job's slot for ever.
inline constexpr std::chrono::seconds kCommandTimeout{20};

// Gets the outcome of a command sent without waiting; runs on the sender's thread, so it must
// not block (sending a further command is fine).
using SentFunc = std::function<void(Result<void>)>;

// The commands a job handler sends. Client implements it; tests may fake it.
class JobClient {
public:
    virtual ~JobClient() = default;
    virtual Result<void> CompleteJob(int64_t job_key, const std::string& variables) = 0;
    // retry_back_off: the engine hands a job with retries left out again only after it.
    virtual Result<void> FailJob(int64_t job_key,
                                 int32_t retries,
                                 const std::string& message,
                                 std::chrono::milliseconds retry_back_off) = 0;
    // Ends the job with a BPMN error; variables is a JSON object text (empty: none).
    virtual Result<void> ThrowError(int64_t job_key,
                                    const std::string& error_code,
                                    const std::string& message,
                                    const std::string& variables) = 0;
    // The same commands without blocking the caller; done gets the same outcome the blocking
    // call would return. The defaults send blocking, for fakes.
    virtual void CompleteJobAsync(int64_t job_key, std::string variables, SentFunc done) {
        done(CompleteJob(job_key, variables));
    }
    virtual void FailJobAsync(int64_t job_key,
                              int32_t retries,
                              std::string message,
                              std::chrono::milliseconds retry_back_off,
                              SentFunc done) {
        done(FailJob(job_key, retries, message, retry_back_off));
    }
    virtual void ThrowErrorAsync(int64_t job_key,
                                 std::string error_code,
                                 std::string message,
                                 std::string variables,
                                 SentFunc done) {
        done(ThrowError(job_key, error_code, message, variables));
    }
};

// A failed call's status as logs and failure texts show it:
// "rpc error: code = NotFound desc = ...".
std::string GoStatusText(const grpc::Status& status);

class Client : public JobClient {
public:
    using Stub = gateway_protocol::Gateway::StubInterface;
    using ResponseFunc = std::function<void(gateway_protocol::ActivateJobsResponse&)>;

    explicit Client(std::shared_ptr<Stub> stub);
    // Every call carries a bearer token from tokens; a call refused as unauthenticated makes
    // tokens fetch a new one.
    Client(std::shared_ptr<Stub> stub, std::shared_ptr<TokenSource> tokens);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Result<void> CompleteJob(int64_t job_key, const std::string& variables) override;
    Result<void> FailJob(int64_t job_key,
                         int32_t retries,
                         const std::string& message,
                         std::chrono::milliseconds retry_back_off) override;
    Result<void> ThrowError(int64_t job_key,
                            const std::string& error_code,
                            const std::string& message,
                            const std::string& variables) override;
    // Sent through one completion queue whose thread (started with the first such call) runs
    // every done; Close cancels these calls too. A command for a job activated through this
    // client that is refused as unavailable (the gateway or its token endpoint down) is sent
    // again with back-off while the job's lock lasts; other errors are final. At most 65536
    // commands are in flight; one more fails with ResourceExhausted and is counted.
    void CompleteJobAsync(int64_t job_key, std::string variables, SentFunc done) override;
    void FailJobAsync(int64_t job_key,
                      int32_t retries,
                      std::string message,
                      std::chrono::milliseconds retry_back_off,
                      SentFunc done) override;
    void ThrowErrorAsync(int64_t job_key,
                         std::string error_code,
                         std::string message,
                         std::string variables,
                         SentFunc done) override;

    // Runs one ActivateJobs call to its end, handing every response message to on_response as
    // it arrives (on the calling thread). ctx carries the deadline; another thread may cancel
    // the call with ctx.TryCancel() until this returns.
    Result<void> ActivateJobs(grpc::ClientContext& ctx,
                              const gateway_protocol::ActivateJobsRequest& request,
                              const ResponseFunc& on_response);

    using JobFunc = std::function<void(Job&)>;
    // Runs one StreamActivatedJobs call until the gateway ends it or ctx is cancelled (by
    // another thread, or Close), handing every pushed job to on_job on the calling thread.
    Result<void> StreamActivatedJobs(grpc::ClientContext& ctx,
                                     const gateway_protocol::StreamActivatedJobsRequest& request,
                                     const JobFunc& on_job);
    // The gateway refused the call as not implemented (a gateway older than 8.4).
    static bool Unimplemented(const Error& error);

    // One Topology call, limited by timeout; the gateway's view of its cluster.
    Result<gateway_protocol::TopologyResponse> Topology(std::chrono::milliseconds timeout);

    // When the gateway last answered an ActivateJobs or Topology call (a response message or an
    // orderly end); the epoch of steady_clock when it never has.
    std::chrono::steady_clock::time_point LastAnswer() const;

    // Commands refused for the bound on commands in flight.
    uint64_t RefusedCommands() const;

    // Cancels the calls in progress and releases the connection; later calls fail with
    // "rpc error: code = Canceled desc = grpc: the client connection is closing". Closing a
    // closed client fails with that text.
    Result<void> Close();
    bool Closed() const;

private:
    // Runs call with the stub while ctx is registered for cancellation by Close; counts it.
    Result<void> run(metrics::ZeebeMethod method,
                     grpc::ClientContext& ctx,
                     const std::function<grpc::Status(Stub&)>& call);
    void answered();

    // Keeps the job's lock deadline, so that its commands can be sent again until then.
    void rememberLock(const Job& job);

    struct AsyncCall;
    struct Commands;
    // Set once at construction; shared with the completion queue's thread.
    std::shared_ptr<Commands> commands_;

    mutable std::mutex mutex_;  // guards stub_, closed_ and calls_
    std::shared_ptr<Stub> stub_;
    bool closed_ = false;
    std::set<grpc::ClientContext*> calls_;
    std::atomic<std::chrono::steady_clock::rep> last_answer_{0};
    // Set once at construction.
    std::shared_ptr<TokenSource> tokens_;
    std::shared_ptr<grpc::CallCredentials> call_credentials_;
    void authorize(grpc::ClientContext& ctx) const;
    void checkRefused(const grpc::Status& status) const;
};

// A client for GatewayAddress (empty: 127.0.0.1:26500), plain text or TLS with the system's
// trusted roots (or those of CaCertificatePath), with OAuth bearer tokens when ClientId is set.
// Fails at once for a missing ClientSecret or AuthorizationServerURL beside ClientId, an
// unreadable CaCertificatePath, or a MaxReceiveMessageSize outside 1 … 2^31-1. Does not wait for
// the gateway (nor fetch a token): an unreachable one shows up when calls are made. Messages
// from the gateway are taken up to MaxReceiveMessageSize bytes (absent: 16 MiB).
// The clean-up closes the client and logs a failure to close.
Result<WithCleanup<std::shared_ptr<Client>>> NewZeebe(config::Zeebe cfg);

// Reports a job as failed with one retry less and message as its error message (verbatim);
// the engine hands it out again (retries left) after retry_back_off.
// Fails with "fail job <key>: <send error>".
Result<void> FailJob(const logger::Context& ctx,
                     JobClient& client,
                     const Job& job,
                     std::string_view message,
                     std::chrono::milliseconds retry_back_off = std::chrono::milliseconds{0});

// FailJob without waiting: done gets the same outcome, on the sender's thread.
void FailJobAsync(JobClient& client,
                  const Job& job,
                  std::string_view message,
                  std::chrono::milliseconds retry_back_off,
                  SentFunc done);

}  // namespace kestrune::zeebe
