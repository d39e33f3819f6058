#include "app/tracing.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "trace/exporter.h"
#include "trace/trace.h"
#include "util/json.h"

namespace kestrune::app {
namespace {

constexpr std::string_view kMsgBadRatio = "Tracing.SampleRatio must be between 0 and 1, got ";
constexpr std::string_view kMsgNoEndpoint = "Tracing.Endpoint is empty";

// The ratio as written: a number, or its text (an environment override); null: 1.
Result<double> ratioOf(const util::json::Value& written) {
    double ratio = 1;
    bool read = true;
    if (written.is_number()) {
        ratio = written.get<double>();
    } else if (written.is_string()) {
        const auto& text = written.get_ref<const std::string&>();
        char* end = nullptr;
        ratio = std::strtod(text.c_str(), &end);
        read = !text.empty() && end == text.c_str() + text.size();
    } else if (!written.is_null()) {
        read = false;
    }
    if (!read || !(ratio >= 0 && ratio <= 1)) {
        return Fail(std::string(kMsgBadRatio) + written.dump());
    }
    return ratio;
}

}  // namespace

Result<CleanFunc> InitTracing(const std::optional<config::Tracing>& tracing) {
    if (!tracing || !tracing->Enable) {
        return CleanFunc([] {});
    }
    auto ratio = ratioOf(tracing->SampleRatio);
    if (!ratio) {
        return Fail(ratio.error());
    }
    if (tracing->Endpoint.empty()) {
        return Fail(std::string(kMsgNoEndpoint));
    }
    // The collector is the operator's own peer, like the gateway: the egress policy, which
    // guards the calls that job descriptions choose, does not apply to it.
    trace::ExporterOptions options;
    options.endpoint = tracing->Endpoint;
    for (const auto& [name, value] : tracing->Headers) {
        options.headers.emplace_back(name, value);
    }
    options.service_name = tracing->ServiceName.empty() ? "kestrune" : tracing->ServiceName;
    auto exporter = trace::Exporter::Start(std::move(options));
    trace::SetTracer(std::make_shared<trace::Tracer>(
        trace::TracerSettings{*ratio, tracing->Propagate}, exporter));
    return CleanFunc([exporter] {
        trace::SetTracer(nullptr);
        exporter->Stop();
    });
}

}  // namespace kestrune::app
