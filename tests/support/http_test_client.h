#pragma once

// A blocking HTTP/1.1 client for loopback tests: one connection, reused across requests while
// the server keeps it open. Every read and write gives up after io_limit (5 s by default).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::testing {

struct HttpReply {
    int status = 0;  // 0: no answer (connection refused, closed or timed out)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keep_alive = false;

    // The first value of the header, empty when absent (names compared case-insensitively).
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

class HttpTestClient {
public:
    explicit HttpTestClient(uint16_t port,
                            std::chrono::milliseconds io_limit = std::chrono::seconds(5));
    ~HttpTestClient();
    HttpTestClient(const HttpTestClient&) = delete;
    HttpTestClient& operator=(const HttpTestClient&) = delete;

    bool Connected() const;
    // Sends one request; a chunked request sends the body as one chunk without Content-Length.
    HttpReply Do(const std::string& method,
                 const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const std::string& body = {},
                 bool chunked = false);
    // True when the server has closed the connection (reads end of stream within the timeout).
    bool ServerClosed();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The service logs its running line before it binds: waits until port accepts a connection.
bool WaitForListening(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kestrune::testing
