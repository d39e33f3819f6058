/*
 * Drives a JobWorker against a fake gateway that serves scripted answers and records what the
 * worker sends. Jobs flow from an activation or a pushed stream to the worker's handler, which
 * passes each one to a thread of a Runner; that thread waits at a Gate, completes the job through
 * the client and calls done to free the slot. Tests hold handlers at the gate to fix how many jobs
 * run or queue, then read the gateway's records, the worker's counters and the captured log.
 * Teardown must open the gate before it closes the worker and joins the threads, and closes the
 * client last.
 */
#include "zeebe/worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "unit/zeebe/fake_gateway.h"

namespace kestrune::zeebe {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using kestrune::testing::Eventually;

// Handlers take a permit before they finish their job; counts how many run at once.
class Gate {
public:
    void Release(int permits) {
        std::scoped_lock lock(mutex_);
        // Permits add up, so those released before a handler arrives are not lost. notify_all is
        // needed because one call may let several waiting handlers through.
        permits_ += permits;
        cv_.notify_all();
    }
    // Blocks (at most limit) for a permit; false when none came.
    bool Enter(milliseconds limit = seconds(20)) {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so Running() includes handlers still blocked at the gate. That
        // is how a test sees that the worker's slots are full before it releases anything.
        ++running_;
        max_running_ = std::max(max_running_, running_);
        // The predicate is checked again after each wake-up under the lock, so a handler that
        // finds the permits already taken goes back to waiting for the rest of its limit.
        bool got = cv_.wait_for(lock, limit, [&] { return permits_ > 0; });
        if (got) {
            --permits_;
        }
        return got;
    }
    // Must follow each Enter, also one that returned false: Enter counts the handler as running
    // either way.
    void Leave() {
        std::scoped_lock lock(mutex_);
        --running_;
        ++finished_;
    }
    int Running() const {
        std::scoped_lock lock(mutex_);
        return running_;
    }
    int MaxRunning() const {
        std::scoped_lock lock(mutex_);
        return max_running_;
    }
    int Finished() const {
        std::scoped_lock lock(mutex_);
        return finished_;
    }

private:
    mutable std::mutex mutex_;  // guards the counters
    std::condition_variable cv_;
    int permits_ = 0;
    int running_ = 0;
    int max_running_ = 0;
    int finished_ = 0;
};

// The blocking part of a job: runs on a thread of its own, then the job is done.
using JobWork = std::function<void(JobClient&, const Job&)>;

// Starts every job's work on a thread of its own, as production hands a job's steps elsewhere,
// and joins them all in Join.
class Runner {
public:
    // Joins what is left, because destroying a std::thread that is still joinable ends the
    // process.
    ~Runner() { Join(); }

    AsyncJobHandler Handler(std::shared_ptr<JobClient> client, JobWork work) {
        // The returned handler points back to this Runner, which must therefore outlive the worker
        // that calls it. The client, the work and the job are captured by value, so the new thread
        // does not depend on the handler's own copies.
        return [this, client, work](std::shared_ptr<const Job> job, JobDone done) {
            std::scoped_lock lock(mutex_);
            threads_.emplace_back([client, work, job, done] {
                // The work returns before done is called, so the worker sees the slot as free only
                // after the job has been completed.
                work(*client, *job);
                done();
            });
        };
    }
    void Join() {
        // The threads are swapped out under the lock and joined without it. If a joined thread's
        // done() led to the next job being handed to the handler, that call would need mutex_, and
        // joining while holding it would deadlock. A thread added after the swap is left for the
        // next Join.
        std::vector<std::thread> threads;
        {
            std::scoped_lock lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }

private:
    std::mutex mutex_;  // guards threads_
    std::vector<std::thread> threads_;
};

// Work that waits at the gate, then completes its job.
JobWork GatedWork(const std::shared_ptr<Gate>& gate) {
    // The gate is captured as a shared_ptr, so a thread that runs late still has one to use. The
    // job is completed before Leave, so a test that sees Finished() reach n knows that n
    // completion calls have already returned.
    return [gate](JobClient& client, const Job& job) {
        gate->Enter();
        (void)client.CompleteJob(job.key(), "{}");
        gate->Leave();
    };
}

JobWork CompletingWork() {
    return [](JobClient& client, const Job& job) { (void)client.CompleteJob(job.key(), "{}"); };
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs_ = fake::LogCapture::Install();
        ASSERT_TRUE(server_->Started());
        connect(server_->Address());
    }
    void TearDown() override {
        // Opens the gate first: Close waits for started jobs, and Join for their threads, so a
        // handler still blocked there would hold up both. 1000 permits are more than the gated
        // jobs of any test here.
        gate_->Release(1000);
        if (worker_) {
            worker_->Close();
        }
        runner_.Join();
        // The client is closed after the threads have ended, since their work still completes jobs
        // through it. A test that closed the client itself has emptied clean_.
        if (clean_) {
            clean_();
        }
        fake::LogCapture::Uninstall();
    }

    void connect(const std::string& address) {
        auto made = NewZeebe({address, true});
        ASSERT_TRUE(made) << made.error().Text();
        client_ = made->value;
        clean_ = made->clean;
    }

    void open(JobWork work, JobWorkerConfig cfg = {}) {
        openAsync(runner_.Handler(client_, std::move(work)), std::move(cfg));
    }
    // Fills in the job type when a test leaves it empty. If opening fails, the assertion returns
    // from this helper alone and worker_ stays null, which TearDown allows for.
    void openAsync(AsyncJobHandler handler, JobWorkerConfig cfg = {}) {
        if (cfg.JobType.empty()) {
            cfg.JobType = "kestrune-webhook";
        }
        auto opened = OpenAsyncJobWorker(client_, std::move(cfg), std::move(handler));
        ASSERT_TRUE(opened) << opened.error().Text();
        worker_ = std::move(*opened);
    }

    fake::FakeGateway& gateway() { return server_->Gateway(); }

    bool waitActivations(size_t count) {
        // Accepts more than count, because the worker goes on polling while the test looks.
        return gateway().WaitUntil([&] { return gateway().ActivationCount() >= count; });
    }

    std::shared_ptr<fake::LogCapture> logs_;
    // Created with the fixture object, before SetUp reads its address. A test may destroy and
    // replace it to take the gateway down and bring it back.
    std::unique_ptr<fake::GatewayServer> server_ = std::make_unique<fake::GatewayServer>();
    std::shared_ptr<Client> client_;
    CleanFunc clean_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    Runner runner_;
    // Declared after the runner and so destroyed before it: the worker may hold a handler that
    // points into runner_.
    std::unique_ptr<JobWorker> worker_;
};

TEST(Backoff, DoublesUpToTheCapAndResets) {
    Backoff backoff(milliseconds(100), milliseconds(5000));
    std::vector<int64_t> seen;
    for (int i = 0; i < 9; ++i) {
        seen.push_back(backoff.Next().count());
    }
    // The sixth step gives 3200; doubling again would give 6400, so the cap of 5000 applies from
    // the seventh step on.
    EXPECT_THAT(seen, ::testing::ElementsAre(100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000));
    backoff.Reset();
    EXPECT_EQ(backoff.Next().count(), 100);
    EXPECT_EQ(backoff.Next().count(), 200);
}

TEST_F(WorkerTest, ActivationCarriesTheWorkerSettings) {
    open(CompletingWork());

    ASSERT_TRUE(waitActivations(1));

    auto seen = gateway().Activations().front();
    const auto& request = seen.request;
    // Only the job type was set, by openAsync, so the other values are the defaults of
    // JobWorkerConfig as they go over the wire; the times are in milliseconds.
    EXPECT_EQ(request.type(), "kestrune-webhook");
    EXPECT_EQ(request.worker(), "default");
    EXPECT_EQ(request.timeout(), 300000);
    EXPECT_EQ(request.maxjobstoactivate(), 32);
    EXPECT_EQ(request.requesttimeout(), 10000);
    EXPECT_EQ(request.fetchvariable_size(), 0);
    EXPECT_EQ(request.tenantids_size(), 0);
    // The client's own limit on the call is 20 s. The server reads it back through conversions
    // between its monotonic and wall clocks, which can drift apart on a loaded machine.
    EXPECT_GT(seen.deadline_in, seconds(15));
    EXPECT_LE(seen.deadline_in, seconds(20) + std::chrono::milliseconds(500));
}

TEST_F(WorkerTest, CloseCancelsTheActivationInProgressAndIsIdempotent) {
    open(CompletingWork());
    ASSERT_TRUE(waitActivations(1));
    auto started = fake::Clock::now();

    worker_->Close();
    worker_->Close();

    // Well before the gateway's 10 s long poll would have ended.
    EXPECT_LT(fake::Clock::now() - started, seconds(8));
    // Close may return before the gateway has noticed the cancelled call, so this waits for the
    // count instead of reading it once.
    EXPECT_TRUE(gateway().WaitUntil([&] { return gateway().CancelledActivations() == 1; }));
    EXPECT_EQ(gateway().ActivationCount(), 1U);
}

TEST_F(WorkerTest, KeepsAtMost32OutstandingAnd4HandlersAndRefillsAtTen) {
    auto& gate = gate_;
    gateway().Script({{fake::MakeJobs(1, 32)}});
    open(GatedWork(gate));

    // The gate holds the first four jobs, so 4 are running and 28 queued while all 32 count as
    // outstanding.
    ASSERT_TRUE(Eventually([&] { return gate->Running() == 4; }));
    EXPECT_EQ(worker_->Outstanding(), 32);

    // 11 outstanding: above the threshold, so no activation however often the poller checks.
    gate->Release(21);
    ASSERT_TRUE(Eventually([&] { return worker_->Outstanding() == 11; }));
    // Counting three more checks shows that the poller looked and declined. Without it, the
    // unchanged activation count could just mean that it had not run yet.
    auto checks = worker_->PollChecks();
    ASSERT_TRUE(Eventually([&] { return worker_->PollChecks() >= checks + 3; }));
    EXPECT_EQ(gateway().ActivationCount(), 1U);

    // 10 outstanding: ask for the 22 missing.
    gate->Release(1);
    ASSERT_TRUE(waitActivations(2));
    EXPECT_EQ(gateway().Activations()[1].request.maxjobstoactivate(), 22);

    // 21 + 1 + 10 permits make 32, one for each job.
    gate->Release(10);
    ASSERT_TRUE(Eventually([&] { return gate->Finished() == 32; }));
    EXPECT_EQ(gate->MaxRunning(), 4);
    EXPECT_EQ(gateway().Completes().size(), 32U);
    EXPECT_TRUE(Eventually([&] { return worker_->Outstanding() == 0; }));
}

// Concurrency 8 is above 30% of MaxJobsActive 20 (6), so the running jobs alone keep the count
// above it: the poll comes once fewer than 4 jobs (30% of the 12 beyond Concurrency) wait to
// start, while every slot is still busy.
TEST_F(WorkerTest, WithMoreSlotsThanTheThresholdRefillsBeforeTheQueueRunsDry) {
    auto& gate = gate_;
    gateway().Script({{fake::MakeJobs(1, 20)}});
    JobWorkerConfig cfg;
    cfg.MaxJobsActive = 20;
    cfg.Concurrency = 8;
    open(GatedWork(gate), cfg);
    // Of the 20 jobs, 8 now wait at the gate and 12 are queued. Each permit ends one running job
    // and lets a queued one take its slot, so the running count returns to 8 while the queue
    // shrinks.
    ASSERT_TRUE(Eventually([&] { return gate->Running() == 8; }));

    // 4 queued behind 8 running: no activation however often the poller checks.
    gate->Release(8);
    ASSERT_TRUE(Eventually([&] { return worker_->Outstanding() == 12; }));
    auto checks = worker_->PollChecks();
    // 30% of the 12 jobs beyond Concurrency is 3.6, so 4 queued jobs are still enough and three
    // more checks must pass without a poll.
    ASSERT_TRUE(Eventually([&] { return worker_->PollChecks() >= checks + 3; }));
    EXPECT_EQ(gateway().ActivationCount(), 1U);

    // 3 queued: ask for the 9 missing while all 8 slots still run.
    gate->Release(1);
    // 20 - 9 finished leaves 11 outstanding, 8 of them running and 3 queued. The request then asks
    // for 20 - 11 = 9.
    ASSERT_TRUE(waitActivations(2));
    EXPECT_EQ(gateway().Activations()[1].request.maxjobstoactivate(), 9);
    EXPECT_TRUE(Eventually([&] { return gate->Running() == 8; }));

    gate->Release(11);
    ASSERT_TRUE(Eventually([&] { return gate->Finished() == 20; }));
    EXPECT_EQ(gate->MaxRunning(), 8);
}

TEST_F(WorkerTest, DispatchesJobsAsEachMessageArrives) {
    std::atomic<bool> first_done_before_second = false;
    fake::ActivateScript script{{{fake::MakeJob(1)}, {fake::MakeJob(2)}}};
    // The hook holds a message back until the first job is completed. A worker that collected the
    // whole answer before dispatching could not complete job 1 in that time, so the wait would
    // fail and the flag would end up false.
    script.before_message = [&](size_t) {
        first_done_before_second =
            gateway().WaitUntil([&] { return gateway().CompletedCount() == 1; });
    };
    gateway().Script(std::move(script));

    open(CompletingWork());

    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().CompletedCount() == 2; }));
    EXPECT_TRUE(first_done_before_second.load());
    auto completes = gateway().Completes();
    EXPECT_EQ(completes[0].jobkey(), 1);
    EXPECT_EQ(completes[1].jobkey(), 2);
}

TEST_F(WorkerTest, BacksOffOnGatewayErrorsAndResetsAfterSuccess) {
    // The script gives four failures, one success and one more failure, each used by one
    // activation. Those are activations 0 to 5; activation 6 is awaited to measure the delay after
    // the last failure.
    for (int i = 0; i < 4; ++i) {
        gateway().Script({{}, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "overloaded")});
    }
    gateway().Script({{fake::MakeJobs(1, 1)}});
    gateway().Script({{}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")});

    open(CompletingWork());

    ASSERT_TRUE(waitActivations(7));
    auto seen = gateway().Activations();
    // gap(i) is the time from activation i-1 to activation i, so gap(1) to gap(4) follow the four
    // failures and gap(6) follows the failure after the success. gap(5) follows the success and is
    // not checked.
    auto gap = [&](size_t i) { return seen[i].at - seen[i - 1].at; };
    EXPECT_GE(gap(1), milliseconds(100));
    EXPECT_GE(gap(2), milliseconds(200));
    EXPECT_GE(gap(3), milliseconds(400));
    EXPECT_GE(gap(4), milliseconds(800));
    // After the successful call the back-off starts again from 100 ms, not 1600 ms.
    EXPECT_GE(gap(6), milliseconds(100));
    // Without a reset the fifth failure would wait 1600 ms, so a bound of 1500 ms tells the two
    // apart and still leaves room for a slow machine.
    EXPECT_LT(gap(6), milliseconds(1500));
    EXPECT_EQ(gateway().Completes().size(), 1U);

    auto exhausted = logs_->With("rpc error: code = ResourceExhausted desc = overloaded");
    EXPECT_EQ(exhausted.size(), 4U);
    auto unavailable = logs_->With("rpc error: code = Unavailable desc = gone");
    // Stops the test here if the line is missing, since the checks below index the first entry.
    ASSERT_EQ(unavailable.size(), 1U);
    EXPECT_EQ(unavailable[0].fields["level"], "warning");
    EXPECT_EQ(unavailable[0].fields["msg"],
              "zb activate jobs error: rpc error: code = Unavailable desc = gone, retry in 100 ms");
    EXPECT_EQ(unavailable[0].fields["job_type"], "kestrune-webhook");
}

TEST_F(WorkerTest, KeepsPollingAnUnreachableGatewayAndResumesWhenItIsBack) {
    // The port is read before the server goes, because the client keeps the address it was given
    // and the new server has to listen on the same one.
    const int port = server_->Port();
    server_.reset();
    JobWorkerConfig cfg;
    // Small delays keep the test short: the six waits between the seven failures are 20 + 40 + 80
    // + 160 + 160 + 160 = 620 ms.
    cfg.BackoffInitial = milliseconds(20);
    cfg.BackoffMax = milliseconds(160);
    open(CompletingWork(), cfg);

    auto failures = [&] { return logs_->With("zb activate jobs error: rpc error: code = "); };
    ASSERT_TRUE(Eventually([&] { return failures().size() >= 7; }));
    auto lines = failures();
    const int64_t delays[] = {20, 40, 80, 160, 160, 160, 160};
    // The worker keeps failing while the test reads, so more than seven lines may be there; the
    // first seven are compared.
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_THAT(lines[i].fields["msg"].get<std::string>(),
                    ::testing::EndsWith(", retry in " + std::to_string(delays[i]) + " ms"));
        if (i > 0) {
            // Lines are stamped when written, a little after the failure: allow a few ms.
            auto gap = lines[i].at - lines[i - 1].at;
            // Allows a quarter less than the announced delay: after "retry in 160 ms" the next
            // line must come at least 120 ms later.
            EXPECT_GE(gap, milliseconds(delays[i - 1] * 3 / 4));
            EXPECT_LT(gap, seconds(5));
        }
    }
    EXPECT_THAT(lines[0].fields["msg"].get<std::string>(),
                ::testing::HasSubstr("rpc error: code = Unavailable desc = "));

    server_ = std::make_unique<fake::GatewayServer>(port);
    ASSERT_TRUE(server_->Started());
    gateway().Script({{fake::MakeJobs(500, 3)}});

    // The longer limit leaves time for the gRPC channel, which spaces out its own reconnection
    // attempts apart from the worker's back-off.
    EXPECT_TRUE(gateway().WaitUntil([&] { return gateway().CompletedCount() == 3; }, seconds(30)));
}

TEST_F(WorkerTest, CloseHandsQueuedJobsBackAtOnceAndFinishesTheStartedOnes) {
    gateway().Script({{fake::MakeJobs(1, 6)}});
    open(GatedWork(gate_));
    ASSERT_TRUE(Eventually([&] { return gate_->Running() == 4; }));
    // Six outstanding jobs are under the refill threshold of 10, so a second poll is already
    // waiting at the gateway. Close has to cancel it as well as deal with the jobs.
    ASSERT_TRUE(waitActivations(2));  // the next long poll

    // Close blocks until the started jobs are done, and they wait for permits that this thread
    // releases later, so it has to run on another thread.
    auto closing = std::async(std::launch::async, [&] { worker_->Close(); });
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().CancelledActivations() == 1; }));
    // The two queued jobs go back at once, retries unchanged, while the started ones still run.
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().Fails().size() == 2; }));
    // A zero wait just asks for the state: Close must still be busy with the four started jobs.
    EXPECT_EQ(closing.wait_for(milliseconds(0)), std::future_status::timeout);
    for (const auto& back : gateway().Fails()) {
        EXPECT_THAT(back.jobkey(), ::testing::AnyOf(5, 6));
        EXPECT_EQ(back.retries(), 3);
        EXPECT_EQ(back.retrybackoff(), 0);
        EXPECT_EQ(back.errormessage(), "worker is shutting down");
    }
    // Six permits cover every job, so if a queued job had been started after all, it would get
    // through and raise the finished and completed counts above 4.
    gate_->Release(6);

    ASSERT_EQ(closing.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_EQ(gateway().Completes().size(), 4U);
    EXPECT_EQ(gate_->Finished(), 4);
    EXPECT_EQ(gateway().ActivationCount(), 2U);
    EXPECT_EQ(worker_->Outstanding(), 0);
    EXPECT_EQ(worker_->HandedBack(), 2U);
    EXPECT_EQ(logs_->With("zb worker closing: 2 queued jobs handed back").size(), 1U);
}

TEST_F(WorkerTest, CloseGivesUpOnAHungHandlerAfterTheGrace) {
    gateway().Script({{fake::MakeJobs(1, 5)}});
    JobWorkerConfig cfg;
    cfg.CloseGrace = milliseconds(200);
    open(GatedWork(gate_), cfg);
    ASSERT_TRUE(Eventually([&] { return gate_->Running() == 4; }));

    auto started = fake::Clock::now();
    auto closing = std::async(std::launch::async, [&] { worker_->Close(); });
    ASSERT_EQ(closing.wait_for(seconds(20)), std::future_status::ready);
    // The lower bound shows that Close used its whole grace before giving up on the four blocked
    // handlers.
    EXPECT_GE(fake::Clock::now() - started, milliseconds(200));
    EXPECT_EQ(logs_->With("zb worker closed with 4 jobs running and 0 queued").size(), 1U);
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().Fails().size() == 1; }));
    EXPECT_EQ(gateway().Fails()[0].jobkey(), 5);

    // The hung jobs still finish through their owner; the queued one was handed back.
    gate_->Release(5);
    ASSERT_TRUE(Eventually([&] { return gate_->Finished() == 4; }));
    EXPECT_TRUE(gateway().WaitUntil([&] { return gateway().CompletedCount() == 4; }));
    // Joining first means that each thread has called its done while the worker still exists.
    // After the reset worker_ is null, so TearDown does not close it again.
    runner_.Join();
    worker_.reset();
    EXPECT_EQ(gate_->Finished(), 4);
}

TEST_F(WorkerTest, AThrowingHandlerIsLoggedAndTheWorkerGoesOn) {
    gateway().Script({{{fake::MakeJob(1)}, {fake::MakeJob(2)}}});
    auto run = runner_.Handler(client_, CompletingWork());
    openAsync([run](std::shared_ptr<const Job> job, JobDone done) {
        if (job->key() == 1) {
            // Thrown inside the worker's own call to the handler, before a thread is started and
            // without calling done. The outstanding count must still return to 0, so the worker
            // itself has to free the slot.
            throw std::runtime_error("boom");
        }
        run(std::move(job), std::move(done));
    });

    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().CompletedCount() == 1; }));
    EXPECT_EQ(gateway().Completes()[0].jobkey(), 2);
    EXPECT_TRUE(Eventually([&] { return worker_->Outstanding() == 0; }));
    auto lines = logs_->With("zb job handler error: job 1: boom");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].fields["level"], "error");
    EXPECT_EQ(lines[0].fields["job_key"], 1);
}

TEST_F(WorkerTest, StopsActivatingOnceTheClientIsClosed) {
    auto& gate = gate_;
    gateway().Script({{fake::MakeJobs(1, 1)}});
    std::vector<std::string> errors;
    std::mutex errors_mutex;
    // errors and its mutex are locals captured by reference, so the test must not end before this
    // work does. The gate is copied because it is used on every path through the lambda.
    open([&, gate](JobClient& client, const Job& job) {
        gate->Enter();
        auto done = client.CompleteJob(job.key(), "{}");
        std::scoped_lock lock(errors_mutex);
        errors.push_back(done ? "" : done.error().Text());
        gate->Leave();
    });
    ASSERT_TRUE(Eventually([&] { return gate->Running() == 1; }));
    ASSERT_TRUE(waitActivations(2));

    // Closes the client while one job is held at the gate and the second poll is waiting. clean_
    // is then emptied so that TearDown does not call it again.
    clean_();
    clean_ = nullptr;
    gate->Release(1);

    ASSERT_TRUE(Eventually([&] { return !logs_->With("zb client closed").empty(); }));
    ASSERT_TRUE(Eventually([&] { return gate->Finished() == 1; }));
    worker_->Close();
    EXPECT_EQ(gateway().ActivationCount(), 2U);
    // A closed client ends the polling; it is not reported as a failed call to retry.
    EXPECT_TRUE(logs_->With("zb activate jobs error").empty());
    // The handler calls Leave while it still holds this mutex, so taking it here also waits for
    // the handler to let go before the locals are destroyed.
    std::scoped_lock lock(errors_mutex);
    EXPECT_THAT(errors, ::testing::ElementsAre("rpc error: code = Canceled desc = grpc: the "
                                               "client connection is closing"));
}

// Started asynchronous jobs, each with its done, in the order they were started.
class Started {
public:
    void Add(std::shared_ptr<const Job> job, JobDone done) {
        std::scoped_lock lock(mutex_);
        // One key and one done are added under the same lock, so index i means the same job in
        // both vectors.
        keys_.push_back(job->key());
        dones_.push_back(std::move(done));
    }
    size_t Count() const {
        std::scoped_lock lock(mutex_);
        return keys_.size();
    }
    std::vector<int64_t> Keys() const {
        std::scoped_lock lock(mutex_);
        return keys_;
    }
    // Completes the i-th started job through client and calls its done.
    void Finish(JobClient& client, size_t i) {
        int64_t key = 0;
        // The key and done are copied under the lock and used outside it. done may lead the worker
        // to start the next job, whose handler calls Add and needs the same mutex. The caller
        // makes sure that i is below Count().
        JobDone done;
        {
            std::scoped_lock lock(mutex_);
            key = keys_[i];
            done = dones_[i];
        }
        // done runs whatever the result of the completion, so a failed call frees the slot as
        // well.
        client.CompleteJobAsync(key, "{}", [done](Result<void>) { done(); });
    }

private:
    mutable std::mutex mutex_;  // guards keys_ and dones_
    std::vector<int64_t> keys_;
    std::vector<JobDone> dones_;
};

TEST_F(WorkerTest, AsyncWorkerStartsAtMostConcurrencyJobsInActivationOrder) {
    gateway().Script({{fake::MakeJobs(1, 10)}});
    // Shared with the handler, because the worker keeps the handler until TearDown, after the
    // test's locals are gone.
    auto started = std::make_shared<Started>();
    JobWorkerConfig cfg;
    cfg.JobType = "kestrune-webhook";
    cfg.Concurrency = 3;
    openAsync([started](std::shared_ptr<const Job> job,
                        JobDone done) { started->Add(std::move(job), std::move(done)); },
              cfg);

    ASSERT_TRUE(Eventually([&] { return started->Count() == 3; }));
    EXPECT_EQ(worker_->Outstanding(), 10);
    // Finishes the second job first: any free slot must start the next job, whichever one ended.
    started->Finish(*client_, 1);
    ASSERT_TRUE(Eventually([&] { return started->Count() == 4; }));
    for (size_t i = 0; i < 10; ++i) {
        if (i != 1) {
            // With three slots a later job starts only after earlier ones end, so each index is
            // awaited before it is finished. Index 1 is skipped because it was finished above.
            ASSERT_TRUE(Eventually([&] { return started->Count() > i; })) << i;
            started->Finish(*client_, i);
        }
    }
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().CompletedCount() == 10; }));
    EXPECT_EQ(started->Keys(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(Eventually([&] { return worker_->Outstanding() == 0; }));
}

// A handler that finishes its job before it returns does not nest: 600 such jobs run on a
// bounded stack, and a throwing one counts as done.
TEST_F(WorkerTest, AsyncWorkerTakesJobsDoneInsideTheHandler) {
    gateway().Script({{fake::MakeJobs(1, 600)}});
    JobWorkerConfig cfg;
    cfg.JobType = "kestrune-webhook";
    // Raised to 600 so that the worker can hold the whole scripted answer at once.
    cfg.MaxJobsActive = 600;
    std::atomic<int> handled = 0;
    openAsync(
        [&handled](std::shared_ptr<const Job> job, JobDone done) {
            // Counted before the throw, so job 7 is part of the 600 awaited below.
            ++handled;
            if (job->key() == 7) {
                throw std::runtime_error("boom");
            }
            done();
            done();  // a second call does nothing
        },
        cfg);
    ASSERT_TRUE(Eventually([&] { return handled.load() == 600; }));
    // Reaches 0 only if the slot of job 7 is freed too, although the handler threw before its done
    // calls.
    EXPECT_TRUE(Eventually([&] { return worker_->Outstanding() == 0; }));
    EXPECT_EQ(logs_->With("zb job handler error: job 7: boom").size(), 1U);
}

TEST_F(WorkerTest, AsyncCloseWaitsForStartedJobsUpToTheGraceAndStartsNoQueuedOne) {
    gateway().Script({{fake::MakeJobs(1, 5)}});
    auto started = std::make_shared<Started>();
    JobWorkerConfig cfg;
    cfg.Concurrency = 2;
    // Long enough for the hand-back and the finish below to land inside it on a slow
    // (sanitized) build; the test waits it out once.
    cfg.CloseGrace = seconds(2);
    openAsync([started](std::shared_ptr<const Job> job,
                        JobDone done) { started->Add(std::move(job), std::move(done)); },
              cfg);
    ASSERT_TRUE(Eventually([&] { return started->Count() == 2; }));

    auto closing = std::async(std::launch::async, [&] { worker_->Close(); });
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().Fails().size() == 3; }));
    // Finishing one during the drain frees a slot but starts nothing: the queue went back.
    started->Finish(*client_, 0);
    ASSERT_EQ(closing.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_EQ(logs_->With("zb worker closed with 1 jobs running and 0 queued").size(), 1U);
    EXPECT_EQ(started->Count(), 2U);
    std::vector<int64_t> back;
    for (const auto& fail : gateway().Fails()) {
        back.push_back(fail.jobkey());
        EXPECT_EQ(fail.retries(), 3);
    }
    EXPECT_THAT(back, ::testing::UnorderedElementsAre(3, 4, 5));
    // A done after Close still frees its slot.
    started->Finish(*client_, 1);
    EXPECT_TRUE(Eventually([&] { return worker_->Outstanding() == 0; }));
}

TEST(OpenAsyncJobWorker, RejectsUnusableSettings) {
    // No gateway listens on this port: the settings must be refused without any answer from one.
    auto made = NewZeebe({"127.0.0.1:" + std::to_string(fake::UnusedPort()), true});
    ASSERT_TRUE(made);
    struct Case {
        int32_t max_jobs;
        int concurrency;
    };
    // Each case has one zero, with a usable value beside it, so the error can be traced to that
    // setting.
    const Case cases[] = {{0, 4}, {32, 0}};
    for (const auto& c : cases) {
        JobWorkerConfig cfg;
        cfg.JobType = "t";
        cfg.MaxJobsActive = c.max_jobs;
        cfg.Concurrency = c.concurrency;
        auto opened = OpenAsyncJobWorker(made->value, cfg,
                                         [](std::shared_ptr<const Job>, JobDone done) { done(); });
        ASSERT_FALSE(opened);
        EXPECT_THAT(opened.error().Text(), ::testing::StartsWith("zb worker settings error: "));
    }
    made->clean();
}

}  // namespace
}  // namespace kestrune::zeebe

namespace kestrune::zeebe {
namespace {

// Runs workers that take jobs from a pushed stream as well as from polls. The gateway offers
// streams only after a test calls EnableStreams, and TearDown keeps the same order as in
// WorkerTest: gate, worker, threads, client.
class StreamWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs_ = fake::LogCapture::Install();
        auto made = NewZeebe({server_->Address(), true});
        ASSERT_TRUE(made) << made.error().Text();
        client_ = made->value;
        clean_ = made->clean;
    }
    void TearDown() override {
        gate_->Release(100);
        if (worker_) {
            worker_->Close();
        }
        runner_.Join();
        if (clean_) {
            clean_();
        }
        fake::LogCapture::Uninstall();
    }

    fake::FakeGateway& gateway() { return server_->Gateway(); }

    // A streaming worker whose handler completes each job once the gate lets it.
    void open(JobWorkerConfig cfg) {
        cfg.JobType = "kestrune-webhook";
        cfg.Stream = true;
        auto gate = gate_;
        auto opened = OpenAsyncJobWorker(
            client_, std::move(cfg), runner_.Handler(client_, [gate](JobClient& c, const Job& job) {
                // A handler that gets no permit leaves its job uncompleted but still calls Leave,
                // so the running count stays right.
                if (gate->Enter()) {
                    (void)c.CompleteJob(job.key(), "{}");
                }
                gate->Leave();
            }));
        ASSERT_TRUE(opened) << opened.error().Text();
        worker_ = std::move(*opened);
    }

    std::shared_ptr<fake::LogCapture> logs_;
    std::unique_ptr<fake::GatewayServer> server_ = std::make_unique<fake::GatewayServer>();
    std::shared_ptr<Client> client_;
    CleanFunc clean_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    Runner runner_;
    std::unique_ptr<JobWorker> worker_;
};

TEST_F(StreamWorkerTest, PushedJobsAreHandledAndTheSurplusIsHandedBackUnchanged) {
    gateway().EnableStreams();
    JobWorkerConfig cfg;
    cfg.MaxJobsActive = 2;
    cfg.Concurrency = 1;
    cfg.WorkerName = "w-1";
    cfg.TenantIds = {"t1", "t2"};
    open(cfg);
    // Waits until the stream is open, so that the push below has a worker to go to.
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().Streams().size() == 1; }));
    auto stream = gateway().Streams()[0];
    EXPECT_EQ(stream.type(), "kestrune-webhook");
    EXPECT_EQ(stream.worker(), "w-1");
    EXPECT_EQ(stream.timeout(), 300000);
    EXPECT_EQ(std::vector<std::string>(stream.tenantids().begin(), stream.tenantids().end()),
              (std::vector<std::string>{"t1", "t2"}));

    // With one slot and a limit of 2, job 1 runs, job 2 queues and job 3 is surplus. Job 3 carries
    // 7 retries, so a fixed or lowered number in the hand-back would show.
    gateway().Push({fake::MakeJob(1), fake::MakeJob(2), fake::MakeJob(3, 7)});
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().Fails().size() == 1; }));
    auto back = gateway().Fails()[0];
    EXPECT_EQ(back.jobkey(), 3);
    EXPECT_EQ(back.retries(), 7);
    EXPECT_EQ(back.retrybackoff(), 0);
    EXPECT_EQ(back.errormessage(), "worker is at its limit of 2 active jobs");
    EXPECT_EQ(worker_->Pushed(), 2U);
    EXPECT_EQ(worker_->HandedBack(), 1U);

    gate_->Release(2);
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().Completes().size() == 2; }));
    EXPECT_TRUE(gateway().WaitUntil([&] { return worker_->Outstanding() == 0; }));
}

// A poll asked for the room left when it was sent; the stream filled most of it meanwhile.
// The answer is sized on arrival: the worker holds at most MaxJobsActive jobs, and the gateway
// gets the surplus back at once, retries unchanged.
TEST_F(StreamWorkerTest, APollAnswerBeyondTheRoomLeftIsHandedBackAtOnce) {
    gateway().EnableStreams();
    JobWorkerConfig cfg;
    cfg.MaxJobsActive = 4;
    cfg.Concurrency = 1;
    open(cfg);
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().Streams().size() == 1; }));
    // The poll must be on its way before the push: it then asks for all 4 places, although the
    // pushed jobs soon take 3 of them.
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().ActivationCount() == 1; }));
    EXPECT_EQ(gateway().Activations()[0].request.maxjobstoactivate(), 4);

    gateway().Push({fake::MakeJob(1), fake::MakeJob(2), fake::MakeJob(3)});
    ASSERT_TRUE(gateway().WaitUntil([&] { return worker_->Pushed() == 3; }));
    std::vector<fake::ActivatedJob> polled;
    for (int64_t key = 11; key <= 14; ++key) {
        // Each job's retries equal its key, so the loop below can check that every hand-back kept
        // its own value.
        polled.push_back(fake::MakeJob(key, static_cast<int32_t>(key)));
    }
    gateway().Script(fake::ActivateScript({polled}));

    // Three pushed jobs leave room for 4 - 3 = 1, so job 11 is kept and jobs 12, 13 and 14 go
    // back.
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().Fails().size() == 3; }));
    EXPECT_EQ(worker_->Outstanding(), 4);
    EXPECT_EQ(worker_->HandedBack(), 3U);
    for (const auto& back : gateway().Fails()) {
        EXPECT_THAT(back.jobkey(), ::testing::AnyOf(12, 13, 14));
        EXPECT_EQ(back.retries(), back.jobkey());
        EXPECT_EQ(back.retrybackoff(), 0);
        EXPECT_EQ(back.errormessage(), "worker is at its limit of 4 active jobs");
    }
    // Outstanding at the gateway: handed out, less completed or handed back.
    EXPECT_EQ(3 + 4 - static_cast<int>(gateway().Fails().size()), cfg.MaxJobsActive);

    gate_->Release(4);
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().Completes().size() == 4; }));
    EXPECT_TRUE(gateway().WaitUntil([&] { return worker_->Outstanding() == 0; }));
}

TEST_F(StreamWorkerTest, AGatewayWithoutStreamsLeavesPollingAloneAfterOneWarning) {
    // Streams were not enabled on this gateway, so the worker's attempt to open one is turned down
    // while its poll goes ahead.
    open({});
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().ActivationCount() >= 1; }));
    ASSERT_TRUE(gateway().WaitUntil(
        [&] { return !logs_->With("zb job streaming is not supported by the gateway").empty(); }));
    gateway().Script(fake::ActivateScript({fake::MakeJobs(10, 1)}));
    gate_->Release(1);
    ASSERT_TRUE(gateway().WaitUntil([&] { return gateway().Completes().size() == 1; }));
    auto warnings = logs_->With("zb job streaming is not supported by the gateway");
    // Read after a polled job has gone all the way through, so a warning repeated in the meantime
    // would be counted here.
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].fields["level"], "warning");
    EXPECT_TRUE(gateway().Streams().empty());
}

}  // namespace
}  // namespace kestrune::zeebe
