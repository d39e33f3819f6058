/*
 * Evaluates scripts with looked-up values passed in as one JSON argument. TemplateScript drives
 * it: RewriteScript yields the expression and its paths, GetVariableVal fetches each value, and
 * ScriptProgram wraps the expression for the engine.
 */
#include "flow/script.h"

#include <utility>

#include <fmt/format.h>

#include "flow/step.h"
#include "flow/variable.h"
#include "metrics/service.h"
#include "trace/trace.h"

namespace kestrune::flow {
namespace {

// Doubled braces are fmt's escape for one literal brace; the lone {} takes the expression.
constexpr std::string_view kProgram = "function handler(c) {{ return {} }}";
constexpr std::string_view kArgument = "c[\"{}\"]";

void replaceAllInPlace(std::string& s, std::string_view from, const std::string& to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

}  // namespace

RewrittenScript RewriteScript(std::string_view script) {
    RewrittenScript out{std::string(script), {}};
    auto rewrite = [&out](std::string_view match, std::string_view path) {
        out.paths.emplace_back(path);
        replaceAllInPlace(out.expression, match, fmt::format(fmt::runtime(kArgument), path));
    };
    // Matches are views into script, not into out.expression, so editing the latter leaves them
    // valid. A repeated placeholder finds nothing left to replace but still adds its path.
    for (auto match : Reg.FindAll(script)) {
        rewrite(match, TrimSymbol(match));
    }
    for (auto match : RegTemplate.FindAll(script)) {
        rewrite(match, TrimTemplateSymbol(match));
    }
    return out;
}

std::string ScriptProgram(std::string_view expression) {
    return fmt::format(fmt::runtime(kProgram), expression);
}

Result<js::ScriptValue> TemplateScript(const logger::Context& ctx,
                                       api::Client& client,
                                       std::string_view variables,
                                       std::string_view script) {
    RewrittenScript rewritten = RewriteScript(script);
    util::json::Value args = util::json::Value::object();
    for (const auto& path : rewritten.paths) {
        auto found = GetVariableVal(ctx, client, variables, path);
        if (!found) {
            return Fail(found.error());
        }
        // The whole path is one flat key: ${a.b} reads c["a.b"], and a repeated path overwrites
        // its own entry.
        args[path] = found->Value();
    }
    if (args.empty()) {
        return js::ScriptValue{std::string(script), std::string(script)};
    }
    std::vector<util::json::Value> call_args;
    call_args.push_back(std::move(args));
    // Comes after the lookups, so the step is reported only when a script is really run.
    AtStep(Step::kScript);
    const metrics::Timer timer;
    trace::ChildScope span("script");
    auto value = js::DoScript(ScriptProgram(rewritten.expression), call_args);
    metrics::ScriptEvaluated(
        metrics::ScriptResultOf(value.has_value(), value ? "" : value.error().Text()),
        timer.Seconds());
    if (!value) {
        if (span.Get() != nullptr) {
            span.Get()->SetError(value.error().Text());
        }
        // The tag lets ReasonOf tell a script failure from other failures further up.
        return Fail(WithReason(value.error(), metrics::FailReason::kScript));
    }
    return value;
}

}  // namespace kestrune::flow
