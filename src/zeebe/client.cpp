#include "zeebe/client.h"

#include <array>
#include <exception>
#include <fstream>
#include <sstream>
#include <utility>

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

Client::Client(std::shared_ptr<Stub> stub) : stub_(std::move(stub)) {}

Client::Client(std::shared_ptr<Stub> stub, std::shared_ptr<TokenSource> tokens)
    : stub_(std::move(stub)), tokens_(std::move(tokens)) {
    if (tokens_) {
        call_credentials_ = BearerCredentials(tokens_);
    }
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

Client::~Client() {
    (void)Close();
    std::thread cq_thread;
    {
        std::scoped_lock lock(mutex_);
        cq_thread = std::move(cq_thread_);
    }
    if (cq_thread.joinable()) {
        // The last holder may be a done callback on the queue's own thread.
        if (cq_thread.get_id() == std::this_thread::get_id()) {
            cq_thread.detach();
        } else {
            cq_thread.join();
        }
    }
}

// One command in flight on the completion queue; its address is the queue's tag.
struct Client::AsyncCall {
    grpc::ClientContext ctx;
    grpc::Status status;
    metrics::ZeebeMethod method = metrics::ZeebeMethod::kCompleteJob;
    SentFunc done;
    gateway_protocol::CompleteJobResponse complete_response;
    gateway_protocol::FailJobResponse fail_response;
    gateway_protocol::ThrowErrorResponse throw_response;
    std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<gateway_protocol::CompleteJobResponse>>
        complete_reader;
    std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<gateway_protocol::FailJobResponse>>
        fail_reader;
    // With tokens: how to send the call again once, after a refusal for a stale token.
    std::function<void(Stub&, AsyncCall&, grpc::CompletionQueue&)> start;
    bool retried = false;
    std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<gateway_protocol::ThrowErrorResponse>>
        throw_reader;
};

Result<void> Client::statusResult(const grpc::Status& status) {
    if (status.ok()) {
        return {};
    }
    bool closed = false;
    {
        std::scoped_lock lock(mutex_);
        closed = closed_;
    }
    if (closed && status.error_code() == grpc::StatusCode::CANCELLED) {
        return Fail(std::string(kMsgConnClosing));
    }
    return Fail(GoStatusText(status));
}

void Client::drainQueue() {
    grpc::CompletionQueue* cq = nullptr;
    {
        std::scoped_lock lock(mutex_);
        cq = cq_.get();
    }
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) {
        std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(tag));
        {
            std::scoped_lock lock(mutex_);
            calls_.erase(&call->ctx);
        }
        metrics::ZeebeRequest(call->method, static_cast<int>(ok ? call->status.error_code()
                                                                : grpc::StatusCode::CANCELLED));
        if (ok && tokens_ && !call->retried &&
            call->status.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
            // The token expired or was revoked while the job ran: once more with a fresh one,
            // or the job would wait for its lock time-out.
            tokens_->Refused();
            auto again = std::make_unique<AsyncCall>();
            again->method = call->method;
            again->done = std::move(call->done);
            again->retried = true;
            auto start = std::move(call->start);
            startAsync(std::move(again), start);
            continue;
        }
        if (ok) {
            checkRefused(call->status);
        }
        Result<void> outcome =
            ok ? statusResult(call->status)
               : Fail(GoStatusText(grpc::Status(grpc::StatusCode::CANCELLED, "call ended early")));
        try {
            call->done(std::move(outcome));
        } catch (const std::exception& e) {
            logger::Errorf("zb command callback error: {}", e.what());
        } catch (...) {
            logger::Errorf("zb command callback error: {}", "unknown exception");
        }
    }
}

void Client::startAsync(
    std::unique_ptr<AsyncCall> call,
    const std::function<void(Stub&, AsyncCall&, grpc::CompletionQueue&)>& start) {
    setCommandDeadline(call->ctx);
    authorize(call->ctx);
    if (tokens_ && !call->retried) {
        call->start = start;
    }
    {
        std::scoped_lock lock(mutex_);
        if (!closed_ && stub_) {
            try {
                if (!cq_) {
                    cq_ = std::make_unique<grpc::CompletionQueue>();
                    cq_thread_ = std::thread([this] { drainQueue(); });
                }
                calls_.insert(&call->ctx);
                start(*stub_, *call, *cq_);
                (void)call.release();  // owned by the queue until its tag comes back
                return;
            } catch (const std::exception& e) {
                calls_.erase(&call->ctx);
                call->status = grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
            }
        } else {
            call->status = grpc::Status(grpc::StatusCode::CANCELLED, "closed");
        }
    }
    metrics::ZeebeRequest(call->method, static_cast<int>(call->status.error_code()));
    auto outcome = call->status.error_code() == grpc::StatusCode::CANCELLED
                       ? Result<void>(Fail(std::string(kMsgConnClosing)))
                       : Result<void>(Fail(GoStatusText(call->status)));
    call->done(std::move(outcome));
}

void Client::CompleteJobAsync(int64_t job_key, std::string variables, SentFunc done) {
    auto call = std::make_unique<AsyncCall>();
    call->done = std::move(done);
    gateway_protocol::CompleteJobRequest request;
    request.set_jobkey(job_key);
    request.set_variables(std::move(variables));
    startAsync(std::move(call),
               [request = std::move(request)](Stub& stub, AsyncCall& c, grpc::CompletionQueue& cq) {
                   c.complete_reader = stub.PrepareAsyncCompleteJob(&c.ctx, request, &cq);
                   c.complete_reader->StartCall();
                   c.complete_reader->Finish(&c.complete_response, &c.status, &c);
               });
}

void Client::FailJobAsync(int64_t job_key,
                          int32_t retries,
                          std::string message,
                          std::chrono::milliseconds retry_back_off,
                          SentFunc done) {
    auto call = std::make_unique<AsyncCall>();
    call->method = metrics::ZeebeMethod::kFailJob;
    call->done = std::move(done);
    gateway_protocol::FailJobRequest request;
    request.set_jobkey(job_key);
    request.set_retries(retries);
    request.set_errormessage(std::move(message));
    request.set_retrybackoff(retry_back_off.count());
    startAsync(std::move(call),
               [request = std::move(request)](Stub& stub, AsyncCall& c, grpc::CompletionQueue& cq) {
                   c.fail_reader = stub.PrepareAsyncFailJob(&c.ctx, request, &cq);
                   c.fail_reader->StartCall();
                   c.fail_reader->Finish(&c.fail_response, &c.status, &c);
               });
}

void Client::ThrowErrorAsync(int64_t job_key,
                             std::string error_code,
                             std::string message,
                             std::string variables,
                             SentFunc done) {
    auto call = std::make_unique<AsyncCall>();
    call->method = metrics::ZeebeMethod::kThrowError;
    call->done = std::move(done);
    gateway_protocol::ThrowErrorRequest request;
    request.set_jobkey(job_key);
    request.set_errorcode(std::move(error_code));
    request.set_errormessage(std::move(message));
    request.set_variables(std::move(variables));
    startAsync(std::move(call),
               [request = std::move(request)](Stub& stub, AsyncCall& c, grpc::CompletionQueue& cq) {
                   c.throw_reader = stub.PrepareAsyncThrowError(&c.ctx, request, &cq);
                   c.throw_reader->StartCall();
                   c.throw_reader->Finish(&c.throw_response, &c.status, &c);
               });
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
        // No call starts any more; the queue's thread ends once the cancelled ones are back.
        if (cq_) {
            cq_->Shutdown();
        }
    }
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

}  // namespace

Result<WithCleanup<std::shared_ptr<Client>>> NewZeebe(config::Zeebe cfg) {
    std::string address =
        cfg.GatewayAddress.empty() ? std::string(kDefaultGatewayAddress) : cfg.GatewayAddress;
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

}  // namespace kestrune::zeebe
