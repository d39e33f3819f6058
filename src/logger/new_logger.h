#pragma once

#include "config/records.h"
#include "util/result.h"

namespace kestrune::logger {

// Configures the process logger from the Log record: level, line format and output ("stdout",
// "stderr", or "file" with OutputFile for rotating files; anything else keeps the output). Fails
// only when the rotating file cannot be set up; level and format are applied even then. The
// clean-up does nothing: the log file stays open until the process ends.
Result<CleanFunc> NewLogger(const config::Log& cfg);

}  // namespace kestrune::logger
