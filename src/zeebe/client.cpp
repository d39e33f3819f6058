#include "zeebe/client.h"

#include <array>
#include <exception>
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

// The gateway's own reconnect back-off would otherwise grow to two minutes during a long outage;
// keep it in line with the worker's polling back-off so jobs flow soon after the gateway is back.
constexpr int kMaxReconnectBackoffMs = 5000;

// Go's names of the gRPC codes, indexed by code number.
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

Client::~Client() {
    (void)Close();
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

Result<void> Client::FailJob(int64_t job_key, int32_t retries, const std::string& message) {
    gateway_protocol::FailJobRequest request;
    request.set_jobkey(job_key);
    request.set_retries(retries);
    request.set_errormessage(message);
    grpc::ClientContext ctx;
    setCommandDeadline(ctx);
    return run(metrics::ZeebeMethod::kFailJob, ctx, [&](Stub& stub) {
        gateway_protocol::FailJobResponse response;
        return stub.FailJob(&ctx, request, &response);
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
    return {};
}

bool Client::Closed() const {
    std::scoped_lock lock(mutex_);
    return closed_;
}

Result<WithCleanup<std::shared_ptr<Client>>> NewZeebe(config::Zeebe cfg) {
    std::string address =
        cfg.GatewayAddress.empty() ? std::string(kDefaultGatewayAddress) : cfg.GatewayAddress;
    std::shared_ptr<Client> client;
    try {
        std::shared_ptr<grpc::ChannelCredentials> credentials =
            cfg.UsePlaintextConnection ? grpc::InsecureChannelCredentials()
                                       : grpc::SslCredentials(grpc::SslCredentialsOptions());
        if (!credentials) {
            return Fail(std::string(kMsgNewClient) + std::string(kMsgNoCredentials) + address);
        }
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
        auto channel = grpc::CreateCustomChannel(address, credentials, args);
        if (!channel) {
            return Fail(std::string(kMsgNewClient) + std::string(kMsgNoChannel) + address);
        }
        client = std::make_shared<Client>(gateway_protocol::Gateway::NewStub(channel));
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
                     std::string_view message) {
    // Go's int32 arithmetic: wraps instead of overflowing.
    auto retries = static_cast<int32_t>(static_cast<uint32_t>(job.retries()) - 1U);
    auto sent = client.FailJob(job.key(), retries, std::string(message));
    if (!sent) {
        return Fail(fmt::format(fmt::runtime(kMsgFailJob), job.key(), sent.error().Text()));
    }
    return {};
}

}  // namespace kestrune::zeebe
