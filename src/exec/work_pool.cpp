/*
 * Worker threads sleep on one condition variable and take tasks from a shared bounded queue, all
 * inside a State object that the pool and its threads hold jointly. Post puts a task at the back
 * and wakes one thread; run takes it from the front and executes it without the lock. Close takes
 * the queue away before it raises the stop flag and joins the threads, so tasks not yet started
 * never run.
 */
#include "exec/work_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::exec {
namespace {

constexpr std::string_view kMsgStartFailed = "work pool start error: ";
constexpr std::string_view kMsgTaskThrew = "work pool: task error: ";

}  // namespace

// report, max_queued and size are set before the first thread starts and stay unchanged, which is
// why they can be read without the mutex.
struct WorkPool::State {
    ReportFunc report;
    std::size_t max_queued = kDefaultMaxQueued;
    std::size_t size = 0;
    mutable std::mutex mutex;  // guards everything below
    std::condition_variable cv;
    std::deque<Task> queue;
    bool stopping = false;
    uint64_t refused = 0;
    std::vector<std::thread> threads;

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            cv.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) {
                return;
            }
            Task task = std::move(queue.front());
            queue.pop_front();
            // Running the task unlocked lets it call Post or Queued on this pool without a
            // deadlock.
            lock.unlock();
            std::string failure;
            try {
                task();
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown exception";
            }
            // The task's captures go before the next task, outside the lock.
            try {
                task = nullptr;
            } catch (...) {
                failure = "unknown exception while releasing a task";
            }
            if (!failure.empty() && report) {
                report(std::string(kMsgTaskThrew) + failure);
            }
            lock.lock();
        }
    }

    // Stops and joins every thread but the caller's own.
    void stopAndJoin(std::unique_lock<std::mutex>& lock) {
        stopping = true;
        // Swapping the threads out under the lock leaves this call as their only owner. The lock
        // must be released before the joins, because a worker needs it to see stopping and leave
        // run.
        std::vector<std::thread> joined;
        joined.swap(threads);
        lock.unlock();
        cv.notify_all();
        for (auto& t : joined) {
            if (t.get_id() == std::this_thread::get_id()) {
                // Close from a task: this thread leaves its loop as soon as the task returns.
                t.detach();
            } else {
                t.join();
            }
        }
        lock.lock();
    }
};

WorkPool::WorkPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

WorkPool::~WorkPool() {
    Close();
}

std::size_t WorkPool::DefaultSize() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Result<std::shared_ptr<WorkPool>> WorkPool::Start(std::size_t threads,
                                                  ReportFunc report,
                                                  std::size_t max_queued) {
    auto state = std::make_shared<State>();
    state->report = std::move(report);
    // A zero bound would refuse every task and zero threads would run none, so both are raised to
    // 1.
    state->max_queued = std::max<std::size_t>(max_queued, 1);
    state->size = std::max<std::size_t>(threads, 1);
    // The lock is held while the threads are created, so new ones wait at the top of run until all
    // are started, or until stopAndJoin has set stopping after a failure.
    std::unique_lock lock(state->mutex);
    try {
        for (std::size_t i = 0; i < state->size; ++i) {
            // Each thread holds the state, so a pool closed from its own task stays valid.
            state->threads.emplace_back([state] { state->run(); });
        }
    } catch (const std::system_error& e) {
        state->stopAndJoin(lock);
        return Fail(std::string(kMsgStartFailed) + e.what());
    }
    return std::make_shared<WorkPool>(std::move(state));
}

bool WorkPool::Post(Task task) {
    {
        std::scoped_lock lock(state_->mutex);
        if (state_->stopping) {
            return false;
        }
        // Only waiting tasks count against the bound, not running ones: with max_queued 1 and one
        // busy thread, one more task is accepted and the next is refused.
        if (state_->queue.size() >= state_->max_queued) {
            ++state_->refused;
            return false;
        }
        state_->queue.push_back(std::move(task));
    }
    state_->cv.notify_one();
    return true;
}

std::size_t WorkPool::Size() const {
    return state_->size;
}

std::size_t WorkPool::Queued() const {
    std::scoped_lock lock(state_->mutex);
    return state_->queue.size();
}

uint64_t WorkPool::Refused() const {
    std::scoped_lock lock(state_->mutex);
    return state_->refused;
}

void WorkPool::Close() {
    std::deque<Task> dropped;
    {
        std::unique_lock lock(state_->mutex);
        if (state_->stopping) {
            return;
        }
        dropped.swap(state_->queue);
        state_->stopAndJoin(lock);
    }
    // Dropped tasks release their captures here, outside the lock.
    dropped.clear();
}

}  // namespace kestrune::exec
