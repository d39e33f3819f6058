/*
 * Starts the HTTP server that the test peers run on, with generous limits, and gives their
 * handlers a helper to fill in a response. A failed start becomes an exception, so callers get a
 * running server or none.
 */
#include "support/peer_server.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace kestrune::testing {

std::unique_ptr<web::BackgroundServer> StartPeerServer(const std::string& host,
                                                       web::ServeFunc handler) {
    web::Server::Options opts;
    opts.host = host;
    opts.io_threads = 2;
    opts.handler_threads = 1024;
    opts.handler_queue = 1024;
    opts.max_connections = 4096;
    // 256 shifted left by 20 is 268,435,456 bytes, or 256 MiB; the int64_t keeps the shift in 64
    // bits.
    opts.body_keep_limit = int64_t{256} << 20;
    opts.read_header_timeout = std::chrono::minutes(5);
    opts.idle_timeout = std::chrono::minutes(5);
    opts.read_timeout = std::chrono::minutes(5);
    opts.write_timeout = std::chrono::minutes(5);
    auto server = web::BackgroundServer::Start(std::move(opts), std::move(handler));
    if (!server) {
        throw std::runtime_error(server.error().Text());
    }
    return std::move(*server);
}

void SetAnswer(web::Response& res, int status, const std::string& content_type, std::string body) {
    res.status = status;
    // With an empty content_type, a Content-Type already set on res is left as it was.
    if (!content_type.empty()) {
        res.headers.Set("Content-Type", content_type);
    }
    res.body = std::move(body);
}

}  // namespace kestrune::testing
