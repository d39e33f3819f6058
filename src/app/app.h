#pragma once

#include <functional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "util/result.h"

namespace kestrune::app {

// Run options, filled by Option functions in the order given.
struct options {
    std::string ConfigFile;
    std::string Version;
};

using Option = std::function<void(options&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Configures the logger from the loaded Log record; the clean-up does nothing.
Result<CleanFunc> InitLogger();

// Loads the configuration, writes the start line, configures the logger and starts the
// components. The clean-up releases everything it started, in the fixed slot order.
Result<CleanFunc> Init(const logger::Context& ctx, const std::vector<Option>& opts);

// Registers the signals, runs Init and serves until SIGINT, SIGTERM or SIGQUIT, then cleans up
// and ends the process with status 0. Returns only when Init fails.
Result<void> Run(const logger::Context& ctx, const std::vector<Option>& opts);

}  // namespace kestrune::app
