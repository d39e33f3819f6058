#pragma once

// Many HTTP exchanges at once on a few threads: each thread drives a libcurl multi handle of its
// own, one easy handle and connection per exchange, each with its own time limit. The exchanges
// are the same as Do's (same options, same error texts); only who waits differs.
// Thread-safe: Submit from any thread; an exchange's completion runs on the loop thread that ran
// it (several completions may run at once, on different threads).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "util/result.h"

namespace kestrune::net::http {

// Gets the outcome on a loop thread; keep it short (hand real work to another thread).
// An exception it throws is reported and dropped.
using DoneFunc = std::function<void(Result<Response>)>;
// Receives the loop's own failures (the logger sits above this library).
using ReportFunc = std::function<void(const std::string&)>;

class Loop {
public:
    struct State;

    // Exchanges in flight at once, by default: far above what the job and HTTP limits let in,
    // so a refusal means something upstream lost its bound.
    static constexpr std::size_t kDefaultMaxInFlight = 65536;

    // Starts the loop's threads: each runs its share of the exchanges (given out in turn) and
    // their completions.
    static Result<std::shared_ptr<Loop>> Start(ReportFunc report = {},
                                               std::size_t max_in_flight = kDefaultMaxInFlight,
                                               std::size_t threads = 1);

    ~Loop();  // closes
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Starts the exchange. A request that cannot be sent (bad method, URL or header) gets its
    // error through done right away, on the calling thread, and so does one beyond the limit
    // of exchanges in flight ("http loop: too many exchanges in flight", counted in Refused).
    // After Close done is never called: it is released unrun.
    void Submit(Request request, DoneFunc done);

    // Exchanges started and not yet done.
    std::size_t InFlight() const;
    // Exchanges refused because too many were in flight.
    uint64_t Refused() const;

    // Stops and joins the thread; exchanges still running are dropped without calling their
    // done (released on their loop thread). Idempotent; from a done callback it only stops.
    void Close();

    explicit Loop(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestrune::net::http
