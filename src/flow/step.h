#pragma once

// The steps of a job and the kind of step a job's error comes from. Thread-safe.

#include <functional>
#include <string_view>

#include "metrics/service.h"
#include "util/result.h"

namespace kestrune::flow {

// The steps of a job, in the order they run.
enum class Step { kDecode, kTemplates, kScript, kLookup, kCallStart, kAnswer, kCompletion };
// "decoding", "templates", "script", "lookup", "call start", "answer", "completion".
std::string_view StepName(Step step);

// Fault-injection seam for tests, compiled into the service: called as each step of a job
// begins, on the thread that runs it; it may throw to stand for a fault in that step. Null (the
// default) does nothing. Set it before jobs run.
using StepHook = void (*)(Step);
void SetStepHook(StepHook hook);
// Calls the hook, if any.
void CallStepHook(Step step);

// Records the step a job's work has reached (and calls the step hook).
using StepFunc = std::function<void(Step)>;

// A step reached deep inside shared code (a script, a platform lookup): goes to the StepScope
// active on this thread, else straight to the hook.
void AtStep(Step step);

// While it lives, AtStep on this thread goes to at (the job whose templates run here).
class StepScope {
public:
    explicit StepScope(const StepFunc* at);
    ~StepScope();
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;

private:
    const StepFunc* previous_;
};

// An error that carries the step kind that failed, for the job metrics; the text is unchanged.
Error WithReason(Error error, metrics::FailReason reason);
// The step kind an error carries; otherwise when it carries none.
metrics::FailReason ReasonOf(const Error& error,
                             metrics::FailReason otherwise = metrics::FailReason::kTemplate);

}  // namespace kestrune::flow
