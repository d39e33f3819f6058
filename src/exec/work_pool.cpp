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

struct WorkPool::State {
    ReportFunc report;
    std::mutex mutex;  // guards everything below
    std::condition_variable cv;
    std::deque<Task> queue;
    bool stopping = false;
    std::vector<std::thread> threads;
    std::vector<bool> busy;  // per thread

    void run(const std::shared_ptr<State>& self, std::size_t index) {
        std::unique_lock lock(mutex);
        while (true) {
            cv.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) {
                return;
            }
            Task task = std::move(queue.front());
            queue.pop_front();
            busy[index] = true;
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
            task = nullptr;
            if (!failure.empty() && report) {
                report(std::string(kMsgTaskThrew) + failure);
            }
            lock.lock();
            busy[index] = false;
        }
        (void)self;
    }
};

WorkPool::WorkPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

WorkPool::~WorkPool() {
    Close();
}

std::size_t WorkPool::DefaultSize() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Result<std::shared_ptr<WorkPool>> WorkPool::Start(std::size_t threads, ReportFunc report) {
    auto state = std::make_shared<State>();
    state->report = std::move(report);
    auto pool = std::make_shared<WorkPool>(state);
    std::scoped_lock lock(state->mutex);
    state->busy.assign(std::max<std::size_t>(threads, 1), false);
    try {
        for (std::size_t i = 0; i < state->busy.size(); ++i) {
            // Each thread holds the state: a detached one outlives the pool object.
            state->threads.emplace_back([state, i] { state->run(state, i); });
        }
    } catch (const std::system_error& e) {
        state->stopping = true;
        state->cv.notify_all();
        for (auto& t : state->threads) {
            t.detach();
        }
        state->threads.clear();
        return Fail(std::string(kMsgStartFailed) + e.what());
    }
    return pool;
}

bool WorkPool::Post(Task task) {
    {
        std::scoped_lock lock(state_->mutex);
        if (state_->stopping) {
            return false;
        }
        state_->queue.push_back(std::move(task));
    }
    state_->cv.notify_one();
    return true;
}

std::size_t WorkPool::Size() const {
    std::scoped_lock lock(state_->mutex);
    return state_->busy.size();
}

void WorkPool::Close() {
    std::vector<std::thread> idle;
    std::deque<Task> dropped;
    {
        std::scoped_lock lock(state_->mutex);
        if (state_->stopping) {
            return;
        }
        state_->stopping = true;
        dropped.swap(state_->queue);
        for (std::size_t i = 0; i < state_->threads.size(); ++i) {
            if (state_->busy[i]) {
                state_->threads[i].detach();
            } else {
                idle.push_back(std::move(state_->threads[i]));
            }
        }
        state_->threads.clear();
    }
    state_->cv.notify_all();
    for (auto& t : idle) {
        t.join();
    }
    // Dropped tasks release their captures here, outside the lock.
    dropped.clear();
}

}  // namespace kestrune::exec
