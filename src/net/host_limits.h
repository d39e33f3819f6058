#pragma once

// Per-host limits of outbound calls: a token bucket (calls per second with a burst) and a bound
// of calls in flight. A call over its host's limit waits for its turn in arrival order without
// holding a thread: one timer thread for all hosts hands out the turns. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kestrune::net {

struct HostLimitRule {
    std::string host;  // "api.example.com" (any port), "api.example.com:8443", or "*" (any other)
    double rate = 0;   // calls per second; 0: no limit
    double burst = 0;  // bucket size; 0: rate
    std::size_t concurrency = 0;  // calls in flight at once; 0: no limit
    bool shared = false;          // the rate budget is kept by SharedTakeFunc
    std::chrono::milliseconds max_wait{60000};
};

// One rate budget for every instance: counts one call against key's budget of per_second calls
// in the current second; gives zero when the call may go, else how long until the next second.
// Fails when the store cannot be reached.
using SharedTakeFunc =
    std::function<Result<std::chrono::milliseconds>(const std::string& key, int64_t per_second)>;

// What the limits report; each may be empty. rule is the rule's host as configured.
struct HostLimitHooks {
    SharedTakeFunc shared_take;
    std::function<void(const std::string& rule, double seconds)> waited;  // every turn given
    std::function<void(const std::string& rule)> rejected;                // no turn in time
    // The shared budget failed: the rule keeps to its own bucket from now on (reported once).
    std::function<void(const std::string& rule, const Error& error)> shared_lost;
};

// Parts of a waiting error, for callers that tell it from others.
struct NoTurn {
    std::string rule;
};

class HostLimits {
public:
    struct State;
    // Held while the call runs; the last copy gone frees its place. Null: the host has no rule.
    using Turn = std::shared_ptr<void>;
    using TurnFunc = std::function<void(Result<Turn>)>;

    // Refuses a rule without a host, a host named twice, or negative figures.
    static Result<std::shared_ptr<HostLimits>> Start(std::vector<HostLimitRule> rules,
                                                     HostLimitHooks hooks = {});
    ~HostLimits();  // closes
    HostLimits(const HostLimits&) = delete;
    HostLimits& operator=(const HostLimits&) = delete;

    // Asks for a turn to call host (any case) on port. done gets it at once on the calling thread
    // when nothing is in the way, else later on the limits' thread, in arrival order per rule;
    // after max_wait (absent: the rule's) it gets "host limit <rule>: no turn within <ms> ms"
    // (detail NoTurn). After Close it gets "host limit: closed".
    void Wait(std::string_view host,
              int port,
              std::optional<std::chrono::milliseconds> max_wait,
              TurnFunc done);

    // The rule that applies to host and port ("host:port", then "host", then "*"), if any.
    std::optional<std::string> RuleFor(std::string_view host, int port) const;

    // Stops the thread; calls still waiting get the closing error. Idempotent.
    void Close();

    explicit HostLimits(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestrune::net
