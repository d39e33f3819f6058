#pragma once

// The job worker: one polling thread (and, when streaming, one stream reader) activates jobs of
// one type and starts each through an AsyncJobHandler as each response message arrives.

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
    // Activated and not yet finished by the handler, polled and pushed together. A poll's
    // answer is sized when it arrives: jobs beyond the room left (the stream filled it
    // meanwhile) are handed back at once, retries unchanged.
    int32_t MaxJobsActive = 32;
    double PollThreshold = 0.3;  // activate when at most this share is outstanding
    std::chrono::milliseconds PollInterval{100};
    std::chrono::milliseconds RequestTimeout{10000};   // gateway's long polling
    std::chrono::milliseconds RequestDeadline{20000};  // client's limit on one activation call
    std::vector<std::string> FetchVariables;           // empty: all
    // Jobs started and not yet done at once.
    int Concurrency = 4;
    // Wait after a failed activation: doubles from BackoffInitial up to BackoffMax, back to
    // BackoffInitial after a successful call.
    std::chrono::milliseconds BackoffInitial{100};
    std::chrono::milliseconds BackoffMax{5000};
    // How long Close waits for the jobs already started.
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

    // Stops activating (cancelling the calls in progress), hands the jobs activated but not yet
    // started back at once (retries unchanged, no back-off) so that another worker takes them
    // now, joins its threads, and waits at most CloseGrace for the started jobs to be done.
    // Jobs still running then stay with their owner, whose done may come later. Idempotent;
    // safe from any thread but one running a handler.
    void Close();

    // Jobs activated and not yet finished by the handler.
    int32_t Outstanding() const;
    // How often the poller has checked whether to activate (every PollInterval and after every
    // finished job).
    uint64_t PollChecks() const;
    // Jobs taken from the stream, and those failed back because the worker was full (pushed or
    // polled) or closing.
    uint64_t Pushed() const;
    uint64_t HandedBack() const;

private:
    friend Result<std::unique_ptr<JobWorker>> OpenAsyncJobWorker(std::shared_ptr<Client> client,
                                                                 JobWorkerConfig cfg,
                                                                 AsyncJobHandler handler);

    std::shared_ptr<State> state_;
    std::mutex close_mutex_;  // guards closed_, poller_ and streamer_
    bool closed_ = false;
    std::thread poller_;
    std::thread streamer_;
};

// Starts polling for jobs of cfg.JobType right away; jobs are started through handler, at most
// Concurrency at a time, in the order they were activated. Fails on unusable settings or when
// the threads cannot be started.
Result<std::unique_ptr<JobWorker>> OpenAsyncJobWorker(std::shared_ptr<Client> client,
                                                      JobWorkerConfig cfg,
                                                      AsyncJobHandler handler);

}  // namespace kestrune::zeebe
