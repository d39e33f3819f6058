/*
 * Assembles the engine in one pass and returns it only when the run mode and the CORS settings are
 * accepted; either failure returns early with its error.
 */
#include "web/init_engine.h"

#include <fmt/format.h>

#include "web/middleware.h"

namespace kestrune::web {

Result<std::shared_ptr<Engine>> InitWebEngine(const std::string& run_mode,
                                              const config::HTTP& http,
                                              const config::CORS& cors,
                                              const RouteRegistrar& routes) {
    auto engine = std::make_shared<Engine>();
    if (auto mode = engine->SetMode(run_mode); !mode) {
        return Fail(mode.error());
    }
    engine->SetBodyKeepLimit(BodyLimit(http.MaxContentLength));
    engine->NoRoute(NoRouteHandler());
    engine->NoMethod(NoMethodHandler());

    const std::string prefix = fmt::format("/{}", kServiceName);
    // The order matters: the trace id must be in the log context before the others log, the body
    // must be stored before the logger reads it, and recovery sits inside the logger so that a
    // thrown failure is already an answer when the log entry is written.
    engine->Use(TraceMiddleware({AllowPathPrefixNoSkipper({prefix})}));
    engine->Use(CopyBodyMiddleware(http, {AllowPathPrefixNoSkipper({prefix})}));
    engine->Use(LoggerMiddleware(http, {AllowPathPrefixNoSkipper({prefix})}));
    engine->Use(RecoveryMiddleware());
    if (cors.Enable) {
        auto middleware = CORSMiddleware(cors);
        if (!middleware) {
            return Fail(middleware.error());
        }
        engine->Use(std::move(*middleware));
    }
    // Calling an empty std::function would throw, so a caller may pass no registrar.
    if (routes) {
        routes(*engine);
    }
    return engine;
}

}  // namespace kestrune::web
