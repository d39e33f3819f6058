/*
 * Sends each reached step to the StepFunc set for the current thread, or else to the process-wide
 * hook, and keeps the failing step's kind in an Error's detail.
 */
#include "flow/step.h"

#include <atomic>
#include <cstddef>

namespace kestrune::flow {
namespace {

// Indexed by the number of a Step, so the order must match the enum.
constexpr std::string_view kStepNames[] = {"decoding",   "templates", "script",    "lookup",
                                           "call start", "answer",    "completion"};

std::atomic<StepHook> step_hook{nullptr};
thread_local const StepFunc* current_step = nullptr;

}  // namespace

std::string_view StepName(Step step) {
    return kStepNames[static_cast<std::size_t>(step)];
}

void SetStepHook(StepHook hook) {
    step_hook.store(hook);
}

void CallStepHook(Step step) {
    if (StepHook hook = step_hook.load(); hook != nullptr) {
        hook(step);
    }
}

void AtStep(Step step) {
    if (current_step != nullptr && *current_step) {
        (*current_step)(step);
        return;
    }
    CallStepHook(step);
}

StepScope::StepScope(const StepFunc* at) : previous_(current_step) {
    // Only the pointer is kept, so the StepFunc must outlive the scope; nested scopes must end in
    // reverse order on the same thread.
    current_step = at;
}

StepScope::~StepScope() {
    current_step = previous_;
}

Error WithReason(Error error, metrics::FailReason reason) {
    // The new error starts from the text alone, so the stack is carried over separately.
    Error tagged = Error::WithDetail(error.Text(), reason);
    if (!error.Stack().empty()) {
        tagged = tagged.WithStack(error.Stack());
    }
    return tagged;
}

metrics::FailReason ReasonOf(const Error& error, metrics::FailReason otherwise) {
    const auto* reason = error.As<metrics::FailReason>();
    return reason != nullptr ? *reason : otherwise;
}

}  // namespace kestrune::flow
