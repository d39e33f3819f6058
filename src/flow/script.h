#pragma once

// Script placeholders: the variable placeholders inside a script become members of an argument
// object c, and the script, one JavaScript expression, runs as the body of handler(c) in a fresh
// interpreter. Safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "flow/js/script_engine.h"
#include "logger/logger.h"
#include "util/result.h"

namespace kestrune::flow {

// A script with its variable placeholders rewritten as c["path"].
struct RewrittenScript {
    std::string expression;          // the script text, rewritten
    std::vector<std::string> paths;  // ${...} paths, then {{...}} paths; repeats kept
};

// Rewrites every ${path} and {{path}} of script as c["path"] (the path verbatim, unescaped).
RewrittenScript RewriteScript(std::string_view script);

// The program run for a rewritten expression: "function handler(c) { return <expression> }".
std::string ScriptProgram(std::string_view expression);

// Evaluates one script placeholder's inner text. Without variable placeholders the script is
// not run and comes back as a string. Lookup and engine errors are returned unchanged.
Result<js::ScriptValue> TemplateScript(const logger::Context& ctx,
                                       api::Client& client,
                                       std::string_view variables,
                                       std::string_view script);

}  // namespace kestrune::flow
