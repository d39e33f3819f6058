/*
 * Answers health probes and metric scrapes on a listener of its own. Two background threads in
 * Health ask the gateway and Redis for signs of life and store the outcome in state_ under mutex_;
 * a request never contacts either peer but copies that state through Snapshot and lets Liveness or
 * Readiness judge it. Start launches the threads and Stop ends them for good, while BeginShutdown
 * turns both verdicts to 503 in advance. InitManagementServer binds the port, serves on a separate
 * thread and returns the function that shuts the listener down.
 */
#include "app/management.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/injector.h"
#include "metrics/registry.h"
#include "metrics/service.h"
#include "web/httpserver.h"

namespace kestrune::app {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kMsgShuttingDown = "shutting down";
constexpr std::string_view kMsgNoGatewayAnswer = "no answer from the gateway in the last 30s";
constexpr std::string_view kMsgNoPingAnswer = "no PING answer in the last 5s";
constexpr std::string_view kMsgRunning = "Management server is running at {}:{}.";
constexpr std::string_view kMsgProbeThrew = "health probe error: {}";
constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr int64_t kDefaultPort = 9464;

// A Topology call when the gateway has been silent this long, at most every kTopologyInterval.
constexpr std::chrono::seconds kGatewayQuiet{10};
constexpr std::chrono::seconds kTopologyInterval{5};

// A Topology call from the probes waits this long at most.
constexpr std::chrono::seconds kTopologyTimeout{5};

// Management requests carry no body worth keeping.
constexpr int64_t kBodyKeepLimit = 4096;
// Probes and scrapes send their request at once: a client that does not is cut off soon, so
// slow clients cannot hold the listener's connections for long.
constexpr std::chrono::seconds kReadHeaderTimeout{5};
// The least time allowed for a whole request; a longer header timeout raises it.
constexpr std::chrono::seconds kReadTimeout{10};

// Error texts come from peers and may hold invalid UTF-8: replace it instead of throwing.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The error text is used only when the check is down, so callers may pass one unconditionally.
json check(bool up, const std::string& error) {
    json c = {{"status", up ? "UP" : "DOWN"}};
    if (!up) {
        c["error"] = error;
    }
    return c;
}

void answer(web::Response& res, int status, std::string_view content_type, std::string body) {
    res.status = status;
    res.headers.Set("Content-Type", std::string(content_type));
    // A verdict holds only for the moment it was made, so no cache may keep it and replay it to a
    // later probe.
    res.headers.Set("Cache-Control", "no-store");
    res.body = std::move(body);
    // Taken from res.body, since the parameter has been moved from by now.
    res.size = static_cast<int64_t>(res.body.size());
}

// Runs a probe, turning an escaped exception into its error.
Result<void> guarded(const std::function<Result<void>()>& probe) {
    // The probes run on plain threads, where an escaping exception would end the whole process
    // through std::terminate. As an error it only marks the check as failed.
    try {
        return probe();
    } catch (const std::exception& e) {
        return Fail(fmt::format(fmt::runtime(kMsgProbeThrew), e.what()));
    } catch (...) {
        return Fail(fmt::format(fmt::runtime(kMsgProbeThrew), "unknown exception"));
    }
}

}  // namespace

// Looks at the shutdown flag alone. An unreachable gateway or Redis does not fail it, because
// restarting this process would not bring a peer back.
Verdict Liveness(const HealthSnapshot& s) {
    if (s.shutting_down) {
        return {503, dump(json{{"status", "DOWN"}, {"reason", kMsgShuttingDown}})};
    }
    return {200, dump(json{{"status", "UP"}})};
}

Verdict Readiness(const HealthSnapshot& s, SteadyClock::time_point now) {
    if (s.shutting_down) {
        return {503, dump(json{{"status", "DOWN"}, {"reason", kMsgShuttingDown}})};
    }
    // A default time_point means no answer yet and needs its own test: a steady clock may count
    // from boot, so shortly after boot that zero could pass for a recent answer.
    const bool zeebe_up =
        s.zeebe_answer != SteadyClock::time_point() && now - s.zeebe_answer <= kZeebeWindow;
    // Redis is up if the last finished PING succeeded and its answer is still fresh. A PING under
    // way extends this: it must have started within kRedisWindow of that answer and have run no
    // longer than kRedisGrace. So a slow reply does not flip the verdict at once, while a failed
    // PING does, and the check then stays down until one succeeds.
    const bool redis_up =
        s.redis_ok && (now - s.redis_answer <= kRedisWindow ||
                       (s.redis_pinging && now - s.redis_ping_start <= kRedisGrace &&
                        s.redis_ping_start - s.redis_answer <= kRedisWindow));
    const bool up = zeebe_up && redis_up;
    // After a successful PING that has gone stale there is no failure to quote, so the general
    // text is given; otherwise the stored error is used if there is one.
    json body = {
        {"status", up ? "UP" : "DOWN"},
        {"checks",
         {{"redis",
           check(redis_up, s.redis_ok || s.redis_error.empty() ? std::string(kMsgNoPingAnswer)
                                                               : s.redis_error)},
          {"zeebe", check(zeebe_up, s.zeebe_error.empty() ? std::string(kMsgNoGatewayAnswer)
                                                          : s.zeebe_error)}}}};
    return {up ? 200 : 503, dump(body)};
}

Health::Health(Probes probes) : probes_(std::move(probes)) {}

// Destroying a std::thread that is still joinable terminates the process, so the threads are
// joined here even if the owner never called Stop.
Health::~Health() {
    Stop();
}

// A second call does nothing, because the ping thread stays joinable until Stop joins it, and
// stop_ bars a restart afterwards. The new threads take mutex_ first and so wait until this method
// has released it.
void Health::Start() {
    std::scoped_lock lock(mutex_);
    if (!ping_thread_.joinable() && !stop_) {
        topology_thread_ = std::thread([this] { topologyLoop(); });
        ping_thread_ = std::thread([this] { pingLoop(); });
    }
}

void Health::Stop() {
    {
        // stop_ is set under the mutex so that a loop between testing it and going to sleep cannot
        // miss the wake-up.
        std::scoped_lock lock(mutex_);
        stop_ = true;
        wake_.notify_all();
    }
    // Joined without the mutex, which the loops need to get out of their wait. A probe already
    // running is not interrupted, so this can last until it returns. Once joined, a repeated call
    // finds nothing to do.
    for (auto* thread : {&topology_thread_, &ping_thread_}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
}

void Health::BeginShutdown() {
    shutting_down_.store(true);
}

HealthSnapshot Health::Snapshot() const {
    HealthSnapshot s;
    {
        std::scoped_lock lock(mutex_);
        s = state_;
    }
    // The flag and the gateway's answer time are not taken from state_ but read afresh for each
    // snapshot, after the lock is released. A gateway that has just answered therefore counts
    // without waiting for the next Topology call.
    s.shutting_down = shutting_down_.load();
    if (probes_.gateway_answer) {
        s.zeebe_answer = probes_.gateway_answer();
    }
    return s;
}

// A Topology call at start, then every kTopologyInterval while the gateway has been quiet.
void Health::topologyLoop() {
    bool first = true;
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // Without a gateway_answer probe the gateway always counts as quiet. Example: if the last
        // answer is 8 s old, nothing is sent; 5 s later it is 13 s old, above the 10 s limit, and
        // a call goes out.
        const bool quiet = !probes_.gateway_answer ||
                           SteadyClock::now() - probes_.gateway_answer() > kGatewayQuiet;
        if (probes_.topology && (first || quiet)) {
            first = false;
            // Released during the call, which may take up to 5 s, so that Snapshot and Stop are
            // not held up by a silent gateway.
            lock.unlock();
            auto done = guarded(probes_.topology);
            lock.lock();
            // Only the error is kept; a success clears it. Whether the gateway is up is decided by
            // the answer time, so an old text left here does no harm while answers arrive.
            state_.zeebe_error = done ? std::string() : done.error().Text();
        }
        // Sleeps with the mutex released and returns early once stop_ is set.
        wake_.wait_for(lock, kTopologyInterval, [&] { return stop_; });
    }
}

// A PING every kRedisInterval, start to start.
void Health::pingLoop() {
    std::unique_lock lock(mutex_);
    // Without a ping probe the thread ends at once.
    while (!stop_ && probes_.ping) {
        const auto started = SteadyClock::now();
        // Published before the lock is released, so Readiness can see the PING in flight; redis_ok
        // keeps the previous result until this one is known.
        state_.redis_pinging = true;
        state_.redis_ping_start = started;
        lock.unlock();
        auto pong = guarded(probes_.ping);
        lock.lock();
        state_.redis_pinging = false;
        state_.redis_ok = pong.has_value();
        if (pong) {
            // Stamped when the reply is in, not when the PING was sent.
            state_.redis_answer = SteadyClock::now();
            state_.redis_error.clear();
        } else {
            state_.redis_error = pong.error().Text();
        }
        // Counted from the start of the PING, so its duration does not stretch the rhythm. If it
        // took longer than the interval, the deadline has passed and the next one follows
        // immediately.
        wake_.wait_until(lock, started + kRedisInterval, [&] { return stop_; });
    }
}

// The probes hold shared pointers, so the clients live at least as long as the Health object. A
// missing client leaves its probes empty, which the loops and Snapshot test for. No thread runs
// until Start is called.
std::shared_ptr<Health> NewHealth(const Injector& injector) {
    std::shared_ptr<zeebe::Client> zeebe = injector.WebhookBll->ZeebeClient;
    std::shared_ptr<redisdb::Client> redis = injector.WebhookBll->RedisClient;
    Health::Probes probes;
    if (zeebe) {
        probes.topology = [zeebe]() -> Result<void> {
            auto topology = zeebe->Topology(kTopologyTimeout);
            if (!topology) {
                return Fail(topology.error());
            }
            return {};
        };
        probes.gateway_answer = [zeebe] { return zeebe->LastAnswer(); };
    }
    if (redis) {
        probes.ping = [redis]() -> Result<void> {
            auto pipe = redis->Pipeline();
            pipe->Do({"PING"});
            return pipe->Exec();
        };
    }
    return std::make_shared<Health>(std::move(probes));
}

void ServeManagement(const Health& health, const web::Request& req, web::Response& res) {
    const std::string_view target = req.target;
    // The query is cut off: "/readyz?full=1" is matched as "/readyz". Without a question mark find
    // gives npos and the whole target is kept.
    const std::string_view path = target.substr(0, target.find('?'));
    const bool known = path == "/healthz" || path == "/readyz" || path == "/metrics";
    if (!known) {
        answer(res, 404, "text/plain; charset=utf-8", "404 page not found");
        return;
    }
    // Tested after the path, so a POST to an unknown path gets 404 and one to /metrics gets 405.
    // HEAD is refused too.
    if (req.method != "GET") {
        answer(res, 405, "text/plain; charset=utf-8", "405 method not allowed");
        res.headers.Set("Allow", "GET");
        return;
    }
    // Metrics need no snapshot and remain available during shutdown.
    if (path == "/metrics") {
        answer(res, 200, metrics::kContentType, metrics::Default().Expose());
        return;
    }
    // Taken before the clock is read for Readiness, so no time in it lies after now.
    const auto snapshot = health.Snapshot();
    const Verdict v =
        path == "/healthz" ? Liveness(snapshot) : Readiness(snapshot, SteadyClock::now());
    answer(res, v.status, "application/json; charset=utf-8", v.body);
}

CleanFunc InitManagementServer(const logger::Context& ctx,
                               const kestrune::config::Management& cfg,
                               const kestrune::config::HTTP& http,
                               std::shared_ptr<Health> health) {
    if (!cfg.Enable) {
        // A function that does nothing, so the caller can run the clean-up without asking whether
        // the server was enabled.
        return [] {};
    }
    web::Server::Options opts;
    opts.host = cfg.Host.empty() ? std::string(kDefaultHost) : cfg.Host;
    // Port 0 selects the default 9464, not a free port picked by the system.
    opts.port = cfg.Port == 0 ? kDefaultPort : cfg.Port;
    opts.body_keep_limit = kBodyKeepLimit;
    // At least as many connections as the main listener takes, so what holds that one cannot
    // lock the probes out.
    opts.max_connections = web::ServerOptions(http).max_connections;
    if (cfg.MaxConnections > 0) {
        opts.max_connections = static_cast<size_t>(cfg.MaxConnections);
    }
    // Past the cap a probe takes the place of a client still sending its request.
    opts.evict_unfinished = true;
    opts.read_header_timeout = cfg.ReadHeaderTimeout > 0
                                   ? std::chrono::seconds(cfg.ReadHeaderTimeout)
                                   : std::chrono::seconds(kReadHeaderTimeout);
    // With no header timeout set this is max(5 s, 10 s) = 10 s; with ReadHeaderTimeout 20 it is 20
    // s, so the whole request never gets less time than its headers.
    opts.read_timeout = std::max<std::chrono::milliseconds>(opts.read_header_timeout, kReadTimeout);
    if (cfg.IdleTimeout > 0) {
        opts.idle_timeout = std::chrono::seconds(cfg.IdleTimeout);
    }
    // Copied for the log line, since opts is moved into the server next.
    const std::string host = opts.host;
    auto server = std::make_shared<web::Server>(
        std::move(opts),
        [health](web::Request& req, web::Response& res) { ServeManagement(*health, req, res); });
    // Bound before the function returns, so a port in use ends the start at once.
    if (auto listening = server->Listen(); !listening) {
        logger::WithContext(ctx).Log(logger::Level::kFatal, listening.error().Text());
        // Ends the process without destructors or exit handlers, which could otherwise tear down
        // objects that other threads still use.
        std::_Exit(1);
    }
    logger::WithContext(ctx).Infof(kMsgRunning, host, server->Port());
    auto serving = std::make_shared<std::thread>([server, ctx] {
        if (auto served = server->Serve(); !served) {
            logger::WithContext(ctx).Log(logger::Level::kFatal, served.error().Text());
            std::_Exit(1);
        }
    });
    const int64_t timeout = http.ShutdownTimeout;
    return [server, serving, ctx, timeout] {
        // The deadline runs from the moment the clean-up is called, not from the start of the
        // server.
        auto deadline = SteadyClock::now() + std::chrono::seconds(timeout);
        if (auto stopped = server->Shutdown(deadline); !stopped) {
            logger::WithContext(ctx).Error(stopped.error().Text());
        }
        // Joined even when Shutdown reported an error, as the thread must not be destroyed while
        // joinable. The test lets a second call pass without joining again.
        if (serving->joinable()) {
            serving->join();
        }
    };
}

}  // namespace kestrune::app
