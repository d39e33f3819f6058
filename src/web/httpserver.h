#pragma once

// The HTTP/1.1 server: plain or TLS (1.2 and later), keep-alive, one thread per connection (so a
// slow handler never holds up other connections), request bodies bounded in memory, and a
// graceful stop with a deadline. Thread-safe: Shutdown may be called from any thread while
// requests are being served.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/records.h"
#include "logger/logger.h"
#include "util/result.h"
#include "web/engine.h"

namespace kestrune::web {

// Called once per request on the connection's thread.
using ServeFunc = std::function<void(Request&, Response&)>;

class Server {
public:
    struct Options {
        std::string host;  // empty: all interfaces
        int64_t port = 0;
        std::string cert_file;  // TLS when both files are set
        std::string key_file;
        // Body bytes kept per request; the rest of a longer body is read and dropped.
        int64_t body_keep_limit = int64_t{64} << 20;
        size_t max_connections = 4096;  // further connections are closed at once
    };

    Server(Options opts, ServeFunc handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the certificate (TLS) and binds; fails for a bad address, a port in use or an
    // unreadable certificate or key.
    Result<void> Listen();
    // The bound port (after Listen).
    uint16_t Port() const;
    // Accepts until Shutdown; returns success for that orderly close, an error otherwise.
    Result<void> Serve();
    // Stops accepting, turns keep-alive off, closes idle connections and waits for active
    // requests until the deadline; "context deadline exceeded" when they outlast it. Requests
    // still running are not cut off.
    Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Starts the server on its own thread and returns the stop function. Logs
// "HTTP server is running at <host>:<port>." first; a failure to listen or serve ends the process
// with status 1. The stop function waits up to ShutdownTimeout seconds for active requests.
CleanFunc InitHTTPServer(const logger::Context& ctx, const config::HTTP& cfg, ServeFunc handler);

}  // namespace kestrune::web
