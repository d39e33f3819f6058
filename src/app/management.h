#pragma once

// The management listener: GET /healthz, GET /readyz and GET /metrics on their own port, without
// the main listener's middleware and request log.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/records.h"
#include "logger/logger.h"
#include "util/result.h"
#include "web/engine.h"

namespace kestrune::app {

using SteadyClock = std::chrono::steady_clock;

// What the readiness checks last saw. Plain data, so the verdict can be tested apart.
struct HealthSnapshot {
    bool shutting_down = false;
    SteadyClock::time_point zeebe_answer;  // epoch: never
    std::string zeebe_error;               // the last failed Topology call's text
    bool redis_ok = false;                 // the last finished PING succeeded
    SteadyClock::time_point redis_answer;  // when it did
    std::string redis_error;
    bool redis_pinging = false;  // a PING is in progress
    SteadyClock::time_point redis_ping_start;
};

inline constexpr std::chrono::seconds kZeebeWindow{30};
inline constexpr std::chrono::seconds kRedisWindow{5};
inline constexpr std::chrono::seconds kRedisInterval{5};
// A PING in progress keeps the previous answer good this much longer, so the check does not
// flicker while the next PING is on its way.
inline constexpr std::chrono::seconds kRedisGrace{1};

struct Verdict {
    int status = 200;
    std::string body;  // JSON
};

// /healthz and /readyz answers for the snapshot at time now.
Verdict Liveness(const HealthSnapshot& s);
Verdict Readiness(const HealthSnapshot& s, SteadyClock::time_point now);

// Keeps the readiness checks fresh from two background threads, so a slow peer does not delay the
// other's probe: a Topology call at start and whenever the gateway has not answered for a while,
// a Redis PING at most every kRedisInterval.
// The request thread only reads the snapshot. Thread-safe.
class Health {
public:
    struct Probes {
        std::function<Result<void>()> topology;                   // one bounded Topology call
        std::function<SteadyClock::time_point()> gateway_answer;  // the client's last answer
        std::function<Result<void>()> ping;                       // one Redis PING
    };

    explicit Health(Probes probes);
    ~Health();  // stops the thread
    Health(const Health&) = delete;
    Health& operator=(const Health&) = delete;

    void Start();
    void Stop();
    // From now on readiness and liveness answer 503 "shutting down".
    void BeginShutdown();

    HealthSnapshot Snapshot() const;

private:
    void topologyLoop();
    void pingLoop();

    const Probes probes_;
    std::atomic<bool> shutting_down_{false};
    mutable std::mutex mutex_;  // guards state_ (the probe fields) and stop_
    HealthSnapshot state_;
    bool stop_ = false;
    std::condition_variable wake_;
    std::thread topology_thread_;
    std::thread ping_thread_;
};

struct Injector;
// Probes over the graph's Zeebe and Redis clients.
std::shared_ptr<Health> NewHealth(const Injector& injector);

// The management listener's request handler.
void ServeManagement(const Health& health, const web::Request& req, web::Response& res);

// Starts the listener on its own thread (when cfg.Enable) and returns its stop function; a
// failure to listen ends the process with status 1, as for the main listener.
CleanFunc InitManagementServer(const logger::Context& ctx,
                               const kestrune::config::Management& cfg,
                               const kestrune::config::HTTP& http,
                               std::shared_ptr<Health> health);

}  // namespace kestrune::app
