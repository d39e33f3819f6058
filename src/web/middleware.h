#pragma once

// Request middleware: skipping rules, trace ids, a bounded copy of the request body, one log
// line per request, the failure guard, CORS and the answers for unmatched requests. Each
// middleware is immutable once made and safe for concurrent requests.

#include <functional>
#include <string>
#include <vector>

#include "config/records.h"
#include "util/result.h"
#include "web/engine.h"

namespace kestrune::web {

// True means: skip the middleware holding it for this request.
using SkipperFunc = std::function<bool(const Context&)>;

// True when any skipper says skip (asked in order, stopping at the first).
bool SkipHandler(const Context& c, const std::vector<SkipperFunc>& skippers);

// Does not skip requests whose URL path begins with one of the prefixes; skips all others.
SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes);

HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers = {});
HandlerFunc CopyBodyMiddleware(const config::HTTP& cfg, std::vector<SkipperFunc> skippers = {});
HandlerFunc LoggerMiddleware(const config::HTTP& cfg, std::vector<SkipperFunc> skippers = {});
HandlerFunc RecoveryMiddleware();
// Fails for settings the CORS handling refuses (no origins, malformed origins).
Result<HandlerFunc> CORSMiddleware(const config::CORS& cfg);
HandlerFunc NoRouteHandler();
HandlerFunc NoMethodHandler();

// The copy limit for a MaxContentLength: 64 MiB when not positive.
int64_t BodyLimit(int64_t max_content_length);

}  // namespace kestrune::web
