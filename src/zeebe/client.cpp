#include "zeebe/client.h"

#include <algorithm>
#include <array>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/alarm.h>

#include <fmt/format.h>

namespace kestrune::zeebe {

namespace {

constexpr std::string_view kMsgNewClient = "创建流程引擎客户端错误: ";
constexpr std::string_view kMsgCloseFailed = "zb close error: {}";
constexpr std::string_view kMsgFailJob = "fail job {}: {}";
constexpr std::string_view kMsgConnClosing =
    "rpc error: code = Canceled desc = grpc: the client connection is closing";
constexpr std::string_view kMsgNoCredentials = "grpc: no transport credentials for ";
constexpr std::string_view kMsgNoChannel = "grpc: cannot create a channel to ";
constexpr std::string_view kMsgMissingKey = "Zeebe.{} must be set when Zeebe.ClientId is set";
constexpr std::string_view kMsgCaUnreadable = "Zeebe.CaCertificatePath: cannot read {:?}";
constexpr std::string_view kMsgCaNotPem = "Zeebe.CaCertificatePath: {:?} holds no PEM certificate";
constexpr std::string_view kMsgTooManyCommands = "too many job commands in flight";
constexpr std::string_view kMsgBadReceiveSize =
    "Zeebe.MaxReceiveMessageSize must be between 1 and 2147483647, got {}";

// Job commands on the completion queue at once, sent or waiting to be sent again. Each job has at
// most one, so only a flood of callers reaches it.
constexpr size_t kMaxCommandsInFlight = 65536;
// Lock deadlines remembered from activated jobs, for sending their commands again.
constexpr size_t kMaxRememberedLocks = 65536;
// A command refused as unavailable is sent again while its job's lock lasts, less this margin,
// so that the last attempt reaches the gateway before the engine hands the job out again.
constexpr std::chrono::seconds kLockMargin{2};
constexpr std::chrono::milliseconds kResendInitial{100};
constexpr std::chrono::milliseconds kResendMax{5000};

// The gateway's own reconnect back-off would otherwise grow to two minutes during a long outage;
// keep it in line with the worker's polling back-off so jobs flow soon after the gateway is back.
constexpr int kMaxReconnectBackoffMs = 5000;

// The names of the gRPC status codes in error texts, indexed by code number.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

std::string codeName(grpc::StatusCode code) {
    auto index = static_cast<int>(code);
    if (index >= 0 && static_cast<size_t>(index) < kCodeNames.size()) {
        return std::string(kCodeNames[static_cast<size_t>(index)]);
    }
    return fmt::format("Code({})", index);
}

void setCommandDeadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + kCommandTimeout);
}

}  // namespace

std::string GoStatusText(const grpc::Status& status) {
    return fmt::format("rpc error: code = {} desc = {}", codeName(status.error_code()),
                       status.error_message());
}

Client::Client(std::shared_ptr<Stub> stub) : Client(std::move(stub), nullptr) {}

Client::Client(std::shared_ptr<Stub> stub, std::shared_ptr<TokenSource> tokens)
    : stub_(std::move(stub)), tokens_(std::move(tokens)) {
    if (tokens_) {
        call_credentials_ = BearerCredentials(tokens_);
    }
    commands_ = std::make_shared<Commands>(stub_, tokens_, call_credentials_);
}

void Client::authorize(grpc::ClientContext& ctx) const {
    if (call_credentials_) {
        ctx.set_credentials(call_credentials_);
    }
}

void Client::checkRefused(const grpc::Status& status) const {
    if (tokens_ && status.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
        tokens_->Refused();
    }
}

namespace {

// Threads of clients released from their own completion thread, which cannot join itself; they
// end once their queue is drained and are joined at exit.
class ThreadReaper {
public:
    ~ThreadReaper() {
        std::vector<std::thread> threads;
        {
            std::scoped_lock lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    void Adopt(std::thread thread) {
        std::scoped_lock lock(mutex_);
        threads_.push_back(std::move(thread));
    }

private:
    std::mutex mutex_;  // guards threads_
    std::vector<std::thread> threads_;
};

ThreadReaper& reaper() {
    static ThreadReaper instance;
    return instance;
}

}  // namespace

// One command on the completion queue; its address is the queue's tag, both for the call and
// for the alarm that sends it again.
struct Client::AsyncCall {
    std::unique_ptr<grpc::ClientContext> ctx;  // a fresh one for every attempt
    grpc::Status status;
    metrics::ZeebeMethod method = metrics::ZeebeMethod::kCompleteJob;
    int64_t job_key = 0;
    SentFunc done;
    gateway_protocol::CompleteJobResponse complete_response;
    gateway_protocol::FailJobResponse fail_response;
    gateway_protocol::ThrowErrorResponse throw_response;
    std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<gateway_protocol::CompleteJobResponse>>
        complete_reader;
    std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<gateway_protocol::FailJobResponse>>
        fail_reader;
    std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<gateway_protocol::ThrowErrorResponse>>
        throw_reader;
    // Sends the call (again) with the stub on the queue.
    std::function<void(Stub&, AsyncCall&, grpc::CompletionQueue&)> start;
    bool token_retried = false;
    // While the job's lock lasts, a refusal as unavailable sends the call again after a wait.
    std::optional<std::chrono::system_clock::time_point> resend_until;
    int resends = 0;
    std::unique_ptr<grpc::Alarm> alarm;  // set while waiting to be sent again
};

// The asynchronous command path, shared with its completion thread so that the thread never
// uses a destroyed client.
struct Client::Commands {
    Commands(std::shared_ptr<Stub> s,
             std::shared_ptr<TokenSource> t,
             std::shared_ptr<grpc::CallCredentials> c)
        : tokens(std::move(t)), credentials(std::move(c)), stub(std::move(s)) {}

    const std::shared_ptr<TokenSource> tokens;
    const std::shared_ptr<grpc::CallCredentials> credentials;

    std::mutex mutex;  // guards the members below
    std::shared_ptr<Stub> stub;
    bool closed = false;
    std::set<AsyncCall*> calls;  // sent or waiting to be sent again, for Close to cancel
    std::unique_ptr<grpc::CompletionQueue> cq;
    std::thread thread;
    std::unordered_map<int64_t, std::chrono::system_clock::time_point> locks;  // key -> deadline
    uint64_t refused = 0;  // commands refused for the bound on calls

    static void Start(const std::shared_ptr<Commands>& self, std::unique_ptr<AsyncCall> call);
    void Drain();
    void Close();
    void RememberLock(int64_t job_key, int64_t deadline_ms);
    std::optional<std::chrono::system_clock::time_point> ResendUntil(int64_t job_key);
    void Forget(int64_t job_key);

private:
    // Under mutex: sends call on the queue; false when it cannot go (closed, too many calls).
    bool sendLocked(std::unique_ptr<AsyncCall>& call);
    // Runs call's done; ended: the job is no longer locked to this worker.
    void finish(std::unique_ptr<AsyncCall> call, Result<void> outcome, bool ended);
};

void Client::Commands::RememberLock(int64_t job_key, int64_t deadline_ms) {
    if (deadline_ms <= 0) {
        return;
    }
    auto deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(deadline_ms));
    std::scoped_lock lock(mutex);
    if (locks.size() >= kMaxRememberedLocks) {
        auto now = std::chrono::system_clock::now();
        std::erase_if(locks, [&](const auto& entry) { return entry.second <= now; });
        if (locks.size() >= kMaxRememberedLocks) {
            return;  // its commands are sent once, as without a lock to go by
        }
    }
    locks[job_key] = deadline;
}

std::optional<std::chrono::system_clock::time_point> Client::Commands::ResendUntil(
    int64_t job_key) {
    std::scoped_lock lock(mutex);
    auto it = locks.find(job_key);
    if (it == locks.end()) {
        return std::nullopt;
    }
    return it->second - kLockMargin;
}

void Client::Commands::Forget(int64_t job_key) {
    std::scoped_lock lock(mutex);
    locks.erase(job_key);
}

bool Client::Commands::sendLocked(std::unique_ptr<AsyncCall>& call) {
    if (closed || !stub) {
        call->status = grpc::Status(grpc::StatusCode::CANCELLED, "closed");
        return false;
    }
    if (calls.size() >= kMaxCommandsInFlight) {
        ++refused;
        call->status =
            grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kMsgTooManyCommands));
        return false;
    }
    // A reader lives in its call's memory, which goes with the context: readers first.
    call->complete_reader.reset();
    call->fail_reader.reset();
    call->throw_reader.reset();
    call->ctx = std::make_unique<grpc::ClientContext>();
    setCommandDeadline(*call->ctx);
    if (credentials) {
        call->ctx->set_credentials(credentials);
    }
    try {
        calls.insert(call.get());
        call->start(*stub, *call, *cq);
        (void)call.release();  // owned by the queue until its tag comes back
        return true;
    } catch (const std::exception& e) {
        calls.erase(call.get());
        call->status = grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
        return false;
    }
}

void Client::Commands::Start(const std::shared_ptr<Commands>& self,
                             std::unique_ptr<AsyncCall> call) {
    {
        std::scoped_lock lock(self->mutex);
        if (!self->closed && self->stub && !self->cq) {
            try {
                self->cq = std::make_unique<grpc::CompletionQueue>();
                self->thread = std::thread([self] { self->Drain(); });
            } catch (const std::exception& e) {
                self->cq.reset();
                call->status = grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
            }
        }
        if (self->cq && self->sendLocked(call)) {
            return;
        }
    }
    metrics::ZeebeRequest(call->method, static_cast<int>(call->status.error_code()));
    auto outcome = call->status.error_code() == grpc::StatusCode::CANCELLED
                       ? Result<void>(Fail(std::string(kMsgConnClosing)))
                       : Result<void>(Fail(GoStatusText(call->status)));
    self->finish(std::move(call), std::move(outcome), false);
}

void Client::Commands::finish(std::unique_ptr<AsyncCall> call, Result<void> outcome, bool ended) {
    if (ended) {
        Forget(call->job_key);
    }
    try {
        call->done(std::move(outcome));
    } catch (const std::exception& e) {
        logger::Errorf("zb command callback error: {}", e.what());
    } catch (...) {
        logger::Errorf("zb command callback error: {}", "unknown exception");
    }
}

void Client::Commands::Drain() {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) {
        std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(tag));
        bool closing = false;
        {
            std::scoped_lock lock(mutex);
            calls.erase(call.get());
            closing = closed;
        }
        if (call->alarm) {
            // The wait before sending again is over, or was cancelled by Close.
            call->alarm.reset();
            if (ok && !closing) {
                std::scoped_lock lock(mutex);
                if (sendLocked(call)) {
                    continue;
                }
            }
            metrics::ZeebeRequest(call->method, static_cast<int>(grpc::StatusCode::CANCELLED));
            finish(std::move(call), Fail(std::string(kMsgConnClosing)), false);
            continue;
        }
        metrics::ZeebeRequest(call->method, static_cast<int>(ok ? call->status.error_code()
                                                                : grpc::StatusCode::CANCELLED));
        const auto code = call->status.error_code();
        if (ok && tokens && !call->token_retried && code == grpc::StatusCode::UNAUTHENTICATED) {
            // The token expired or was revoked while the job ran: once more with a fresh one,
            // or the job would wait for its lock time-out.
            tokens->Refused();
            call->token_retried = true;
            std::scoped_lock lock(mutex);
            if (sendLocked(call)) {
                continue;
            }
        }
        if (ok && code == grpc::StatusCode::UNAVAILABLE && call->resend_until && !closing) {
            // The gateway or its token endpoint is down for a while: the outcome is kept and
            // sent again while the job's lock lasts, so the job is not handed out twice.
            auto wait = call->resends >= 6 ? kResendMax
                                           : std::min<std::chrono::milliseconds>(
                                                 kResendMax, kResendInitial * (1 << call->resends));
            if (std::chrono::system_clock::now() + wait < *call->resend_until) {
                ++call->resends;
                std::scoped_lock lock(mutex);
                if (!closed) {
                    call->alarm = std::make_unique<grpc::Alarm>();
                    calls.insert(call.get());
                    auto* raw = call.release();
                    raw->alarm->Set(cq.get(), std::chrono::system_clock::now() + wait, raw);
                    continue;
                }
            }
        }
        if (ok && tokens && code == grpc::StatusCode::UNAUTHENTICATED) {
            tokens->Refused();
        }
        bool closed_now = false;
        {
            std::scoped_lock lock(mutex);
            closed_now = closed;
        }
        Result<void> outcome;
        if (!ok) {
            outcome =
                Fail(GoStatusText(grpc::Status(grpc::StatusCode::CANCELLED, "call ended early")));
        } else if (call->status.ok()) {
            outcome = {};
        } else if (closed_now && (code == grpc::StatusCode::CANCELLED ||
                                  (code == grpc::StatusCode::UNAVAILABLE && call->resend_until))) {
            // Cancelled by Close, or not sent again because of it.
            outcome = Fail(std::string(kMsgConnClosing));
        } else {
            outcome = Fail(GoStatusText(call->status));
        }
        // A refused command may be followed by another for the same job (a failure after a
        // completion that was refused): its lock stays known until the job is gone.
        const bool ended = ok && (call->status.ok() || code == grpc::StatusCode::NOT_FOUND);
        finish(std::move(call), std::move(outcome), ended);
    }
}

void Client::Commands::Close() {
    std::scoped_lock lock(mutex);
    if (closed) {
        return;
    }
    closed = true;
    for (auto* call : calls) {
        if (call->alarm) {
            call->alarm->Cancel();
        } else if (call->ctx) {
            call->ctx->TryCancel();
        }
    }
    stub.reset();
    locks.clear();
    // No call starts any more; the queue's thread ends once the cancelled ones are back.
    if (cq) {
        cq->Shutdown();
    }
}

Client::~Client() {
    (void)Close();
    std::thread thread;
    {
        std::scoped_lock lock(commands_->mutex);
        thread = std::move(commands_->thread);
    }
    if (thread.joinable()) {
        // The last holder may be a done callback on the queue's own thread, which cannot join
        // itself: the thread keeps what it uses alive and ends once the queue is drained.
        if (thread.get_id() == std::this_thread::get_id()) {
            reaper().Adopt(std::move(thread));
        } else {
            thread.join();
        }
    }
}

void Client::CompleteJobAsync(int64_t job_key, std::string variables, SentFunc done) {
    auto call = std::make_unique<AsyncCall>();
    call->job_key = job_key;
    call->done = std::move(done);
    call->resend_until = commands_->ResendUntil(job_key);
    gateway_protocol::CompleteJobRequest request;
    request.set_jobkey(job_key);
    request.set_variables(std::move(variables));
    call->start = [request = std::move(request)](Stub& stub, AsyncCall& c,
                                                 grpc::CompletionQueue& cq) {
        c.complete_reader = stub.PrepareAsyncCompleteJob(c.ctx.get(), request, &cq);
        c.complete_reader->StartCall();
        c.complete_reader->Finish(&c.complete_response, &c.status, &c);
    };
    Commands::Start(commands_, std::move(call));
}

void Client::FailJobAsync(int64_t job_key,
                          int32_t retries,
                          std::string message,
                          std::chrono::milliseconds retry_back_off,
                          SentFunc done) {
    auto call = std::make_unique<AsyncCall>();
    call->method = metrics::ZeebeMethod::kFailJob;
    call->job_key = job_key;
    call->done = std::move(done);
    call->resend_until = commands_->ResendUntil(job_key);
    gateway_protocol::FailJobRequest request;
    request.set_jobkey(job_key);
    request.set_retries(retries);
    request.set_errormessage(std::move(message));
    request.set_retrybackoff(retry_back_off.count());
    call->start = [request = std::move(request)](Stub& stub, AsyncCall& c,
                                                 grpc::CompletionQueue& cq) {
        c.fail_reader = stub.PrepareAsyncFailJob(c.ctx.get(), request, &cq);
        c.fail_reader->StartCall();
        c.fail_reader->Finish(&c.fail_response, &c.status, &c);
    };
    Commands::Start(commands_, std::move(call));
}

void Client::ThrowErrorAsync(int64_t job_key,
                             std::string error_code,
                             std::string message,
                             std::string variables,
                             SentFunc done) {
    auto call = std::make_unique<AsyncCall>();
    call->method = metrics::ZeebeMethod::kThrowError;
    call->job_key = job_key;
    call->done = std::move(done);
    call->resend_until = commands_->ResendUntil(job_key);
    gateway_protocol::ThrowErrorRequest request;
    request.set_jobkey(job_key);
    request.set_errorcode(std::move(error_code));
    request.set_errormessage(std::move(message));
    request.set_variables(std::move(variables));
    call->start = [request = std::move(request)](Stub& stub, AsyncCall& c,
                                                 grpc::CompletionQueue& cq) {
        c.throw_reader = stub.PrepareAsyncThrowError(c.ctx.get(), request, &cq);
        c.throw_reader->StartCall();
        c.throw_reader->Finish(&c.throw_response, &c.status, &c);
    };
    Commands::Start(commands_, std::move(call));
}

uint64_t Client::RefusedCommands() const {
    std::scoped_lock lock(commands_->mutex);
    return commands_->refused;
}

void Client::rememberLock(const Job& job) {
    commands_->RememberLock(job.key(), job.deadline());
}

Result<void> Client::run(metrics::ZeebeMethod method,
                         grpc::ClientContext& ctx,
                         const std::function<grpc::Status(Stub&)>& call) {
    std::shared_ptr<Stub> stub;
    {
        std::scoped_lock lock(mutex_);
        if (closed_ || !stub_) {
            return Fail(std::string(kMsgConnClosing));
        }
        stub = stub_;
        calls_.insert(&ctx);
    }
    authorize(ctx);
    grpc::Status status;
    try {
        status = call(*stub);
    } catch (const std::exception& e) {
        status = grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
    }
    bool closed = false;
    {
        std::scoped_lock lock(mutex_);
        calls_.erase(&ctx);
        closed = closed_;
    }
    metrics::ZeebeRequest(method, static_cast<int>(status.error_code()));
    checkRefused(status);
    if (status.ok()) {
        return {};
    }
    if (closed && status.error_code() == grpc::StatusCode::CANCELLED) {
        return Fail(std::string(kMsgConnClosing));
    }
    return Fail(GoStatusText(status));
}

Result<void> Client::CompleteJob(int64_t job_key, const std::string& variables) {
    gateway_protocol::CompleteJobRequest request;
    request.set_jobkey(job_key);
    request.set_variables(variables);
    grpc::ClientContext ctx;
    setCommandDeadline(ctx);
    return run(metrics::ZeebeMethod::kCompleteJob, ctx, [&](Stub& stub) {
        gateway_protocol::CompleteJobResponse response;
        return stub.CompleteJob(&ctx, request, &response);
    });
}

Result<void> Client::FailJob(int64_t job_key,
                             int32_t retries,
                             const std::string& message,
                             std::chrono::milliseconds retry_back_off) {
    gateway_protocol::FailJobRequest request;
    request.set_jobkey(job_key);
    request.set_retries(retries);
    request.set_errormessage(message);
    request.set_retrybackoff(retry_back_off.count());
    grpc::ClientContext ctx;
    setCommandDeadline(ctx);
    return run(metrics::ZeebeMethod::kFailJob, ctx, [&](Stub& stub) {
        gateway_protocol::FailJobResponse response;
        return stub.FailJob(&ctx, request, &response);
    });
}

Result<void> Client::ThrowError(int64_t job_key,
                                const std::string& error_code,
                                const std::string& message,
                                const std::string& variables) {
    gateway_protocol::ThrowErrorRequest request;
    request.set_jobkey(job_key);
    request.set_errorcode(error_code);
    request.set_errormessage(message);
    request.set_variables(variables);
    grpc::ClientContext ctx;
    setCommandDeadline(ctx);
    return run(metrics::ZeebeMethod::kThrowError, ctx, [&](Stub& stub) {
        gateway_protocol::ThrowErrorResponse response;
        return stub.ThrowError(&ctx, request, &response);
    });
}

Result<void> Client::ActivateJobs(grpc::ClientContext& ctx,
                                  const gateway_protocol::ActivateJobsRequest& request,
                                  const ResponseFunc& on_response) {
    return run(metrics::ZeebeMethod::kActivateJobs, ctx, [&](Stub& stub) {
        auto reader = stub.ActivateJobs(&ctx, request);
        if (!reader) {
            return grpc::Status(grpc::StatusCode::INTERNAL, "no stream");
        }
        gateway_protocol::ActivateJobsResponse response;
        while (reader->Read(&response)) {
            answered();
            for (const auto& job : response.jobs()) {
                rememberLock(job);
            }
            on_response(response);
            response.Clear();
        }
        auto status = reader->Finish();
        if (status.ok()) {
            answered();
        }
        return status;
    });
}

Result<void> Client::StreamActivatedJobs(
    grpc::ClientContext& ctx,
    const gateway_protocol::StreamActivatedJobsRequest& request,
    const JobFunc& on_job) {
    // Counted as an activation: the stream hands out jobs as ActivateJobs does.
    return run(metrics::ZeebeMethod::kActivateJobs, ctx, [&](Stub& stub) {
        auto reader = stub.StreamActivatedJobs(&ctx, request);
        if (!reader) {
            return grpc::Status(grpc::StatusCode::INTERNAL, "no stream");
        }
        Job job;
        while (reader->Read(&job)) {
            answered();
            rememberLock(job);
            on_job(job);
            job.Clear();
        }
        return reader->Finish();
    });
}

bool Client::Unimplemented(const Error& error) {
    return error.Text().starts_with("rpc error: code = Unimplemented ");
}

Result<gateway_protocol::TopologyResponse> Client::Topology(std::chrono::milliseconds timeout) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    gateway_protocol::TopologyResponse response;
    auto done = run(metrics::ZeebeMethod::kTopology, ctx, [&](Stub& stub) {
        return stub.Topology(&ctx, gateway_protocol::TopologyRequest(), &response);
    });
    if (!done) {
        return Fail(done.error());
    }
    answered();
    return response;
}

void Client::answered() {
    last_answer_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point Client::LastAnswer() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_answer_.load(std::memory_order_relaxed)));
}

Result<void> Client::Close() {
    std::shared_ptr<Stub> stub;
    {
        std::scoped_lock lock(mutex_);
        if (closed_) {
            return Fail(std::string(kMsgConnClosing));
        }
        closed_ = true;
        for (auto* ctx : calls_) {
            ctx->TryCancel();
        }
        // The connection goes when the calls still holding the stub have returned.
        stub = std::move(stub_);
    }
    commands_->Close();
    return {};
}

bool Client::Closed() const {
    std::scoped_lock lock(mutex_);
    return closed_;
}

namespace {

// The token source for ClientId, or none without it.
Result<std::shared_ptr<TokenSource>> tokenSource(const config::Zeebe& cfg) {
    if (cfg.ClientId.empty()) {
        return std::shared_ptr<TokenSource>();
    }
    if (cfg.ClientSecret.empty()) {
        return Fail(fmt::format(kMsgMissingKey, "ClientSecret"));
    }
    if (cfg.AuthorizationServerURL.empty()) {
        return Fail(fmt::format(kMsgMissingKey, "AuthorizationServerURL"));
    }
    OAuthSettings settings{cfg.ClientId, cfg.ClientSecret, cfg.AuthorizationServerURL,
                           cfg.TokenAudience, cfg.TokenScope};
    return std::make_shared<TokenSource>([settings] { return FetchToken(settings); });
}

Result<std::string> readRoots(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) {
        text << in.rdbuf();
    }
    if (!in || in.bad()) {
        return Fail(fmt::format(kMsgCaUnreadable, path));
    }
    std::string pem = text.str();
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return Fail(fmt::format(kMsgCaNotPem, path));
    }
    return pem;
}

// gRPC's locks are abseil mutexes, and the distribution's abseil checks every lock against a
// graph of lock orders to find deadlocks: a debugging aid that costs on every call.
void skipLockOrderChecks() {
    static std::once_flag once;
    std::call_once(once,
                   [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

}  // namespace

Result<WithCleanup<std::shared_ptr<Client>>> NewZeebe(config::Zeebe cfg) {
    skipLockOrderChecks();
    std::string address =
        cfg.GatewayAddress.empty() ? std::string(kDefaultGatewayAddress) : cfg.GatewayAddress;
    const int64_t receive_size = cfg.MaxReceiveMessageSize.value_or(kDefaultMaxReceiveMessageSize);
    if (receive_size < 1 || receive_size > std::numeric_limits<int32_t>::max()) {
        return Fail(std::string(kMsgNewClient) + fmt::format(kMsgBadReceiveSize, receive_size));
    }
    std::shared_ptr<Client> client;
    try {
        auto tokens = tokenSource(cfg);
        if (!tokens) {
            return Fail(std::string(kMsgNewClient) + tokens.error().Text());
        }
        grpc::SslCredentialsOptions tls;
        if (!cfg.CaCertificatePath.empty()) {
            auto roots = readRoots(cfg.CaCertificatePath);
            if (!roots) {
                return Fail(std::string(kMsgNewClient) + roots.error().Text());
            }
            tls.pem_root_certs = std::move(*roots);
        }
        std::shared_ptr<grpc::ChannelCredentials> credentials =
            cfg.UsePlaintextConnection ? grpc::InsecureChannelCredentials()
                                       : grpc::SslCredentials(tls);
        if (!credentials) {
            return Fail(std::string(kMsgNewClient) + std::string(kMsgNoCredentials) + address);
        }
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
        args.SetMaxReceiveMessageSize(static_cast<int>(receive_size));
        auto channel = grpc::CreateCustomChannel(address, credentials, args);
        if (!channel) {
            return Fail(std::string(kMsgNewClient) + std::string(kMsgNoChannel) + address);
        }
        client = std::make_shared<Client>(gateway_protocol::Gateway::NewStub(channel),
                                          std::move(*tokens));
    } catch (const std::exception& e) {
        return Fail(std::string(kMsgNewClient) + e.what());
    }
    CleanFunc clean = [client] {
        if (auto closed = client->Close(); !closed) {
            logger::Errorf(fmt::runtime(kMsgCloseFailed), closed.error().Text());
        }
    };
    return WithCleanup<std::shared_ptr<Client>>{client, std::move(clean)};
}

Result<void> FailJob(const logger::Context& /*ctx*/,
                     JobClient& client,
                     const Job& job,
                     std::string_view message,
                     std::chrono::milliseconds retry_back_off) {
    // retries - 1 in 32-bit two's complement: a minimum value wraps to the maximum.
    auto retries = static_cast<int32_t>(static_cast<uint32_t>(job.retries()) - 1U);
    auto sent = client.FailJob(job.key(), retries, std::string(message), retry_back_off);
    if (!sent) {
        return Fail(fmt::format(fmt::runtime(kMsgFailJob), job.key(), sent.error().Text()));
    }
    return {};
}

void FailJobAsync(JobClient& client,
                  const Job& job,
                  std::string_view message,
                  std::chrono::milliseconds retry_back_off,
                  SentFunc done) {
    auto retries = static_cast<int32_t>(static_cast<uint32_t>(job.retries()) - 1U);
    FailJobAsync(client, job, retries, message, retry_back_off, std::move(done));
}

void FailJobAsync(JobClient& client,
                  const Job& job,
                  int32_t retries,
                  std::string_view message,
                  std::chrono::milliseconds retry_back_off,
                  SentFunc done) {
    client.FailJobAsync(
        job.key(), retries, std::string(message), retry_back_off,
        [key = job.key(), done = std::move(done)](Result<void> sent) {
            if (!sent) {
                done(Fail(fmt::format(fmt::runtime(kMsgFailJob), key, sent.error().Text())));
                return;
            }
            done({});
        });
}

logger::Fields JobLogFields(const Job& job) {
    return {{"job_key", job.key()},
            {"process_instance_key", job.processinstancekey()},
            {"bpmn_process_id", job.bpmnprocessid()},
            {"element_id", job.elementid()}};
}

}  // namespace kestrune::zeebe
