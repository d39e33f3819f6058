#pragma once

// The tracer of the Tracing record: checked, its exporter started and installed for the jobs,
// the preview and the test endpoint.

#include <optional>

#include "app/config.h"
#include "util/result.h"

namespace kestrune::app {

// Without the record, or with Enable false, installs nothing and the clean-up does nothing.
// Errors: "Tracing.SampleRatio must be between 0 and 1, got <n>", "Tracing.Endpoint is empty".
// The clean-up uninstalls the tracer and flushes what it can within a short bound.
Result<CleanFunc> InitTracing(const std::optional<config::Tracing>& tracing);

}  // namespace kestrune::app
