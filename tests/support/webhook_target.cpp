/*
 * Answers webhook calls with scripted replies and records what arrived. The builder functions fill
 * a TargetReply, SetReply files it under a path, and for each request the server's handler copies
 * the matching reply, records the request, then answers, waits or closes. Handler threads and test
 * threads meet in Impl, whose mutex guards the replies, the records and the counters. A held
 * request sleeps on the condition variable until Release or the destructor wakes it.
 */
#include "support/webhook_target.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "support/gzip.h"
#include "support/peer_server.h"

namespace kestrune::testing {
namespace {

// Compares header names without regard to case. The bytes go through unsigned char because
// std::tolower is undefined for negative values other than EOF.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) {
            return false;
        }
    }
    return true;
}

}  // namespace

TargetReply Answer(int status, std::string content_type, std::string body) {
    TargetReply reply;
    reply.status = status;
    reply.content_type = std::move(content_type);
    reply.body = std::move(body);
    return reply;
}

TargetReply Redirect(int status, std::string location) {
    TargetReply reply = Answer(status, "", "");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

TargetReply LargeAnswer(std::size_t size) {
    std::string body = R"({"data":")";
    // The frame around the filler takes 11 bytes, so LargeAnswer(100) has a body of 111 bytes.
    body.append(size, 'x');
    body += R"("})";
    return Answer(200, "application/json", std::move(body));
}

TargetReply GzipBomb(std::size_t inflated) {
    TargetReply reply = Answer(200, "application/json", Gzip(std::string(inflated, ' ')));
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
}

TargetReply Held() {
    TargetReply reply;
    reply.hold = true;
    return reply;
}

TargetReply Dropped() {
    TargetReply reply;
    reply.drop = true;
    return reply;
}

const std::string* TargetRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFold(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

std::size_t TargetRequest::HeaderCount(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [key, value] : headers) {
        n += equalFold(key, name) ? 1 : 0;
    }
    return n;
}

struct WebhookTarget::Impl {
    mutable std::mutex mutex;  // guards everything below
    std::condition_variable released_cv;
    bool released = false;
    uint64_t releases = 0;  // Release calls so far: a held request waits for the next one
    bool stopping = false;
    std::map<std::string, TargetReply> replies;
    std::vector<TargetRequest> requests;
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;

    std::unique_ptr<web::BackgroundServer> server;

    // Looks for the exact path, then the entry under the empty path, then falls back to a default
    // TargetReply. The caller must hold the mutex; the result is a copy, so a later SetReply can't
    // change a reply already picked.
    TargetReply replyFor(const std::string& path) const {
        auto it = replies.find(path);
        if (it != replies.end()) {
            return it->second;
        }
        it = replies.find("");
        return it != replies.end() ? it->second : TargetReply{};
    }

    void serve(web::Request& req, web::Response& res) {
        TargetRequest rec;
        rec.at = std::chrono::steady_clock::now();
        rec.method = req.method;
        rec.target = req.target;
        auto q = rec.target.find('?');
        // Without a '?' q is npos and substr takes the whole target; "/a?b=1" splits into "/a" and
        // "b=1".
        rec.path = rec.target.substr(0, q);
        rec.query = q == std::string::npos ? std::string() : rec.target.substr(q + 1);
        rec.headers = req.headers.All();
        rec.body = std::move(req.body);
        std::unique_lock lock(mutex);
        TargetReply reply = replyFor(rec.path);
        // Recorded before any wait, so a test can see a held request while it is still unanswered.
        requests.push_back(std::move(rec));
        max_in_flight = std::max(max_in_flight, ++in_flight);
        if (reply.hold && !released) {
            // Waiting on the counter, not on released, matters when Rearm follows Release at once:
            // released is false again before the waiter runs, but the count has still moved from,
            // say, 0 to 1.
            const uint64_t seen = releases;
            released_cv.wait(lock, [&] { return releases != seen || stopping; });
        }
        --in_flight;
        if (reply.hold) {
            // For a held reply this overrides the scripted drop flag. Once stopping is set, even
            // answer_on_release closes the connection.
            reply.drop = !reply.answer_on_release || stopping;
        }
        lock.unlock();
        if (reply.drop) {
            res.close_without_answer = true;
            return;
        }
        SetAnswer(res, reply.status, reply.content_type, std::move(reply.body));
        for (auto& [name, value] : reply.headers) {
            res.headers.Add(std::move(name), std::move(value));
        }
    }
};

WebhookTarget::WebhookTarget(const std::string& address)
    : impl_(std::make_unique<Impl>()), address_(address) {
    // The handler keeps a bare pointer to Impl, which stays valid because Impl owns the server and
    // the destructor stops it first.
    impl_->server = StartPeerServer(
        address,
        [impl = impl_.get()](web::Request& req, web::Response& res) { impl->serve(req, res); });
    port_ = impl_->server->Port();
}

WebhookTarget::~WebhookTarget() {
    {
        // Set under the mutex so that a waiter can't check its condition and then miss the
        // notification. The lock ends before Stop, as woken handlers need the mutex to finish.
        std::scoped_lock lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->released_cv.notify_all();
    // Held requests end now (their connections close without an answer); nothing else waits.
    impl_->server->Stop();
}

std::string WebhookTarget::URL(std::string_view path_and_query) const {
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" becomes
    // "[::1]".
    std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
    return "http://" + host + ":" + std::to_string(port_) + std::string(path_and_query);
}

void WebhookTarget::SetReply(const std::string& path, TargetReply reply) {
    std::scoped_lock lock(impl_->mutex);
    impl_->replies[path] = std::move(reply);
}

std::vector<TargetRequest> WebhookTarget::Requests() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->requests;
}

std::size_t WebhookTarget::RequestCount() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->requests.size();
}

std::size_t WebhookTarget::InFlight() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->in_flight;
}

std::size_t WebhookTarget::MaxInFlight() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->max_in_flight;
}

void WebhookTarget::Rearm() {
    std::scoped_lock lock(impl_->mutex);
    impl_->released = false;
    // Requests still in flight count towards the new peak, so it starts at their number, not at
    // zero.
    impl_->max_in_flight = impl_->in_flight;
}

// Raising the counter frees the requests waiting now; the released flag lets later held replies
// pass without waiting until Rearm clears it.
void WebhookTarget::Release() {
    {
        std::scoped_lock lock(impl_->mutex);
        impl_->released = true;
        ++impl_->releases;
    }
    impl_->released_cv.notify_all();
}

}  // namespace kestrune::testing
