#pragma once

// The service's object graph, built once at start and read-only afterwards.

#include <memory>

#include "util/result.h"
#include "web/engine.h"

namespace kestrune::app {

struct Injector {
    std::shared_ptr<web::Engine> Engine;
};

// Builds the graph in its fixed order. On failure whatever was already created is released
// before the error is returned; on success the clean-up releases the graph.
Result<std::pair<std::shared_ptr<Injector>, CleanFunc>> BuildInjector();

}  // namespace kestrune::app
