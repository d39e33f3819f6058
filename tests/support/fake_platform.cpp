/*
 * Answers HTTP requests from a table of scripted replies and keeps a record of each one. The
 * server's handler runs Impl::serve, which splits the target, then picks the reply and stores the
 * request under the same mutex that the public methods take. A held request waits on the condition
 * variable until Release or Stop, and its connection is then closed without an answer.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "support/peer_server.h"

namespace kestrune::testing {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Splits an origin-form or absolute-form target into authority, path and query.
void splitTarget(RecordedRequest& rec) {
    std::string rest = rec.target;
    if (auto scheme = rest.find("://"); scheme != std::string::npos && rest.front() != '/') {
        rest = rest.substr(scheme + 3);
        auto slash = rest.find_first_of("/?");
        rec.authority = rest.substr(0, slash);
        rest = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    auto q = rest.find('?');
    rec.path = rest.substr(0, q);
    rec.query = q == std::string::npos ? "" : rest.substr(q + 1);
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    return headers.count(lower(name)) != 0;
}

struct FakePlatform::Impl {
    mutable std::mutex mutex;  // guards everything below
    std::condition_variable cv;
    std::map<std::string, FakeReply> replies;
    std::vector<RecordedRequest> requests;
    // Never reset: after one Release, later requests with a hold reply are closed without waiting.
    bool released = false;
    bool stopped = false;

    // Declared last and so destroyed first, while the state its handler uses still exists.
    std::unique_ptr<web::BackgroundServer> server;

    // The caller holds the mutex. The result is a copy, so it can be used after unlocking.
    FakeReply replyFor(const std::string& path) const {
        auto it = replies.find(path);
        if (it == replies.end()) {
            it = replies.find("");
        }
        return it == replies.end() ? FakeReply{} : it->second;
    }

    void serve(web::Request& req, web::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        splitTarget(rec);
        for (const auto& [name, value] : req.headers.All()) {
            // When a header name is repeated, the last value wins.
            rec.headers[lower(name)] = value;
        }
        rec.body = std::move(req.body);
        FakeReply reply;
        {
            std::unique_lock lock(mutex);
            reply = replyFor(rec.path);
            // Recorded before the wait, so Requests shows a held request while it is still
            // pending. Its reply is already chosen, and a later SetReply does not change it.
            requests.push_back(std::move(rec));
            if (reply.hold) {
                cv.wait(lock, [this] { return released || stopped; });
            }
        }
        if (reply.hold) {
            res.close_without_answer = true;
            return;
        }
        SetAnswer(res, reply.status, reply.content_type, std::move(reply.body));
    }
};

FakePlatform::FakePlatform() : impl_(std::make_unique<Impl>()) {
    impl_->server = StartPeerServer(
        "127.0.0.1",
        [impl = impl_.get()](web::Request& req, web::Response& res) { impl->serve(req, res); });
    port_ = impl_->server->Port();
}

FakePlatform::~FakePlatform() {
    Stop();
}

std::string FakePlatform::Host() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void FakePlatform::SetReply(const std::string& path, FakeReply reply) {
    std::scoped_lock lock(impl_->mutex);
    impl_->replies[path] = std::move(reply);
}

std::vector<RecordedRequest> FakePlatform::Requests() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->requests;
}

void FakePlatform::Clear() {
    std::scoped_lock lock(impl_->mutex);
    impl_->requests.clear();
}

void FakePlatform::Release() {
    std::scoped_lock lock(impl_->mutex);
    impl_->released = true;
    impl_->cv.notify_all();
}

void FakePlatform::Stop() {
    {
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped) {
            return;
        }
        // Set under the mutex so that a handler about to wait cannot miss the wake-up. The lock
        // ends before the server is stopped, because a held handler must take the mutex again to
        // leave its wait.
        impl_->stopped = true;
    }
    impl_->cv.notify_all();
    // Held requests end now; idle keep-alive connections are closed, and the port refuses
    // connections from here on.
    impl_->server->Stop();
}

}  // namespace kestrune::testing
