#pragma once

// A fake of the platform's REST services over real HTTP on 127.0.0.1 (port 0). It records every
// request and answers with scripted replies, chosen by the request path. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::testing {

struct FakeReply {
    int status = 200;
    std::string content_type = "application/json";  // empty sends no Content-Type
    std::string body = "{}";
    // Holds the request unanswered until Release() or Stop(), then closes the connection: a
    // peer that is too slow for any time limit.
    bool hold = false;
};

struct RecordedRequest {
    std::string method;
    std::string target;     // as sent: origin form, or absolute form through a proxy
    std::string authority;  // host:port of an absolute-form target, else empty
    std::string path;       // still percent-encoded
    std::string query;      // raw, without "?"
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    // The header's value, or empty; name in any case.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

class FakePlatform {
public:
    FakePlatform();
    ~FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    uint16_t Port() const { return port_; }
    std::string Host() const;  // "127.0.0.1:<port>"

    // The reply for requests whose path (percent-encoded, with leading "/") equals path;
    // the empty path sets the default (200, JSON "{}").
    void SetReply(const std::string& path, FakeReply reply);
    std::vector<RecordedRequest> Requests() const;
    void Clear();
    void Release();  // lets held requests go
    void Stop();

private:
    struct Impl;  // the server and the scripted state
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

}  // namespace kestrune::testing
