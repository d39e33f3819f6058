#pragma once

// Assembles the service's web engine: run mode, middleware chain in its fixed order, the
// not-found answers, CORS when enabled, then the routes the caller registers.

#include <functional>
#include <memory>
#include <string>

#include "config/records.h"
#include "util/result.h"
#include "web/engine.h"

namespace kestrune::web {

// The service name the routes live under: "/kestrune/...".
inline constexpr std::string_view kServiceName = "kestrune";

// Registers the service's routes (POST /kestrune/test) on the assembled engine.
using RouteRegistrar = std::function<void(Engine&)>;

// Fails, with a message for the start-up log, for an unknown run mode or a CORS configuration
// that cannot be served.
Result<std::shared_ptr<Engine>> InitWebEngine(const std::string& run_mode,
                                              const config::HTTP& http,
                                              const config::CORS& cors,
                                              const RouteRegistrar& routes);

}  // namespace kestrune::web
