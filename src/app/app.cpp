#include "app/app.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <pthread.h>
#include <unistd.h>

#include "app/config.h"
#include "app/injector.h"
#include "app/management.h"
#include "app/tracing.h"
#include "config/loader.h"
#include "flow/js/script_engine.h"
#include "logger/new_logger.h"
#include "metrics/service.h"
#include "web/httpserver.h"

namespace kestrune::app {
namespace {

constexpr std::string_view kMsgStart = "服务启动，运行模式：{}，版本号：{}，进程号：{}";
constexpr std::string_view kMsgSignal = "接收到信号[{}]";
constexpr std::string_view kMsgExit = "服务退出";
constexpr std::string_view kMsgOtherFile =
    "configuration read from {}, not from {}: the first of json, toml, yaml… with that name in its "
    "directory is read; remove the others";

// Signals handed to the main loop; blocked in every thread so that sigwait receives them.
const int kSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

sigset_t registerSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) {
        sigaddset(&set, sig);
    }
    // Threads started later inherit the mask, so a signal that arrives during start-up stays
    // pending until the loop below takes it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

std::string_view describeSignal(int sig) {
    switch (sig) {
        case SIGHUP:
            return "hangup";
        case SIGINT:
            return "interrupt";
        case SIGTERM:
            return "terminated";
        case SIGQUIT:
            return "quit";
        default:
            return "unknown signal";
    }
}

// The loader searches the named file's directory; an operator editing the named file while
// another one is read would see no effect.
void warnOtherFile(const logger::Context& ctx, const std::string& named) {
    const auto found = kestrune::config::FoundFile({named});
    if (!found) {
        return;
    }
    std::error_code ec;  // the named file may not exist at all
    if (std::filesystem::equivalent(*found, named, ec)) {
        return;
    }
    logger::WithContext(ctx).Warnf(
        kMsgOtherFile, std::filesystem::path(*found).lexically_normal().string(), named);
}

void runSlot(const CleanFunc& fn) {
    if (fn) {
        fn();
    }
}

}  // namespace

Option SetConfigFile(std::string path) {
    return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
    return [version = std::move(version)](options& o) { o.Version = version; };
}

Result<CleanFunc> InitLogger() {
    return logger::NewLogger(config::C().Log);
}

Result<CleanFunc> Init(const logger::Context& ctx, const std::vector<Option>& opts) {
    options o;
    for (const auto& opt : opts) {
        opt(o);
    }

    config::MustLoad({o.ConfigFile});
    config::PrintWithJSON();

    logger::WithContext(ctx).Infof(kMsgStart, config::C().RunMode, o.Version, getpid());
    warnOtherFile(ctx, o.ConfigFile);
    metrics::SetBuildInfo(o.Version);

    CleanFunc http_server_clean_func;
    CleanFunc management_clean_func;
    CleanFunc injector_clean_func;
    CleanFunc logger_clean_func;
    CleanFunc work_clean_func;
    CleanFunc tracing_clean_func;

    auto logger_clean = InitLogger();
    if (!logger_clean) {
        return Fail(logger_clean.error());
    }
    logger_clean_func = *logger_clean;

    auto tracing_clean = InitTracing(config::C().Tracing);
    if (!tracing_clean) {
        return Fail(tracing_clean.error());
    }
    tracing_clean_func = std::move(*tracing_clean);

    auto graph = BuildInjector();
    if (!graph) {
        tracing_clean_func();
        return Fail(graph.error());
    }
    auto [injector, injector_clean] = std::move(*graph);
    injector_clean_func = std::move(injector_clean);

    flow::js::SetTimeLimit(std::chrono::seconds(std::max<int64_t>(config::C().Script.Timeout, 0)));
    flow::js::SetMemoryLimit(config::C().Script.MaxMemory);
    flow::js::SetModuleRoot(config::C().Script.ModuleRoot);

    auto work_clean = injector->WebhookBll->Start();
    if (!work_clean) {
        injector_clean_func();
        tracing_clean_func();
        return Fail(work_clean.error());
    }
    work_clean_func = std::move(*work_clean);

    // Every connection holds a descriptor: take all the kernel allows this process.
    if (auto raised = web::RaiseOpenFileLimit(); !raised) {
        logger::WithContext(ctx).Warn(raised.error().Text());
    }
    // The probes run only for the management listener: without it nothing extra reaches the peers.
    auto health = NewHealth(*injector);
    if (config::C().Management.Enable) {
        health->Start();
    }
    management_clean_func =
        InitManagementServer(ctx, config::C().Management, config::C().HTTP, health);

    auto http_requests = std::make_shared<metrics::HttpRequests>(injector->Engine->Routes());
    http_server_clean_func = web::InitHTTPServer(
        ctx, config::C().HTTP,
        [engine = injector->Engine, http_requests](auto& req, auto& res) {
            engine->ServeHTTP(req, res);
            web::OnAnswered(res, [http_requests, route = engine->RouteOf(req)](web::Response& r) {
                http_requests->Count(route, r.status);
            });
        },
        [engine = injector->Engine](const web::Request& req) { return engine->ServesInline(req); });

    // Readiness turns DOWN before the listener stops accepting; the probes keep answering while
    // the job worker finishes its jobs, and stop before the clients they use are closed. The
    // graph lives as long as this clean-up, that is until the process ends.
    return [=, injector = injector] {
        health->BeginShutdown();
        runSlot(http_server_clean_func);
        runSlot(work_clean_func);
        // The jobs' last spans are ended: flush them.
        runSlot(tracing_clean_func);
        runSlot(management_clean_func);
        health->Stop();
        runSlot(injector_clean_func);
        runSlot(logger_clean_func);
    };
}

Result<void> Run(const logger::Context& ctx, const std::vector<Option>& opts) {
    const sigset_t signals = registerSignals();

    auto clean = Init(ctx, opts);
    if (!clean) {
        return Fail(clean.error());
    }

    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) {
            continue;
        }
        logger::WithContext(ctx).Infof(kMsgSignal, describeSignal(sig));
        if (sig != SIGHUP) {
            break;
        }
    }

    // Every component joins the threads it started, so the process ends through main with
    // nothing left running.
    (*clean)();
    logger::WithContext(ctx).Info(kMsgExit);
    std::fflush(nullptr);
    return {};
}

}  // namespace kestrune::app
