#pragma once

// A small HTTP target for webhook calls on 127.0.0.1 (port 0): scripted statuses, content types,
// bodies and extra headers per path, answers held back until released (a target slower than any
// time limit), and every request recorded. Runs on the service's own HTTP server (keep-alive,
// a handler thread per request being answered); thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::testing {

struct TargetReply {
    int status = 200;
    std::string content_type = "application/json";  // empty sends no Content-Type
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. Location for redirects
    // Holds the request unanswered until Release() or the end of the target, then closes the
    // connection without an answer.
    bool hold = false;
    // With hold: answers normally once released (a slow target) instead of closing.
    bool answer_on_release = false;
    // Closes the connection right after reading the request, without an answer.
    bool drop = false;
};

// Shorthands for the common replies.
TargetReply Answer(int status, std::string content_type, std::string body);
TargetReply Redirect(int status, std::string location);
TargetReply Held();
TargetReply Dropped();
// A JSON answer of about size bytes: {"data":"xxx…"}.
TargetReply LargeAnswer(std::size_t size);
// A small gzip body ("Content-Encoding: gzip") that inflates to inflated bytes of JSON
// whitespace; compressed once, here.
TargetReply GzipBomb(std::size_t inflated);

struct TargetRequest {
    std::string method;
    std::string target;                                        // path and query as sent
    std::string path;                                          // still percent-encoded
    std::string query;                                         // raw, without "?"
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    std::chrono::steady_clock::time_point at;  // when its head was read

    // The first value of the header (name in any case), or nullptr.
    const std::string* Header(std::string_view name) const;
    std::size_t HeaderCount(std::string_view name) const;
};

class WebhookTarget {
public:
    // Listens on address (a loopback address) and any free port.
    explicit WebhookTarget(const std::string& address = "127.0.0.1");
    ~WebhookTarget();
    WebhookTarget(const WebhookTarget&) = delete;
    WebhookTarget& operator=(const WebhookTarget&) = delete;

    uint16_t Port() const { return port_; }
    // "http://<address>:<port>" followed by path_and_query.
    std::string URL(std::string_view path_and_query = "/") const;

    // The reply for requests whose path equals path; the empty path sets the default
    // (200, JSON "{}").
    void SetReply(const std::string& path, TargetReply reply);
    std::vector<TargetRequest> Requests() const;
    std::size_t RequestCount() const;
    void Release();  // lets held requests go
    // Holds requests again until the next Release and starts counting the peak anew.
    void Rearm();
    // Requests read and not yet answered (or dropped), and the most there ever were at once.
    std::size_t InFlight() const;
    std::size_t MaxInFlight() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
    std::string address_;
};

}  // namespace kestrune::testing
