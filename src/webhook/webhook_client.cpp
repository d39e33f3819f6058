/*
 * Opens the job worker that answers webhook jobs and sets up the threads it runs on. Start takes
 * the runners it was given or has StartRunners make a set; each job then goes through
 * flow::FlowAsync, which is handed a step that calls handleWebhookAsync. The function Start
 * returns ends it all, in an order that matters: mark stopping, close the worker, then close the
 * runners it made.
 */
#include "webhook/webhook_client.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <utility>

#include "exec/work_pool.h"
#include "flow/flow.h"
#include "logger/logger.h"
#include "net/http_loop.h"
#include "webhook/handler.h"

namespace kestrune::webhook {
namespace {

constexpr std::string_view kMsgLoopFailure = "webhook pipeline: {}";

// Handed to both pools and the loop as their reporting callback.
void report(const std::string& text) {
    logger::Errorf(kMsgLoopFailure, text);
}

}  // namespace

// Zero for a thread count selects the default. When a later part fails to start, those already
// running are closed before the error is returned. hardware_concurrency may report 0, hence the
// floor of one loop thread.
Result<WithCleanup<Runners>> StartRunners(std::size_t cpu_threads, std::size_t lookup_threads) {
    auto cpu = exec::WorkPool::Start(cpu_threads > 0 ? cpu_threads : exec::WorkPool::DefaultSize(),
                                     report);
    if (!cpu) {
        return Fail(cpu.error());
    }
    auto lookups =
        exec::WorkPool::Start(lookup_threads > 0 ? lookup_threads : kDefaultLookupThreads, report);
    if (!lookups) {
        (*cpu)->Close();
        return Fail(lookups.error());
    }
    // One call loop thread per core: a burst of calls starting or ending at once is spread over
    // the cores instead of waiting in one thread's turn.
    auto loop = net::http::Loop::Start(report, net::http::Loop::kDefaultMaxInFlight,
                                       std::max(1U, std::thread::hardware_concurrency()));
    if (!loop) {
        (*lookups)->Close();
        (*cpu)->Close();
        return Fail(loop.error());
    }
    Runners runners{*cpu, *lookups, *loop};
    // The clean-up holds its own copies of the handles and closes them in reverse order of
    // starting.
    return WithCleanup<Runners>{runners, [runners] {
                                    runners.loop->Close();
                                    runners.lookups->Close();
                                    runners.cpu->Close();
                                }};
}

Result<CleanFunc> WebhookClient::Start() {
    Runners run = Run;
    CleanFunc close_runners = [] {};
    // All three or none: if one is missing, a whole new set replaces those given. Given runners
    // are left open, as close_runners then does nothing.
    if (!run.loop || !run.cpu || !run.lookups) {
        auto started = StartRunners(CPUThreads, LookupThreads);
        if (!started) {
            return Fail(started.error());
        }
        run = started->value;
        close_runners = std::move(started->clean);
    }
    CallRunner runner{run.loop, run.cpu};
    flow::JobRunners runners{run.cpu, run.lookups};
    // Set once the clean-up begins: a job abandoned from then on is handed back, not failed.
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<zeebe::JobClient> client = ZeebeClient;
    auto worker = zeebe::OpenAsyncJobWorker(
        ZeebeClient, Worker,
        [self = shared_from_this(), runner, runners, client, stopping](
            std::shared_ptr<const zeebe::Job> job, zeebe::JobDone done) {
            // The job's lines name it, also those of its call and answer.
            const auto log = flow::JobLogContext(logger::Context{}, *job);
            flow::FlowAsync(
                log, client, job, self->APIClient, runners,
                [runner, key = job->key(), log](const std::string& project_id,
                                                const util::json::Value& config, flow::StepFunc at,
                                                std::function<void(flow::Reply)> next) {
                    CallOptions options;
                    options.at = std::move(at);
                    options.use_profile = true;
                    options.log = log;
                    handleWebhookAsync(project_id, config, key, runner, std::move(next),
                                       std::move(options));
                },
                done, self->Outcomes, stopping);
        });
    if (!worker) {
        // Stops the threads started above, which nobody else could close after this return.
        close_runners();
        return Fail(worker.error());
    }
    std::shared_ptr<zeebe::JobWorker> opened = std::move(*worker);
    return CleanFunc([opened, stopping, close_runners] {
        // Set before Close, so that a job abandoned while the worker closes already sees it. The
        // runners go last because the jobs use them.
        stopping->store(true);
        opened->Close();
        close_runners();
    });
}

}  // namespace kestrune::webhook
