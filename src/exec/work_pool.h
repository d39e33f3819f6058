#pragma once

// A fixed set of threads that run posted tasks in order of arrival, for CPU work only: a task
// never waits on a peer. The number of threads never changes, and the queue has a bound: a task
// beyond it is refused, not queued. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace kestrune::exec {

class WorkPool {
public:
    using Task = std::function<void()>;
    // Receives a task's exception text (the logger sits above this library).
    using ReportFunc = std::function<void(const std::string&)>;
    struct State;

    // Tasks waiting for a thread, by default: far above what the job limits let queue, so a
    // refusal means something upstream lost its bound.
    static constexpr std::size_t kDefaultMaxQueued = 65536;

    static Result<std::shared_ptr<WorkPool>> Start(std::size_t threads,
                                                   ReportFunc report = {},
                                                   std::size_t max_queued = kDefaultMaxQueued);
    // The machine's cores, at least 2.
    static std::size_t DefaultSize();

    ~WorkPool();  // closes
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues the task; false when the pool is closed or its queue is full (the task is dropped
    // and, when full, counted in Refused).
    bool Post(Task task);

    std::size_t Size() const;
    std::size_t Queued() const;
    // Tasks refused because the queue was full.
    uint64_t Refused() const;

    // Drops the queued tasks (their captures are released on the calling thread), lets the
    // running ones finish and joins every thread. Idempotent; not from a task.
    void Close();

    explicit WorkPool(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestrune::exec
