#pragma once

// The job worker: one polling thread activates jobs of one type and hands them to a fixed set of
// handler threads as each ActivateJobs response message arrives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/result.h"
#include "zeebe/client.h"

namespace kestrune::zeebe {

// Called on a handler thread, once per activated job; it completes or fails the job through the
// client. Must not throw (an exception is logged and the job left to its lock time-out).
using JobHandler = std::function<void(JobClient&, const Job&)>;

// Ends one job started by an AsyncJobHandler: call it exactly once, from any thread, when the
// job has been completed or failed (or given up). Cheap to copy; later calls do nothing.
class JobDone {
public:
    JobDone() = default;
    explicit JobDone(std::function<void()> finish);
    void operator()() const;

private:
    struct Once;
    std::shared_ptr<Once> once_;
};

// Starts one activated job without waiting for it: hands the work elsewhere and returns at once.
// At most Concurrency jobs are started and not done at any time. Must not throw (an exception
// is logged and the job counted as done, left to its lock time-out).
using AsyncJobHandler = std::function<void(std::shared_ptr<const Job>, JobDone)>;

// The defaults are the values that reach the gateway.
struct JobWorkerConfig {
    std::string JobType;
    std::string WorkerName = "default";
    std::chrono::milliseconds Timeout{300000};  // job lock
    int32_t MaxJobsActive = 32;                 // activated and not yet finished by the handler
    double PollThreshold = 0.3;                 // activate when at most this share is outstanding
    std::chrono::milliseconds PollInterval{100};
    std::chrono::milliseconds RequestTimeout{10000};   // gateway's long polling
    std::chrono::milliseconds RequestDeadline{20000};  // client's limit on one activation call
    std::vector<std::string> FetchVariables;           // empty: all
    // Jobs in progress at once: the handler threads of a JobHandler, the started and not yet
    // done jobs of an AsyncJobHandler.
    int Concurrency = 4;
    // Wait after a failed activation: doubles from BackoffInitial up to BackoffMax, back to
    // BackoffInitial after a successful call.
    std::chrono::milliseconds BackoffInitial{100};
    std::chrono::milliseconds BackoffMax{5000};
    // How long Close waits for the jobs already activated.
    std::chrono::milliseconds CloseGrace{30000};
    // Tenants whose jobs are asked for; empty: not sent (the gateway's default tenant).
    std::vector<std::string> TenantIds;
    // Also keep one StreamActivatedJobs call open and take the jobs the gateway pushes (polling
    // goes on as the back-stop). A pushed job that finds MaxJobsActive jobs outstanding is
    // failed back with its retries unchanged once PollInterval has passed without a free slot,
    // so that the gateway hands it out again; the stream is read on only after that.
    bool Stream = false;
};

// Capped exponential back-off.
class Backoff {
public:
    Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max);
    // The wait before the next attempt; each call doubles the following one up to the cap.
    std::chrono::milliseconds Next();
    void Reset();

private:
    std::chrono::milliseconds initial_;
    std::chrono::milliseconds max_;
    std::chrono::milliseconds next_;
};

class JobWorker {
public:
    struct State;

    explicit JobWorker(std::shared_ptr<State> state);
    ~JobWorker();  // closes
    JobWorker(const JobWorker&) = delete;
    JobWorker& operator=(const JobWorker&) = delete;

    // Stops activating (cancelling a call in progress), lets the handlers finish the jobs already
    // activated, running or queued, for at most CloseGrace, and returns. Jobs still running then
    // are left to their lock time-out; their threads are detached and keep what they use alive.
    // Idempotent; safe from any thread but a handler's.
    void Close();

    // Jobs activated and not yet finished by the handler.
    int32_t Outstanding() const;
    // How often the poller has checked whether to activate (every PollInterval and after every
    // finished job).
    uint64_t PollChecks() const;
    // Jobs taken from the stream, and those failed back because the worker was full.
    uint64_t Pushed() const;
    uint64_t HandedBack() const;

private:
    friend Result<std::unique_ptr<JobWorker>> OpenJobWorker(std::shared_ptr<Client> client,
                                                            JobWorkerConfig cfg,
                                                            JobHandler handler);
    friend Result<std::unique_ptr<JobWorker>> OpenAsyncJobWorker(std::shared_ptr<Client> client,
                                                                 JobWorkerConfig cfg,
                                                                 AsyncJobHandler handler);
    static Result<std::unique_ptr<JobWorker>> open(std::shared_ptr<Client> client,
                                                   JobWorkerConfig cfg,
                                                   JobHandler handler,
                                                   AsyncJobHandler async_handler);

    std::shared_ptr<State> state_;
    std::mutex close_mutex_;  // guards closed_, poller_, streamer_ and handlers_
    bool closed_ = false;
    std::thread poller_;
    std::thread streamer_;
    std::vector<std::thread> handlers_;
};

// Starts polling for jobs of cfg.JobType right away. Fails on unusable settings or when the
// threads cannot be started.
Result<std::unique_ptr<JobWorker>> OpenJobWorker(std::shared_ptr<Client> client,
                                                 JobWorkerConfig cfg,
                                                 JobHandler handler);

// The same worker without handler threads: jobs are started through handler, at most
// Concurrency at a time, in the order they were activated; the only thread is the poller.
// Close waits for the started jobs to be done (and starts the queued ones) for at most
// CloseGrace, as above.
Result<std::unique_ptr<JobWorker>> OpenAsyncJobWorker(std::shared_ptr<Client> client,
                                                      JobWorkerConfig cfg,
                                                      AsyncJobHandler handler);

}  // namespace kestrune::zeebe
