#pragma once

// The HTTP server under the test peers (webhook target, fake platform): the service's own
// server on a loopback address and any free port, sized so that no test reaches its limits.

#include <memory>
#include <string>

#include "web/httpserver.h"

namespace kestrune::testing {

// Starts serving on host; throws std::runtime_error when it cannot listen (a broken set-up).
// Each held request keeps a handler thread; a few hundred may be held at once. Bodies of
// hundreds of MB are kept whole, and slow senders and idle connections are waited for minutes.
std::unique_ptr<web::BackgroundServer> StartPeerServer(const std::string& host,
                                                       web::ServeFunc handler);

// Sets status, Content-Type (none when empty) and body.
void SetAnswer(web::Response& res, int status, const std::string& content_type, std::string body);

}  // namespace kestrune::testing
