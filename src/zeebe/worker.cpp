#include "zeebe/worker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logger/logger.h"
#include "metrics/service.h"

namespace kestrune::zeebe {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kMsgActivateFailed = "zb activate jobs error: {}, retry in {} ms";
constexpr std::string_view kMsgClientClosed = "zb client closed, worker stops activating jobs";
constexpr std::string_view kMsgHandlerThrew = "zb job handler error: job {}: {}";
constexpr std::string_view kMsgCloseGraceOver =
    "zb worker closed with {} jobs running and {} queued, left to their lock time-out";
constexpr std::string_view kMsgBadSetting = "zb worker settings error: ";
constexpr std::string_view kMsgStartFailed = "zb worker start error: ";
constexpr std::string_view kMsgStreamEnded = "zb job stream ended: {}, reopen in {} ms";
constexpr std::string_view kMsgStreamUnsupported =
    "zb job streaming is not supported by the gateway, polling only: {}";
constexpr std::string_view kMsgHandBack = "worker is at its limit of {} active jobs";
constexpr std::string_view kMsgHandBackFailed = "zb hand back of pushed job {} error: {}";

logger::Entry workerLog(const JobWorkerConfig& cfg) {
    return logger::Entry().WithFields({{"worker", cfg.WorkerName}, {"job_type", cfg.JobType}});
}

}  // namespace

struct JobDone::Once {
    std::function<void()> finish;
    std::atomic<bool> called{false};
};

JobDone::JobDone(std::function<void()> finish) : once_(std::make_shared<Once>()) {
    once_->finish = std::move(finish);
}

void JobDone::operator()() const {
    if (once_ && !once_->called.exchange(true) && once_->finish) {
        once_->finish();
    }
}

struct JobWorker::State {
    State(std::shared_ptr<Client> c, JobWorkerConfig config, JobHandler h, AsyncJobHandler a)
        : client(std::move(c)),
          cfg(std::move(config)),
          handler(std::move(h)),
          async_handler(std::move(a)) {}

    const std::shared_ptr<Client> client;
    const JobWorkerConfig cfg;
    const JobHandler handler;
    const AsyncJobHandler async_handler;  // set: no handler threads, jobs started by dispatch
    int32_t threshold = 0;

    std::mutex mutex;                 // guards the members below
    std::condition_variable poll_cv;  // poller: stopping or a job finished
    std::condition_variable work_cv;  // handlers: a job queued or a stop
    std::condition_variable idle_cv;  // Close: a job finished
    bool stopping = false;            // no further activation
    bool draining = false;            // poller gone: handlers leave once the queue is empty
    bool abandon = false;             // grace over: handlers take no further job
    bool job_finished = false;
    grpc::ClientContext* activation = nullptr;  // the call in progress, for Close to cancel
    std::deque<Job> queue;
    bool dispatching = false;  // a thread is starting queued jobs
    bool redispatch = false;   // a slot freed or a job arrived while it did
    int running = 0;
    int32_t outstanding = 0;
    uint64_t poll_checks = 0;
    std::condition_variable stream_cv;           // streamer: stopping
    grpc::ClientContext* stream_call = nullptr;  // the open stream, for Close to cancel
    uint64_t pushed = 0;
    uint64_t handed_back = 0;
};

namespace {

using State = JobWorker::State;

void dispatch(const std::shared_ptr<State>& st, std::unique_lock<std::mutex>& lock);

gateway_protocol::ActivateJobsRequest activateRequest(const JobWorkerConfig& cfg) {
    gateway_protocol::ActivateJobsRequest request;
    request.set_type(cfg.JobType);
    request.set_worker(cfg.WorkerName);
    request.set_timeout(cfg.Timeout.count());
    request.set_requesttimeout(cfg.RequestTimeout.count());
    for (const auto& name : cfg.FetchVariables) {
        request.add_fetchvariable(name);
    }
    for (const auto& tenant : cfg.TenantIds) {
        request.add_tenantids(tenant);
    }
    return request;
}

gateway_protocol::StreamActivatedJobsRequest streamRequest(const JobWorkerConfig& cfg) {
    gateway_protocol::StreamActivatedJobsRequest request;
    request.set_type(cfg.JobType);
    request.set_worker(cfg.WorkerName);
    request.set_timeout(cfg.Timeout.count());
    for (const auto& name : cfg.FetchVariables) {
        request.add_fetchvariable(name);
    }
    for (const auto& tenant : cfg.TenantIds) {
        request.add_tenantids(tenant);
    }
    return request;
}

// A pushed job: queued like an activated one while there is room, otherwise failed back
// (retries unchanged, no back-off) so that it is never held past its lock.
void takePushed(const std::shared_ptr<State>& st, Job& job) {
    {
        std::unique_lock lock(st->mutex);
        if (!st->stopping && st->outstanding < st->cfg.MaxJobsActive) {
            ++st->pushed;
            st->queue.push_back(std::move(job));
            ++st->outstanding;
            metrics::JobsActivated(1);
            st->work_cv.notify_one();
            if (st->async_handler) {
                dispatch(st, lock);
            }
            return;
        }
        ++st->handed_back;
    }
    auto message = fmt::format(fmt::runtime(kMsgHandBack), st->cfg.MaxJobsActive);
    std::weak_ptr<State> weak = st;
    // Handed back with retries unchanged and no back-off: the engine offers it again at once.
    st->client->FailJobAsync(
        job.key(), job.retries(), std::move(message), std::chrono::milliseconds(0),
        [weak, key = job.key()](Result<void> sent) {
            auto state = weak.lock();
            if (!sent && state) {
                workerLog(state->cfg)
                    .Warnf(fmt::runtime(kMsgHandBackFailed), key, sent.error().Text());
            }
        });
}

// A job pushed to a full worker waits at most PollInterval for a slot before it is handed back:
// a slot usually frees within a job's time, and a job handed back would be pushed straight back,
// so the two would pass it back and forth at full speed. Reading on only then also paces a
// worker that stays full. The stream is not cancelled instead: jobs already on their way would
// be lost to their lock time-out.
void waitForRoom(State& st) {
    std::unique_lock lock(st.mutex);
    st.stream_cv.wait_for(lock, st.cfg.PollInterval,
                          [&] { return st.stopping || st.outstanding < st.cfg.MaxJobsActive; });
}

void streamLoop(const std::shared_ptr<State>& st) {
    const auto& cfg = st->cfg;
    Backoff backoff(cfg.BackoffInitial, cfg.BackoffMax);
    const auto request = streamRequest(cfg);
    std::unique_lock lock(st->mutex);
    while (!st->stopping) {
        grpc::ClientContext ctx;  // no deadline: the stream stays open until one side ends it
        st->stream_call = &ctx;
        lock.unlock();
        const auto opened = SteadyClock::now();
        bool got_jobs = false;
        auto done = st->client->StreamActivatedJobs(ctx, request, [&](Job& job) {
            got_jobs = true;
            waitForRoom(*st);
            takePushed(st, job);
        });
        lock.lock();
        st->stream_call = nullptr;
        if (st->stopping) {
            return;
        }
        if (!done && Client::Unimplemented(done.error())) {
            lock.unlock();
            workerLog(cfg).Warnf(fmt::runtime(kMsgStreamUnsupported), done.error().Text());
            return;
        }
        if (st->client->Closed()) {
            return;
        }
        // A stream that served jobs or stayed open a while counts as a success for the back-off.
        if (got_jobs || SteadyClock::now() - opened > cfg.BackoffMax) {
            backoff.Reset();
        }
        auto delay = backoff.Next();
        lock.unlock();
        workerLog(cfg).Warnf(fmt::runtime(kMsgStreamEnded),
                             done ? std::string("closed by the gateway") : done.error().Text(),
                             delay.count());
        lock.lock();
        st->stream_cv.wait_for(lock, delay, [&] { return st->stopping; });
    }
}

void pollLoop(const std::shared_ptr<State>& st) {
    const auto& cfg = st->cfg;
    Backoff backoff(cfg.BackoffInitial, cfg.BackoffMax);
    auto request = activateRequest(cfg);
    auto wake = SteadyClock::now();
    auto backoff_until = SteadyClock::time_point::min();
    std::unique_lock lock(st->mutex);
    while (true) {
        st->poll_cv.wait_until(lock, wake, [&] { return st->stopping || st->job_finished; });
        if (st->stopping) {
            return;
        }
        st->job_finished = false;
        auto now = SteadyClock::now();
        if (now < backoff_until) {
            wake = backoff_until;
            continue;
        }
        ++st->poll_checks;
        wake = now + cfg.PollInterval;
        if (st->outstanding > st->threshold) {
            continue;
        }
        request.set_maxjobstoactivate(cfg.MaxJobsActive - st->outstanding);
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + cfg.RequestDeadline);
        st->activation = &ctx;
        lock.unlock();
        auto done = st->client->ActivateJobs(
            ctx, request, [&st](gateway_protocol::ActivateJobsResponse& response) {
                if (response.jobs_size() == 0) {
                    return;
                }
                std::unique_lock queue_lock(st->mutex);
                for (auto& job : *response.mutable_jobs()) {
                    st->queue.push_back(std::move(job));
                }
                st->outstanding += response.jobs_size();
                metrics::JobsActivated(response.jobs_size());
                st->work_cv.notify_all();
                if (st->async_handler) {
                    dispatch(st, queue_lock);
                }
            });
        lock.lock();
        st->activation = nullptr;
        now = SteadyClock::now();
        if (done) {
            backoff.Reset();
            backoff_until = SteadyClock::time_point::min();
            wake = now + cfg.PollInterval;
            continue;
        }
        if (st->stopping) {
            return;
        }
        if (st->client->Closed()) {
            lock.unlock();
            workerLog(cfg).Warn(kMsgClientClosed);
            return;
        }
        auto delay = backoff.Next();
        backoff_until = now + delay;
        wake = backoff_until;
        lock.unlock();
        workerLog(cfg).Warnf(fmt::runtime(kMsgActivateFailed), done.error().Text(), delay.count());
        lock.lock();
    }
}

void runHandler(const State& st, const Job& job) {
    try {
        st.handler(*st.client, job);
    } catch (const std::exception& e) {
        workerLog(st.cfg).Errorf(fmt::runtime(kMsgHandlerThrew), job.key(), e.what());
    } catch (...) {
        workerLog(st.cfg).Errorf(fmt::runtime(kMsgHandlerThrew), job.key(), "unknown exception");
    }
}

void finishJob(State& st) {
    metrics::JobsLeft(1);
    --st.running;
    --st.outstanding;
    st.job_finished = true;
    st.poll_cv.notify_one();
    st.stream_cv.notify_one();
    st.idle_cv.notify_all();
}

// Starts the queued jobs while slots are free. One thread at a time does it; a job finished
// from inside a handler only marks the need to look again, so the stack never grows with the
// queue.
void dispatch(const std::shared_ptr<State>& st, std::unique_lock<std::mutex>& lock) {
    if (st->dispatching) {
        st->redispatch = true;
        return;
    }
    st->dispatching = true;
    do {
        st->redispatch = false;
        while (!st->abandon && !st->queue.empty() && st->running < st->cfg.Concurrency) {
            auto job = std::make_shared<const Job>(std::move(st->queue.front()));
            st->queue.pop_front();
            ++st->running;
            std::weak_ptr<State> weak = st;
            JobDone done([weak] {
                if (auto state = weak.lock()) {
                    std::unique_lock done_lock(state->mutex);
                    finishJob(*state);
                    dispatch(state, done_lock);
                }
            });
            lock.unlock();
            bool threw = true;
            try {
                st->async_handler(job, done);
                threw = false;
            } catch (const std::exception& e) {
                workerLog(st->cfg).Errorf(fmt::runtime(kMsgHandlerThrew), job->key(), e.what());
            } catch (...) {
                workerLog(st->cfg).Errorf(fmt::runtime(kMsgHandlerThrew), job->key(),
                                          "unknown exception");
            }
            if (threw) {
                done();
            }
            lock.lock();
        }
    } while (st->redispatch);
    st->dispatching = false;
}

void handleLoop(const std::shared_ptr<State>& st) {
    std::unique_lock lock(st->mutex);
    while (true) {
        st->work_cv.wait(lock, [&] { return st->abandon || st->draining || !st->queue.empty(); });
        if (st->abandon || st->queue.empty()) {
            return;
        }
        Job job = std::move(st->queue.front());
        st->queue.pop_front();
        ++st->running;
        lock.unlock();
        runHandler(*st, job);
        lock.lock();
        finishJob(*st);
    }
}

}  // namespace

Backoff::Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max)
    : initial_(initial), max_(std::max(max, initial)), next_(initial) {}

std::chrono::milliseconds Backoff::Next() {
    auto current = next_;
    next_ = current >= max_ / 2 ? max_ : current * 2;
    return current;
}

void Backoff::Reset() {
    next_ = initial_;
}

JobWorker::JobWorker(std::shared_ptr<State> state) : state_(std::move(state)) {}

JobWorker::~JobWorker() {
    Close();
}

void JobWorker::Close() {
    std::scoped_lock close_lock(close_mutex_);
    if (closed_) {
        return;
    }
    closed_ = true;
    auto& st = *state_;
    {
        std::scoped_lock lock(st.mutex);
        st.stopping = true;
        if (st.activation != nullptr) {
            st.activation->TryCancel();
        }
        if (st.stream_call != nullptr) {
            st.stream_call->TryCancel();
        }
        st.poll_cv.notify_all();
        st.stream_cv.notify_all();
    }
    if (poller_.joinable()) {
        poller_.join();
    }
    if (streamer_.joinable()) {
        streamer_.join();
    }
    int running = 0;
    size_t queued = 0;
    {
        std::unique_lock lock(st.mutex);
        st.draining = true;
        st.work_cv.notify_all();
        if (st.async_handler) {
            dispatch(state_, lock);
        }
        bool idle = st.idle_cv.wait_for(lock, st.cfg.CloseGrace,
                                        [&] { return st.running == 0 && st.queue.empty(); });
        if (!idle) {
            st.abandon = true;
            running = st.running;
            queued = st.queue.size();
            st.outstanding -= static_cast<int32_t>(queued);
            metrics::JobsLeft(static_cast<int>(queued));
            st.queue.clear();
            st.work_cv.notify_all();
        }
    }
    if (running == 0 && queued == 0) {
        for (auto& thread : handlers_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    } else {
        // A hung handler must not hold up the exit; its thread keeps the state alive.
        workerLog(st.cfg).Warnf(fmt::runtime(kMsgCloseGraceOver), running, queued);
        for (auto& thread : handlers_) {
            if (thread.joinable()) {
                thread.detach();
            }
        }
    }
    handlers_.clear();
}

int32_t JobWorker::Outstanding() const {
    std::scoped_lock lock(state_->mutex);
    return state_->outstanding;
}

uint64_t JobWorker::PollChecks() const {
    std::scoped_lock lock(state_->mutex);
    return state_->poll_checks;
}

uint64_t JobWorker::Pushed() const {
    std::scoped_lock lock(state_->mutex);
    return state_->pushed;
}

uint64_t JobWorker::HandedBack() const {
    std::scoped_lock lock(state_->mutex);
    return state_->handed_back;
}

Result<std::unique_ptr<JobWorker>> JobWorker::open(std::shared_ptr<Client> client,
                                                   JobWorkerConfig cfg,
                                                   JobHandler handler,
                                                   AsyncJobHandler async_handler) {
    if (!client || (!handler && !async_handler)) {
        return Fail(std::string(kMsgBadSetting) + "no client or handler");
    }
    if (cfg.MaxJobsActive < 1 || cfg.Concurrency < 1) {
        return Fail(fmt::format("{}max jobs active {}, concurrency {}", kMsgBadSetting,
                                cfg.MaxJobsActive, cfg.Concurrency));
    }
    auto threshold = std::lround(static_cast<double>(cfg.MaxJobsActive) * cfg.PollThreshold);
    auto state = std::make_shared<State>(std::move(client), std::move(cfg), std::move(handler),
                                         std::move(async_handler));
    state->threshold =
        static_cast<int32_t>(std::clamp<long>(threshold, 0, state->cfg.MaxJobsActive));
    auto worker = std::make_unique<JobWorker>(state);
    try {
        if (!state->async_handler) {
            for (int i = 0; i < state->cfg.Concurrency; ++i) {
                worker->handlers_.emplace_back([state] { handleLoop(state); });
            }
        }
        worker->poller_ = std::thread([state] { pollLoop(state); });
        if (state->cfg.Stream) {
            worker->streamer_ = std::thread([state] { streamLoop(state); });
        }
    } catch (const std::system_error& e) {
        worker->Close();
        return Fail(std::string(kMsgStartFailed) + e.what());
    }
    return worker;
}

Result<std::unique_ptr<JobWorker>> OpenJobWorker(std::shared_ptr<Client> client,
                                                 JobWorkerConfig cfg,
                                                 JobHandler handler) {
    return JobWorker::open(std::move(client), std::move(cfg), std::move(handler), nullptr);
}

Result<std::unique_ptr<JobWorker>> OpenAsyncJobWorker(std::shared_ptr<Client> client,
                                                      JobWorkerConfig cfg,
                                                      AsyncJobHandler handler) {
    return JobWorker::open(std::move(client), std::move(cfg), nullptr, std::move(handler));
}

}  // namespace kestrune::zeebe
