#pragma once

// The service's own configuration record and the one process-wide instance of it, C().
// C() is written once by MustLoad during start-up and only read afterwards, without locks.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/config.h"
#include "config/records.h"
#include "util/json.h"

namespace kestrune::app::config {

// Limits for script placeholders.
struct Script {
    int64_t Timeout = 0;     // seconds one evaluation may run; 0 means 300 (the job lock time)
    int64_t MaxMemory = 0;   // MB one evaluation's heap may hold; 0 means 256
    std::string ModuleRoot;  // directory tree require may load files from; empty: any file
};

// The designer preview, POST /kestrune/preview: it reads platform data with the service's own
// tokens for whoever can reach the HTTP server, so it is served only when enabled.
struct Preview {
    bool Enable = false;
};

// Traces of jobs, exported to an OpenTelemetry collector over OTLP/HTTP (JSON). Absent, or
// Enable false: nothing is traced and nothing changes on the wire or in the logs.
struct Tracing {
    bool Enable = false;
    std::string Endpoint;  // the collector's traces URL, e.g. http://127.0.0.1:4318/v1/traces
    std::map<std::string, std::string> Headers;  // sent with each export; values are secrets
    std::string ServiceName = "kestrune";
    // Share of traces recorded, a number 0…1 decided by the trace id; null: 1.
    util::json::Value SampleRatio;
    bool Propagate = true;  // webhook calls carry traceparent (and tracestate)
};

struct Config {
    std::string RunMode;  // "debug", "release" or "test"; empty counts as debug for the engine
    bool PrintConfig = false;
    std::string FlowTypeName;  // the Zeebe job type the worker asks for
    kestrune::config::HTTP HTTP;
    kestrune::config::Log Log;
    kestrune::config::Zeebe Zeebe;
    kestrune::config::Redis Redis;
    kestrune::api::Config API;
    kestrune::config::CORS CORS;
    config::Script Script;
    kestrune::config::Webhook Webhook;
    kestrune::config::Management Management;
    config::Preview Preview;
    std::optional<config::Tracing> Tracing;

    // Exactly "debug", letter case counting.
    bool IsDebugMode() const { return RunMode == "debug"; }
};

// The loaded configuration; empty until MustLoad has run.
const Config& C();

// Loads the configuration from the paths into C(). On failure writes the time-stamped reason to
// standard error and ends the process with status 1. Runs once per process; later calls do
// nothing. Safe to call from several threads.
void MustLoad(const std::vector<std::string>& paths);

// Writes C() as indented JSON to standard output (or out) when PrintConfig is set.
void PrintWithJSON();
void PrintWithJSON(std::ostream& out);

}  // namespace kestrune::app::config

namespace kestrune::util::json {

template <>
struct Fields<app::config::Script> {
    static constexpr std::string_view kName = "Script";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Timeout", r.Timeout);
        v("MaxMemory", r.MaxMemory);
        v("ModuleRoot", r.ModuleRoot);
    }
};

template <>
struct Fields<app::config::Preview> {
    static constexpr std::string_view kName = "Preview";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Enable", r.Enable);
    }
};

template <>
struct Fields<app::config::Tracing> {
    static constexpr std::string_view kName = "Tracing";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("Enable", r.Enable);
        v("Endpoint", r.Endpoint);
        v("Headers", r.Headers);
        v("ServiceName", r.ServiceName);
        v("SampleRatio", r.SampleRatio, kOmitEmpty);
        v("Propagate", r.Propagate);
    }
};

template <>
struct Fields<app::config::Config> {
    static constexpr std::string_view kName = "Config";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("RunMode", r.RunMode);
        v("PrintConfig", r.PrintConfig);
        v("FlowTypeName", r.FlowTypeName);
        v("HTTP", r.HTTP);
        v("Log", r.Log);
        v("Zeebe", r.Zeebe);
        v("Redis", r.Redis);
        v("API", r.API);
        v("CORS", r.CORS);
        v("Script", r.Script);
        v("Webhook", r.Webhook);
        v("Management", r.Management);
        v("Preview", r.Preview);
        v("Tracing", r.Tracing, kOmitEmpty);
    }
};

}  // namespace kestrune::util::json
