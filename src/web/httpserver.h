#pragma once

// The HTTP/1.1 server: plain or TLS (1.2 and later), keep-alive, request bodies bounded in
// memory, and a graceful stop with a deadline. A fixed pool of I/O threads drives every
// connection asynchronously, so a connection costs memory, never a thread; handlers run on a
// separate bounded pool because they may block. Every request has time and size limits, and a
// client that breaks them gets a status line and a close, never a crash.
// Thread-safe: Shutdown may be called from any thread while requests are being served.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/records.h"
#include "logger/logger.h"
#include "util/result.h"
#include "web/engine.h"

namespace kestrune::web {

// Called once per request on a handler thread; it may block.
using ServeFunc = std::function<void(Request&, Response&)>;

class Server {
public:
    struct Options {
        std::string host;  // empty: all interfaces, IPv4 and IPv6
        int64_t port = 0;
        std::string cert_file;  // TLS when both files are set
        std::string key_file;
        // Body bytes kept per request; the rest of a longer body is read and dropped.
        int64_t body_keep_limit = int64_t{64} << 20;
        // Further connections are closed at once (idle keep-alive ones are closed first).
        size_t max_connections = 10000;
        // At the cap, with no idle connection to close, the oldest connection still waiting for
        // its request to arrive in full is closed to make room, not the new one: for a listener
        // whose requests are small and sent at once, so slow clients cannot lock it up.
        bool evict_unfinished = false;
        // From the first byte of a request to the end of its header block (a new connection
        // also gets this long to send that first byte).
        std::chrono::milliseconds read_header_timeout = std::chrono::seconds(10);
        // From the first byte of a request to the end of its body.
        std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
        // A keep-alive connection waiting for its next request.
        std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
        // Writing one answer; a peer that does not read it is cut off.
        std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
        // Request line plus all header fields.
        size_t max_header_bytes = size_t{1} << 20;
        size_t io_threads = 0;        // 0: the number of CPUs
        size_t handler_threads = 64;  // started when needed, kept afterwards
        // Requests waiting for a handler thread; beyond it they get 503 with Retry-After: 1.
        size_t handler_queue = 1024;
        // Requests it accepts are served on the I/O thread instead of a handler thread: for
        // handlers that never wait (they answer at once or defer the answer).
        std::function<bool(const Request&)> runs_inline;
        logger::Context log_ctx;  // for the server's own warnings
    };

    Server(Options opts, ServeFunc handler);
    // Closes every connection, waits for running handlers, then stops the I/O threads.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the certificate (TLS) and binds; fails for a bad address, a port in use or an
    // unreadable certificate or key.
    Result<void> Listen();
    // The bound port (after Listen).
    uint16_t Port() const;
    // Serves until Shutdown and returns success then. Failing accepts (out of descriptors or
    // memory) are logged and retried with a back-off; they never end serving.
    Result<void> Serve();
    // Stops accepting, turns keep-alive off, closes idle connections and waits for active
    // requests until the deadline; "context deadline exceeded" when they outlast it. Requests
    // still running are not cut off.
    Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A server that listens at once and serves on a thread of its own, for tools and test peers.
// Thread-safe.
class BackgroundServer {
public:
    // Fails as Listen does.
    static Result<std::unique_ptr<BackgroundServer>> Start(Server::Options opts, ServeFunc handler);
    // Stops with no grace.
    ~BackgroundServer();
    BackgroundServer(const BackgroundServer&) = delete;
    BackgroundServer& operator=(const BackgroundServer&) = delete;

    uint16_t Port() const { return port_; }
    // Shuts down, giving active requests up to grace, then closes what is left and waits for
    // the handlers and threads. Later calls do nothing.
    void Stop(std::chrono::steady_clock::duration grace = {});

private:
    BackgroundServer() = default;

    std::mutex mutex_;  // guards server_ and thread_
    std::unique_ptr<Server> server_;
    std::thread thread_;
    uint16_t port_ = 0;
};

// The server options the HTTP record gives: address, TLS files, body limit, time and size limits
// (0 or absent takes the default).
Server::Options ServerOptions(const config::HTTP& cfg);

// Raises the soft limit on open descriptors to the hard limit; returns the limit now in force.
Result<uint64_t> RaiseOpenFileLimit();

// Starts the server on its own thread and returns the stop function. Logs
// "HTTP server is running at <host>:<port>." first; a failure to listen ends the process with
// status 1. The stop function waits up to ShutdownTimeout seconds for active requests.
// Requests runs_inline accepts are served on the I/O thread (see Server::Options).
CleanFunc InitHTTPServer(const logger::Context& ctx,
                         const config::HTTP& cfg,
                         ServeFunc handler,
                         std::function<bool(const Request&)> runs_inline = {});

}  // namespace kestrune::web
