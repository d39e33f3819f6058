/*
 * Lets tests queue activation answers, choose how job commands are answered, and look at what
 * arrived. The server's threads run the handlers while the test thread calls the setters and
 * accessors, so the shared state sits behind one mutex, and a condition variable announces
 * arrivals and new scripts. Handlers let go of that mutex before they write to the network or call
 * into test code. Stopping the server first tells the gateway to let go of the calls it holds
 * open, since shutting down waits for running handlers.
 */
#pragma once

// A scripted Zeebe gateway on 127.0.0.1 over real gRPC, and a log sink, for the zeebe tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "gateway.grpc.pb.h"
#include "logger/logger.h"
#include "support/log_capture.h"
#include "util/json.h"

namespace kestrune::zeebe::fake {

using Clock = std::chrono::steady_clock;
using gateway_protocol::ActivatedJob;

// Fills in what the tests usually need and leaves the rest at protobuf defaults. The deadline
// therefore stays 0 unless the caller sets one.
inline ActivatedJob MakeJob(int64_t key, int32_t retries = 3) {
    ActivatedJob job;
    job.set_key(key);
    job.set_type("webhook");
    job.set_retries(retries);
    job.set_variables("{}");
    job.set_customheaders("{}");
    return job;
}

// Keys run upwards from first_key: 10 and 3 give 10, 11 and 12. A count of zero or less gives an
// empty list.
inline std::vector<ActivatedJob> MakeJobs(int64_t first_key, int count) {
    std::vector<ActivatedJob> jobs;
    for (int i = 0; i < count; ++i) {
        jobs.push_back(MakeJob(first_key + i));
    }
    return jobs;
}

// One scripted ActivateJobs answer: the messages one after another, then the status.
struct ActivateScript {
    // With no arguments the script is an empty answer that ends with OK. The hook is not a
    // parameter and has to be assigned afterwards.
    ActivateScript(std::vector<std::vector<ActivatedJob>> m = {}, grpc::Status s = grpc::Status::OK)
        : messages(std::move(m)), status(std::move(s)) {}

    // The outer list holds response messages, the inner ones the jobs within a message: {{a, b},
    // {c}} is sent as two messages.
    std::vector<std::vector<ActivatedJob>> messages;
    grpc::Status status;
    // Runs on the server thread before message i (i >= 1) is written.
    std::function<void(size_t)> before_message;
};

// What one activation looked like on arrival, kept so that tests can check the request, its timing
// and its deadline.
struct SeenActivation {
    gateway_protocol::ActivateJobsRequest request;
    Clock::time_point at;
    std::chrono::system_clock::duration deadline_in;  // client's deadline, from arrival
};

// Hands out scripted answers; without a script an activation is held open (long polling) until
// a script arrives, the call is cancelled or the gateway stops. Commands answer with
// command_status (OK when unset).
class FakeGateway final : public gateway_protocol::Gateway::Service {
public:
    using CommandStatus = std::function<grpc::Status(grpc::ServerContext*, int64_t key)>;

    // Scripts are used in the order they were queued, one per activation, so two activations need
    // two scripts.
    void Script(ActivateScript script) {
        std::scoped_lock lock(mutex_);
        scripts_.push_back(std::move(script));
        cv_.notify_all();
    }
    // Applies to commands that arrive from now on; one that is already being answered keeps the
    // callback it copied.
    void SetCommandStatus(CommandStatus status) {
        std::scoped_lock lock(mutex_);
        command_status_ = std::move(status);
    }
    // The flag is never cleared, so after this an activation without a script returns at once.
    void Stop() {
        std::scoped_lock lock(mutex_);
        stopping_ = true;
        cv_.notify_all();
    }

    // Returns a copy made under the lock, so the caller can read it at leisure while server
    // threads go on appending. The other list accessors do the same.
    std::vector<SeenActivation> Activations() const {
        std::scoped_lock lock(mutex_);
        return activations_;
    }
    size_t ActivationCount() const {
        std::scoped_lock lock(mutex_);
        return activations_.size();
    }
    // Counts activations found cancelled before a script was taken; cancelled job streams are not
    // included.
    int CancelledActivations() const {
        std::scoped_lock lock(mutex_);
        return cancelled_;
    }
    std::vector<gateway_protocol::CompleteJobRequest> Completes() const {
        std::scoped_lock lock(mutex_);
        return completes_;
    }
    std::vector<gateway_protocol::FailJobRequest> Fails() const {
        std::scoped_lock lock(mutex_);
        return fails_;
    }
    std::vector<gateway_protocol::ThrowErrorRequest> Throws() const {
        std::scoped_lock lock(mutex_);
        return throws_;
    }
    // Waits (at most limit) until pred holds; pred may call the accessors above.
    bool WaitUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto end = Clock::now() + limit;
        // pred runs without the mutex, because the accessors it may call lock it themselves and
        // std::mutex is not recursive. It is also tested before the time limit, so a condition
        // that already holds succeeds even with a limit of zero.
        while (!pred()) {
            if (Clock::now() >= end) {
                return false;
            }
            std::unique_lock lock(mutex_);
            // A change between the test of pred and this wait would go unnoticed, and pred may
            // depend on things that do not notify. Waking every 10 ms covers both.
            cv_.wait_for(lock, std::chrono::milliseconds(10));
        }
        return true;
    }
    size_t CompletedCount() const {
        std::scoped_lock lock(mutex_);
        return completes_.size();
    }

    grpc::Status ActivateJobs(
        grpc::ServerContext* ctx,
        const gateway_protocol::ActivateJobsRequest* request,
        grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer) override {
        ActivateScript script;
        {
            std::unique_lock lock(mutex_);
            // The request is recorded before the wait, so a test can see an activation that is
            // still being held open. The deadline is stored as time remaining, which can be
            // compared with the timeout the client chose.
            activations_.push_back(
                {*request, Clock::now(), ctx->deadline() - std::chrono::system_clock::now()});
            cv_.notify_all();
            // Bounded: a real gateway holds at most requestTimeout.
            auto limit = Clock::now() + std::chrono::seconds(30);
            while (scripts_.empty() && !stopping_ && !ctx->IsCancelled() && Clock::now() < limit) {
                // A client's cancellation does not signal cv_, so the loop wakes every 5 ms to
                // look at the context.
                cv_.wait_for(lock, std::chrono::milliseconds(5));
            }
            // Checked before a script is taken, so a cancelled call leaves the queue intact for
            // the next activation.
            if (ctx->IsCancelled()) {
                ++cancelled_;
                cv_.notify_all();
                return grpc::Status::CANCELLED;
            }
            // Stopped or timed out with nothing to send: the call ends normally without a message,
            // like a long poll that found no jobs.
            if (scripts_.empty()) {
                return grpc::Status::OK;
            }
            // The script is moved out so that the writes and the hook below run without the mutex.
            // The hook may therefore call this object's own methods.
            script = std::move(scripts_.front());
            scripts_.pop_front();
        }
        for (size_t i = 0; i < script.messages.size(); ++i) {
            if (i > 0 && script.before_message) {
                script.before_message(i);
            }
            gateway_protocol::ActivateJobsResponse response;
            for (const auto& job : script.messages[i]) {
                *response.add_jobs() = job;
            }
            writer->Write(response);
        }
        return script.status;
    }

    // Off by default (UNIMPLEMENTED, as an older gateway). On: every open stream is recorded
    // and gets the jobs given to Push, held open until cancelled or Stop.
    void EnableStreams() {
        std::scoped_lock lock(mutex_);
        streams_enabled_ = true;
    }
    void Push(std::vector<ActivatedJob> jobs) {
        std::scoped_lock lock(mutex_);
        // The queue is shared by the open streams, so a pushed job goes to one of them and not to
        // each. Jobs pushed before a stream opens wait for it.
        for (auto& job : jobs) {
            pushes_.push_back(std::move(job));
        }
        cv_.notify_all();
    }
    std::vector<gateway_protocol::StreamActivatedJobsRequest> Streams() const {
        std::scoped_lock lock(mutex_);
        return streams_;
    }

    grpc::Status StreamActivatedJobs(grpc::ServerContext* ctx,
                                     const gateway_protocol::StreamActivatedJobsRequest* request,
                                     grpc::ServerWriter<ActivatedJob>* writer) override {
        std::unique_lock lock(mutex_);
        if (!streams_enabled_) {
            return {grpc::StatusCode::UNIMPLEMENTED, "unknown method StreamActivatedJobs"};
        }
        streams_.push_back(*request);
        cv_.notify_all();
        auto limit = Clock::now() + std::chrono::seconds(30);
        while (!stopping_ && !ctx->IsCancelled() && Clock::now() < limit) {
            // Takes one job off the queue under the lock, then releases it for the write, which
            // may block. Having been removed first, the job cannot be sent by a second stream as
            // well.
            while (!pushes_.empty()) {
                auto job = std::move(pushes_.front());
                pushes_.pop_front();
                lock.unlock();
                writer->Write(job);
                lock.lock();
            }
            cv_.wait_for(lock, std::chrono::milliseconds(5));
        }
        return ctx->IsCancelled() ? grpc::Status::CANCELLED : grpc::Status::OK;
    }

    grpc::Status CompleteJob(grpc::ServerContext* ctx,
                             const gateway_protocol::CompleteJobRequest* request,
                             gateway_protocol::CompleteJobResponse* /*response*/) override {
        return command(ctx, *request, completes_);
    }

    grpc::Status FailJob(grpc::ServerContext* ctx,
                         const gateway_protocol::FailJobRequest* request,
                         gateway_protocol::FailJobResponse* /*response*/) override {
        return command(ctx, *request, fails_);
    }

    grpc::Status ThrowError(grpc::ServerContext* ctx,
                            const gateway_protocol::ThrowErrorRequest* request,
                            gateway_protocol::ThrowErrorResponse* /*response*/) override {
        return command(ctx, *request, throws_);
    }

private:
    // Records a job command and answers it with the configured status.
    template <class Request>
    grpc::Status command(grpc::ServerContext* ctx,
                         const Request& request,
                         std::vector<Request>& log) {
        // The callback is copied under the lock and called without it, because it may take long or
        // use the accessors; a test callback that sleeps would otherwise block the whole gateway.
        // Recording comes first, so refused and still pending commands are visible too.
        CommandStatus status;
        {
            std::scoped_lock lock(mutex_);
            log.push_back(request);
            status = command_status_;
            cv_.notify_all();
        }
        return status ? status(ctx, request.jobkey()) : grpc::Status::OK;
    }

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable cv_;
    std::deque<ActivateScript> scripts_;
    CommandStatus command_status_;
    bool stopping_ = false;
    std::vector<SeenActivation> activations_;
    int cancelled_ = 0;
    std::vector<gateway_protocol::CompleteJobRequest> completes_;
    std::vector<gateway_protocol::FailJobRequest> fails_;
    bool streams_enabled_ = false;
    std::deque<ActivatedJob> pushes_;
    std::vector<gateway_protocol::StreamActivatedJobsRequest> streams_;
    std::vector<gateway_protocol::ThrowErrorRequest> throws_;
};

// A synchronous gRPC server with a FakeGateway on 127.0.0.1 (port 0: any free port).
class GatewayServer {
public:
    // BuildAndStart writes the port that was really bound into port_, which matters when 0 was
    // asked for. Failure does not throw; Started() reports it.
    explicit GatewayServer(int port = 0) : gateway_(std::make_unique<FakeGateway>()) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                                 grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(gateway_.get());
        server_ = builder.BuildAndStart();
    }
    ~GatewayServer() { Stop(); }
    GatewayServer(const GatewayServer&) = delete;
    GatewayServer& operator=(const GatewayServer&) = delete;

    // BuildAndStart returns null on failure, and the port stays 0 if the address could not be
    // bound, so both are checked.
    bool Started() const { return server_ != nullptr && port_ > 0; }
    int Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    FakeGateway& Gateway() { return *gateway_; }

    void Stop() {
        if (server_) {
            // The gateway is stopped first so that held activations and streams return by
            // themselves. Shutdown cancels what is still running after one second, and Wait
            // returns once the handlers are done. Resetting the pointer makes a second call, such
            // as the one from the destructor, do nothing.
            gateway_->Stop();
            server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
            server_->Wait();
            server_.reset();
        }
    }

private:
    // The server keeps only a plain pointer to the registered service, so the gateway has to
    // outlive it. Being declared earlier, it is destroyed later.
    std::unique_ptr<FakeGateway> gateway_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

// A port on which nothing listens (a server bound it and went away).
inline int UnusedPort() {
    GatewayServer server;
    return server.Port();
}

using kestrune::testing::LogCapture;
using kestrune::testing::LogLine;

}  // namespace kestrune::zeebe::fake
