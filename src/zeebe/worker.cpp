#include "zeebe/worker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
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
constexpr std::string_view kMsgClosingHandBack = "zb worker closing: {} queued jobs handed back";
constexpr std::string_view kMsgBadSetting = "zb worker settings error: ";
constexpr std::string_view kMsgStartFailed = "zb worker start error: ";
constexpr std::string_view kMsgStreamEnded = "zb job stream ended: {}, reopen in {} ms";
constexpr std::string_view kMsgStreamUnsupported =
    "zb job streaming is not supported by the gateway, polling only: {}";
constexpr std::string_view kMsgHandBack = "worker is at its limit of {} active jobs";
constexpr std::string_view kMsgHandBackClosing = "worker is shutting down";
constexpr std::string_view kMsgHandBackFailed = "zb hand back of job {} error: {}";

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
    State(std::shared_ptr<Client> c, JobWorkerConfig config, AsyncJobHandler h)
        : client(std::move(c)), cfg(std::move(config)), handler(std::move(h)) {}

    const std::shared_ptr<Client> client;
    const JobWorkerConfig cfg;
    const AsyncJobHandler handler;
    int32_t threshold = 0;        // outstanding jobs at which a poll is due
    int32_t queue_threshold = 0;  // a poll is due below this many queued jobs; 0: none

    std::mutex mutex;                 // guards the members below
    std::condition_variable poll_cv;  // poller: stopping or a job finished
    std::condition_variable idle_cv;  // Close: a job finished
    bool stopping = false;            // no further activation, nothing further started
    bool job_finished = false;
    grpc::ClientContext* activation = nullptr;  // the call in progress, for Close to cancel
    // Activated and not yet started; never longer than MaxJobsActive, as outstanding counts it.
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

// Fails a job the worker will not start, with its retries unchanged and no back-off, so that
// the engine offers it again at once instead of after its lock. Called without the lock.
void handBack(const std::shared_ptr<State>& st, const Job& job, bool closing) {
    auto message = closing ? std::string(kMsgHandBackClosing)
                           : fmt::format(fmt::runtime(kMsgHandBack), st->cfg.MaxJobsActive);
    // The outcome may come after the worker is gone: the log fields travel with it.
    st->client->FailJobAsync(
        job.key(), job.retries(), std::move(message), std::chrono::milliseconds(0),
        [worker = st->cfg.WorkerName, type = st->cfg.JobType, key = job.key(),
         fields = JobLogFields(job)](Result<void> sent) {
            if (!sent) {
                logger::Entry()
                    .WithFields({{"worker", worker}, {"job_type", type}})
                    .WithFields(fields)
                    .Warnf(fmt::runtime(kMsgHandBackFailed), key, sent.error().Text());
            }
        });
}

// Queues the jobs of one answer (polled or pushed) while there is room and hands the rest
// back: polling and streaming together never hold more than MaxJobsActive jobs.
void takeJobs(const std::shared_ptr<State>& st, std::vector<Job>& jobs, bool pushed) {
    std::vector<Job> surplus;
    bool closing = false;
    {
        std::unique_lock lock(st->mutex);
        closing = st->stopping;
        int taken = 0;
        for (auto& job : jobs) {
            if (!st->stopping && st->outstanding < st->cfg.MaxJobsActive) {
                st->queue.push_back(std::move(job));
                ++st->outstanding;
                ++taken;
            } else {
                surplus.push_back(std::move(job));
            }
        }
        st->handed_back += surplus.size();
        if (pushed) {
            st->pushed += static_cast<uint64_t>(taken);
        }
        if (taken > 0) {
            metrics::JobsActivated(taken);
            dispatch(st, lock);
        }
    }
    for (const auto& job : surplus) {
        handBack(st, job, closing);
    }
}

// A pushed job: queued like an activated one while there is room, otherwise handed back.
void takePushed(const std::shared_ptr<State>& st, Job& job) {
    std::vector<Job> jobs;
    jobs.push_back(std::move(job));
    takeJobs(st, jobs, true);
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

// Whether a poll is due: at most the threshold's share of MaxJobsActive is outstanding. When
// Concurrency is above that share, running jobs alone keep the count above it, and the slots
// would idle until enough of them ended: then a poll is also due once the jobs waiting to start
// are down to the threshold's share of the room beyond Concurrency. Called with the lock held.
bool wantsJobs(const State& st) {
    if (st.outstanding <= st.threshold) {
        return true;
    }
    return st.outstanding < st.cfg.MaxJobsActive &&
           static_cast<int32_t>(st.queue.size()) < st.queue_threshold;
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
        if (!wantsJobs(*st)) {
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
                // Sized now, not when asked: the stream may have taken the room meanwhile.
                std::vector<Job> jobs(std::make_move_iterator(response.mutable_jobs()->begin()),
                                      std::make_move_iterator(response.mutable_jobs()->end()));
                takeJobs(st, jobs, false);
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
        while (!st->stopping && !st->queue.empty() && st->running < st->cfg.Concurrency) {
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
                st->handler(job, done);
                threw = false;
            } catch (const std::exception& e) {
                workerLog(st->cfg)
                    .WithFields(JobLogFields(*job))
                    .Errorf(fmt::runtime(kMsgHandlerThrew), job->key(), e.what());
            } catch (...) {
                workerLog(st->cfg)
                    .WithFields(JobLogFields(*job))
                    .Errorf(fmt::runtime(kMsgHandlerThrew), job->key(), "unknown exception");
            }
            if (threw) {
                done();
            }
            lock.lock();
        }
    } while (st->redispatch);
    st->dispatching = false;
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
    std::deque<Job> queued;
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
        // Not started yet: another worker can take them now rather than after their lock.
        queued.swap(st.queue);
        st.outstanding -= static_cast<int32_t>(queued.size());
        st.handed_back += queued.size();
    }
    if (!queued.empty()) {
        metrics::JobsLeft(static_cast<int>(queued.size()));
        workerLog(st.cfg).Infof(fmt::runtime(kMsgClosingHandBack), queued.size());
        for (const auto& job : queued) {
            handBack(state_, job, true);
        }
    }
    // Both threads return once their call is cancelled; answers arriving meanwhile are handed
    // back as above.
    if (poller_.joinable()) {
        poller_.join();
    }
    if (streamer_.joinable()) {
        streamer_.join();
    }
    int running = 0;
    {
        std::unique_lock lock(st.mutex);
        if (!st.idle_cv.wait_for(lock, st.cfg.CloseGrace, [&] { return st.running == 0; })) {
            running = st.running;
        }
    }
    if (running > 0) {
        // Their owners end them; a done coming later finds the state it needs.
        workerLog(st.cfg).Warnf(fmt::runtime(kMsgCloseGraceOver), running, 0);
    }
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

Result<std::unique_ptr<JobWorker>> OpenAsyncJobWorker(std::shared_ptr<Client> client,
                                                      JobWorkerConfig cfg,
                                                      AsyncJobHandler handler) {
    if (!client || !handler) {
        return Fail(std::string(kMsgBadSetting) + "no client or handler");
    }
    if (cfg.MaxJobsActive < 1 || cfg.Concurrency < 1) {
        return Fail(fmt::format("{}max jobs active {}, concurrency {}", kMsgBadSetting,
                                cfg.MaxJobsActive, cfg.Concurrency));
    }
    auto threshold = std::lround(static_cast<double>(cfg.MaxJobsActive) * cfg.PollThreshold);
    auto state = std::make_shared<State>(std::move(client), std::move(cfg), std::move(handler));
    state->threshold =
        static_cast<int32_t>(std::clamp<long>(threshold, 0, state->cfg.MaxJobsActive));
    const long extra_room = long{state->cfg.MaxJobsActive} - state->cfg.Concurrency;
    if (state->cfg.Concurrency > state->threshold && extra_room > 0) {
        state->queue_threshold = static_cast<int32_t>(
            std::max(1L, std::lround(static_cast<double>(extra_room) * state->cfg.PollThreshold)));
    }
    auto worker = std::make_unique<JobWorker>(state);
    try {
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

}  // namespace kestrune::zeebe
