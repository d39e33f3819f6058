#include "devgateway/gateway_service.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "devgateway/token_endpoint.h"

namespace kestrune::devgateway {
namespace {

namespace gp = gateway_protocol;

constexpr std::string_view kMsgEmptyType =
    "Expected to activate jobs of a non-empty type, but the type was empty";
constexpr std::string_view kMsgMaxJobs =
    "Expected to activate jobs with a positive maxJobsToActivate, but was {}";
constexpr std::string_view kMsgTimeout =
    "Expected to activate jobs with a positive timeout, but was {}";
constexpr std::string_view kMsgWriteFailed = "the jobs could not be sent";
constexpr std::string_view kMsgCancelled = "the call was cancelled";
constexpr std::string_view kGatewayVersion = "8.2.0-dev";
constexpr std::string_view kMsgNoStream =
    "Method not found: gateway_protocol.Gateway/StreamActivatedJobs";
constexpr std::string_view kMsgUnauthenticated =
    "Expected a valid bearer token in the authorization header";
constexpr std::string_view kMsgJobTooLarge =
    "The job with key '{}' can not be activated, because it is larger than the gateway's "
    "maximum message size of {} bytes; fetch fewer variables or make them smaller";

// Bytes a job adds to an ActivateJobsResponse: its field tag, length and body.
size_t jobBytes(const gp::ActivatedJob& job) {
    size_t size = job.ByteSizeLong();
    return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

// Jobs that do not fit an answer message on their own can never be handed out: they are failed
// with no retries left (an incident), as a gateway does, so that they do not come back to hold
// up their neighbours again. Called without a reactor's lock: the store runs callbacks.
std::vector<Grant> keepFitting(JobStore& store, std::vector<Grant> grants, size_t limit) {
    std::vector<Grant> fitting;
    fitting.reserve(grants.size());
    for (auto& grant : grants) {
        if (jobBytes(grant.job) > limit) {
            (void)store.Fail(grant.job.key(), 0,
                             fmt::format(kMsgJobTooLarge, grant.job.key(), limit));
            continue;
        }
        fitting.push_back(std::move(grant));
    }
    return fitting;
}

// Whether the call carries the token auth requires (any call passes without auth).
bool admitted(AuthState* auth, grpc::CallbackServerContext* context) {
    if (auth == nullptr) {
        return true;
    }
    const auto& metadata = context->client_metadata();
    auto it = metadata.find("authorization");
    std::optional<std::string_view> value;
    if (it != metadata.end()) {
        value = std::string_view(it->second.data(), it->second.size());
    }
    return auth->Admit(value);
}

grpc::Status unauthenticated() {
    return {grpc::StatusCode::UNAUTHENTICATED, std::string(kMsgUnauthenticated)};
}

grpc::Status commandStatus(const Result<void>& result) {
    if (result) {
        return grpc::Status::OK;
    }
    const auto* kind = result.error().As<CommandFault>();
    auto code = kind != nullptr && *kind == CommandFault::kInvalidArgument
                    ? grpc::StatusCode::INVALID_ARGUMENT
                    : grpc::StatusCode::NOT_FOUND;
    return {code, result.error().Text()};
}

// One ActivateJobs call. Granted jobs count as activated from the grant on (a worker may
// complete a job before the write's completion is reported here); jobs whose write fails, or
// whose call is cancelled, go back to the store. The reactor deletes itself in OnDone, which gRPC
// calls after every other reaction, so nothing may touch it after Finish.
class ActivateReactor final : public grpc::ServerWriteReactor<gp::ActivateJobsResponse> {
public:
    ActivateReactor(JobStore& store,
                    const gp::ActivateJobsRequest& request,
                    bool long_polling,
                    size_t response_limit)
        : store_(store), limit_(response_limit) {
        ActivateParams params;
        params.type = request.type();
        params.worker = request.worker();
        params.timeout_ms = request.timeout();
        params.max_jobs = request.maxjobstoactivate();
        params.fetch_variables.assign(request.fetchvariable().begin(),
                                      request.fetchvariable().end());
        params.tenant_ids.assign(request.tenantids().begin(), request.tenantids().end());
        std::chrono::milliseconds hold{request.requesttimeout()};
        if (request.requesttimeout() == 0) {
            hold = GatewayService::kDefaultRequestTimeout;
        }
        if (!long_polling) {
            hold = std::chrono::milliseconds{0};
        }

        // The store runs other calls' callbacks from inside ActivateOrWait and Release, so no
        // reactor lock is held around them. The callback may even run before the poll returns;
        // then it starts the writes itself and the waiter id below is stale but harmless.
        auto poll = store_.ActivateOrWait(
            params, hold, [this](std::vector<Grant> grants) { onGranted(std::move(grants)); });
        poll.grants = keepFitting(store_, std::move(poll.grants), limit_);
        bool finish = false;
        {
            std::scoped_lock lock(mu_);
            waiter_ = poll.waiter;
            if (!poll.grants.empty()) {
                startLocked(std::move(poll.grants));
            } else if (poll.waiter == 0) {
                finish = true;
            }
        }
        if (finish) {
            Finish(grpc::Status::OK);
        }
    }

    void OnWriteDone(bool ok) override {
        std::optional<grpc::Status> finish;
        std::vector<std::pair<int64_t, uint64_t>> unsent;
        {
            std::scoped_lock lock(mu_);
            if (!ok) {
                unsent = unsentLocked();
                finish = grpc::Status(grpc::StatusCode::CANCELLED, std::string(kMsgWriteFailed));
            } else if (++next_ < batches_.size()) {
                StartWrite(&batches_[next_]);
            } else {
                finish = grpc::Status::OK;
            }
        }
        release(store_, unsent);
        if (finish) {
            Finish(*finish);
        }
    }

    // A written message is only handed to the transport: a client that cancels before the
    // status arrives may never have read it, so every job of the call goes back (those that
    // were completed or re-activated meanwhile keep their state).
    void OnCancel() override {
        bool finish = false;
        std::vector<std::pair<int64_t, uint64_t>> granted;
        {
            std::scoped_lock lock(mu_);
            cancelled_ = true;
            // When the store has already taken the waiter, its callback is under way and ends
            // the call.
            if (waiter_ != 0 && store_.CancelWait(waiter_)) {
                waiter_ = 0;
                finish = true;
            }
            for (const auto& batch : leases_) {
                granted.insert(granted.end(), batch.begin(), batch.end());
            }
        }
        release(store_, granted);
        if (finish) {
            Finish(grpc::Status(grpc::StatusCode::CANCELLED, std::string(kMsgCancelled)));
        }
    }

    void OnDone() override { delete this; }

private:
    void onGranted(std::vector<Grant> grants) {
        std::optional<grpc::Status> finish;
        std::vector<std::pair<int64_t, uint64_t>> unsent;
        // Not a gRPC reaction: once a write is started, the call may end and delete this
        // reactor before the lock below is left, so nothing after it may touch a member.
        JobStore& store = store_;
        grants = keepFitting(store, std::move(grants), limit_);
        {
            std::scoped_lock lock(mu_);
            waiter_ = 0;
            if (grants.empty()) {
                finish = grpc::Status::OK;
            } else if (cancelled_) {
                for (const auto& grant : grants) {
                    unsent.emplace_back(grant.job.key(), grant.lease);
                }
                finish = grpc::Status(grpc::StatusCode::CANCELLED, std::string(kMsgCancelled));
            } else {
                startLocked(std::move(grants));
            }
        }
        release(store, unsent);
        if (finish) {
            Finish(*finish);
        }
    }

    // Packs the grants (each fits alone) into responses of at most limit_ bytes, so that a client
    // whose receive limit that is takes them all, and starts writing the first.
    void startLocked(std::vector<Grant> grants) {
        size_t bytes = 0;
        for (auto& grant : grants) {
            size_t size = jobBytes(grant.job);
            if (batches_.empty() || (bytes > 0 && bytes + size > limit_)) {
                batches_.emplace_back();
                leases_.emplace_back();
                bytes = 0;
            }
            bytes += size;
            leases_.back().emplace_back(grant.job.key(), grant.lease);
            *batches_.back().add_jobs() = std::move(grant.job);
        }
        next_ = 0;
        StartWrite(&batches_[0]);
    }

    // The jobs of the batch being written and of those after it.
    std::vector<std::pair<int64_t, uint64_t>> unsentLocked() const {
        std::vector<std::pair<int64_t, uint64_t>> unsent;
        for (size_t i = next_; i < leases_.size(); ++i) {
            unsent.insert(unsent.end(), leases_[i].begin(), leases_[i].end());
        }
        return unsent;
    }

    static void release(JobStore& store, const std::vector<std::pair<int64_t, uint64_t>>& jobs) {
        for (const auto& [key, lease] : jobs) {
            store.Release(key, lease);
        }
    }

    JobStore& store_;
    const size_t limit_;
    std::mutex mu_;  // guards everything below
    uint64_t waiter_ = 0;
    bool cancelled_ = false;
    std::vector<gp::ActivateJobsResponse> batches_;  // not resized once writing started
    std::vector<std::vector<std::pair<int64_t, uint64_t>>> leases_;  // (key, lease) per batch
    size_t next_ = 0;                                                // batch being written
};

template <class Message>
class RejectWith final : public grpc::ServerWriteReactor<Message> {
public:
    explicit RejectWith(grpc::Status status) { this->Finish(std::move(status)); }
    void OnDone() override { delete this; }
};
using RejectReactor = RejectWith<gp::ActivateJobsResponse>;

// One StreamActivatedJobs call: jobs pushed by the store are written one at a time. Jobs that
// cannot be written (the call failed or was cancelled) go back to the store, after the stream
// is removed from it so that they are not pushed here again. The shared part outlives the
// reactor, since the store may push once more after the stream is removed.
class StreamReactor final : public grpc::ServerWriteReactor<gp::ActivatedJob> {
public:
    StreamReactor(JobStore& store, const gp::StreamActivatedJobsRequest& request)
        : shared_(std::make_shared<Shared>(store)) {
        ActivateParams params;
        params.type = request.type();
        params.worker = request.worker();
        params.timeout_ms = request.timeout();
        params.fetch_variables.assign(request.fetchvariable().begin(),
                                      request.fetchvariable().end());
        params.tenant_ids.assign(request.tenantids().begin(), request.tenantids().end());
        shared_->reactor = this;
        std::scoped_lock lock(shared_->mu);
        shared_->id = store.OpenStream(params, [shared = shared_](std::vector<Grant> grants) {
            shared->Take(std::move(grants));
        });
    }

    void OnWriteDone(bool ok) override {
        std::vector<Grant> back;
        std::optional<grpc::Status> finish;
        {
            std::scoped_lock lock(shared_->mu);
            shared_->writing = false;
            if (!ok) {
                back.push_back(std::move(shared_->current));
                shared_->endLocked(
                    back, grpc::Status(grpc::StatusCode::CANCELLED, std::string(kMsgWriteFailed)));
            }
            finish = shared_->nextLocked();
        }
        Shared::release(shared_->store, back);
        if (finish) {
            Finish(*finish);
        }
    }

    void OnCancel() override {
        std::vector<Grant> back;
        std::optional<grpc::Status> finish;
        {
            std::scoped_lock lock(shared_->mu);
            shared_->endLocked(
                back, grpc::Status(grpc::StatusCode::CANCELLED, std::string(kMsgCancelled)));
            finish = shared_->nextLocked();
        }
        Shared::release(shared_->store, back);
        if (finish) {
            Finish(*finish);
        }
    }

    void OnDone() override { delete this; }

private:
    struct Shared {
        explicit Shared(JobStore& s) : store(s) {}

        // Grants from the store; none: the store closed and the stream ends.
        void Take(std::vector<Grant> grants) {
            std::vector<Grant> back;
            std::optional<grpc::Status> finish;
            {
                std::scoped_lock lock(mu);
                if (grants.empty()) {
                    endLocked(back, grpc::Status::OK);
                } else if (ended) {
                    back = std::move(grants);
                } else {
                    for (auto& grant : grants) {
                        pending.push_back(std::move(grant));
                    }
                }
                finish = nextLocked();
            }
            release(store, back);
            if (finish) {
                reactor->Finish(*finish);
            }
        }

        void endLocked(std::vector<Grant>& back, grpc::Status status) {
            if (!ended) {
                ended = true;
                end_status = std::move(status);
                store.CloseStream(id);
            }
            for (auto& grant : pending) {
                back.push_back(std::move(grant));
            }
            pending.clear();
        }

        // Starts the next write, or answers the status to finish with once ended and idle.
        std::optional<grpc::Status> nextLocked() {
            if (writing || finished) {
                return std::nullopt;
            }
            if (ended) {
                finished = true;
                return end_status;
            }
            if (!pending.empty()) {
                current = std::move(pending.front());
                pending.pop_front();
                writing = true;
                reactor->StartWrite(&current.job);
            }
            return std::nullopt;
        }

        static void release(JobStore& store, const std::vector<Grant>& grants) {
            for (const auto& grant : grants) {
                store.Release(grant.job.key(), grant.lease);
            }
        }

        JobStore& store;
        StreamReactor* reactor = nullptr;  // not used once finished
        std::mutex mu;                     // guards everything below
        uint64_t id = 0;
        bool writing = false;
        bool ended = false;
        bool finished = false;
        grpc::Status end_status;
        Grant current;
        std::deque<Grant> pending;
    };

    std::shared_ptr<Shared> shared_;
};

}  // namespace

GatewayService::GatewayService(JobStore& store, std::string host, int32_t port)
    : store_(store), host_(std::move(host)), port_(port) {}

grpc::ServerWriteReactor<gp::ActivateJobsResponse>* GatewayService::ActivateJobs(
    grpc::CallbackServerContext* context, const gp::ActivateJobsRequest* request) {
    if (!admitted(auth_, context)) {
        return new RejectReactor(unauthenticated());
    }
    ActivationRecord record;
    record.type = request->type();
    record.worker = request->worker();
    record.timeout = request->timeout();
    record.max_jobs_to_activate = request->maxjobstoactivate();
    record.fetch_variable.assign(request->fetchvariable().begin(), request->fetchvariable().end());
    record.request_timeout = request->requesttimeout();
    record.tenant_ids.assign(request->tenantids().begin(), request->tenantids().end());
    store_.RecordActivation(std::move(record));

    if (request->type().empty()) {
        return new RejectReactor(
            grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kMsgEmptyType)));
    }
    if (request->maxjobstoactivate() < 1) {
        return new RejectReactor(
            grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                         fmt::format(kMsgMaxJobs, request->maxjobstoactivate())));
    }
    if (request->timeout() < 1) {
        return new RejectReactor(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                              fmt::format(kMsgTimeout, request->timeout())));
    }
    return new ActivateReactor(store_, *request, long_polling_, response_limit_);
}

grpc::ServerUnaryReactor* GatewayService::CompleteJob(grpc::CallbackServerContext* context,
                                                      const gp::CompleteJobRequest* request,
                                                      gp::CompleteJobResponse* /*response*/) {
    auto* reactor = context->DefaultReactor();
    if (!admitted(auth_, context)) {
        reactor->Finish(unauthenticated());
        return reactor;
    }
    reactor->Finish(commandStatus(store_.Complete(request->jobkey(), request->variables())));
    return reactor;
}

grpc::ServerUnaryReactor* GatewayService::FailJob(grpc::CallbackServerContext* context,
                                                  const gp::FailJobRequest* request,
                                                  gp::FailJobResponse* /*response*/) {
    auto* reactor = context->DefaultReactor();
    if (!admitted(auth_, context)) {
        reactor->Finish(unauthenticated());
        return reactor;
    }
    reactor->Finish(commandStatus(store_.Fail(request->jobkey(), request->retries(),
                                              request->errormessage(), request->retrybackoff())));
    return reactor;
}

grpc::ServerUnaryReactor* GatewayService::ThrowError(grpc::CallbackServerContext* context,
                                                     const gp::ThrowErrorRequest* request,
                                                     gp::ThrowErrorResponse* /*response*/) {
    auto* reactor = context->DefaultReactor();
    if (!admitted(auth_, context)) {
        reactor->Finish(unauthenticated());
        return reactor;
    }
    reactor->Finish(commandStatus(store_.ThrowError(
        request->jobkey(), request->errorcode(), request->errormessage(), request->variables())));
    return reactor;
}

grpc::ServerUnaryReactor* GatewayService::Topology(grpc::CallbackServerContext* context,
                                                   const gp::TopologyRequest* /*request*/,
                                                   gp::TopologyResponse* response) {
    if (!admitted(auth_, context)) {
        auto* reactor = context->DefaultReactor();
        reactor->Finish(unauthenticated());
        return reactor;
    }
    auto* broker = response->add_brokers();
    broker->set_nodeid(0);
    broker->set_host(host_);
    broker->set_port(port_.load());
    broker->set_version(std::string(kGatewayVersion));
    auto* partition = broker->add_partitions();
    partition->set_partitionid(1);
    partition->set_role(gp::Partition::LEADER);
    partition->set_health(gp::Partition::HEALTHY);
    response->set_clustersize(1);
    response->set_partitionscount(1);
    response->set_replicationfactor(1);
    response->set_gatewayversion(std::string(kGatewayVersion));
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
}

grpc::ServerWriteReactor<gp::ActivatedJob>* GatewayService::StreamActivatedJobs(
    grpc::CallbackServerContext* context, const gp::StreamActivatedJobsRequest* request) {
    if (!admitted(auth_, context)) {
        return new RejectWith<gp::ActivatedJob>(unauthenticated());
    }
    if (stream_unimplemented_) {
        return new RejectWith<gp::ActivatedJob>(
            grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(kMsgNoStream)));
    }
    if (request->type().empty()) {
        return new RejectWith<gp::ActivatedJob>(
            grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kMsgEmptyType)));
    }
    if (request->timeout() < 1) {
        return new RejectWith<gp::ActivatedJob>(grpc::Status(
            grpc::StatusCode::INVALID_ARGUMENT, fmt::format(kMsgTimeout, request->timeout())));
    }
    return new StreamReactor(store_, *request);
}

}  // namespace kestrune::devgateway
