#pragma once

// A fixed set of threads that run posted tasks in order of arrival. The number of threads never
// changes, whatever is queued. Thread-safe.

#include <chrono>
#include <cstddef>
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

    static Result<std::shared_ptr<WorkPool>> Start(std::size_t threads, ReportFunc report = {});
    // The machine's cores, at least 2.
    static std::size_t DefaultSize();

    ~WorkPool();  // closes
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues the task; false once the pool is closed (the task is dropped).
    bool Post(Task task);

    std::size_t Size() const;

    // Drops the queued tasks, joins the idle threads and leaves the busy ones to finish their
    // task on their own (they keep the pool's state alive). Idempotent; not from a task.
    void Close();

    explicit WorkPool(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestrune::exec
