#include "web/engine.h"

#include "errors/stack.h"

#include "net/url.h"
#include "util/text.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

namespace kestrune::web {

namespace {

constexpr std::string_view kMsgBadMode =
    "web engine mode unknown: {} (available modes: debug release test)";
constexpr int64_t kDefaultBodyKeepLimit = int64_t{64} << 20;

bool validIP(std::string_view s) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(s), ec);
    return !ec;
}

// The host part of "ip:port" or "[v6]:port".
std::string hostOf(std::string_view addr) {
    if (!addr.empty() && addr.front() == '[') {
        auto end = addr.find(']');
        return std::string(
            addr.substr(1, end == std::string_view::npos ? addr.size() - 1 : end - 1));
    }
    auto colon = addr.rfind(':');
    return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

}  // namespace

// Headers -------------------------------------------------------------------------------------

std::string Headers::Get(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
        if (util::EqualFold(key, name)) {
            return value;
        }
    }
    return {};
}

bool Headers::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const auto& field) { return util::EqualFold(field.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : fields_) {
        if (util::EqualFold(key, name)) {
            out.push_back(value);
        }
    }
    return out;
}

void Headers::Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
    Del(name);
    Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
    fields_.erase(
        std::remove_if(fields_.begin(), fields_.end(),
                       [&](const auto& field) { return util::EqualFold(field.first, name); }),
        fields_.end());
}

// Context -------------------------------------------------------------------------------------

Context::Context(Request& req, Response& res, std::vector<const HandlerFunc*> chain)
    : req_(req), res_(res), chain_(std::move(chain)) {
    std::string_view target = req_.target;
    auto q = target.find('?');
    if (q != std::string_view::npos) {
        query_ = std::string(target.substr(q + 1));
        target = target.substr(0, q);
    }
    // A malformed escape leaves the path as sent.
    auto path = net::url::PathUnescape(target);
    path_ = path ? std::move(*path) : std::string(target);
}

std::string Context::Proto() const {
    return req_.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

std::string Context::ClientIP() const {
    std::string forwarded = req_.headers.Get("X-Forwarded-For");
    if (!forwarded.empty()) {
        std::string_view first = forwarded;
        first = util::Trim(first.substr(0, first.find(',')), " \t");
        if (!first.empty() && validIP(first)) {
            return std::string(first);
        }
    }
    std::string real = std::string(util::Trim(req_.headers.Get("X-Real-IP"), " \t"));
    if (!real.empty() && validIP(real)) {
        return real;
    }
    return hostOf(req_.remote_addr);
}

Result<std::string> Context::ReadBody() {
    auto rest = ReadBodyView();
    if (!rest) {
        return Fail(rest.error());
    }
    return std::string(*rest);
}

Result<std::string_view> Context::ReadBodyView() {
    std::string_view source = req_.body;
    if (!body_key_.empty()) {
        const auto* stored = GetAs<std::string>(body_key_);
        source = stored != nullptr ? std::string_view(*stored) : std::string_view();
    }
    std::string_view rest = source.substr(std::min(body_pos_, source.size()));
    if (body_limit_ >= 0) {
        size_t allowed =
            static_cast<size_t>(body_limit_) - std::min<size_t>(body_pos_, body_limit_);
        if (rest.size() > allowed) {
            body_pos_ += allowed;
            return Fail(std::string(kErrBodyTooLarge));
        }
    }
    body_pos_ += rest.size();
    return rest;
}

void Context::SetBody(std::string body, int64_t limit) {
    req_.body = std::move(body);
    body_key_.clear();
    body_pos_ = 0;
    body_limit_ = limit;
}

std::string Context::TakeBody() {
    std::string body;
    if (body_key_.empty()) {
        body = std::move(req_.body);
        req_.body = std::string();
        body.erase(0, std::min(body_pos_, body.size()));
    }
    body_pos_ = 0;
    return body;
}

void Context::SetBodyFromValue(std::string key, int64_t limit) {
    std::string().swap(req_.body);
    body_key_ = std::move(key);
    body_pos_ = 0;
    body_limit_ = limit;
}

void Context::Set(std::string key, std::any value) {
    values_.insert_or_assign(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

void Context::Data(int status, std::string_view content_type, std::string body) {
    res_.status = status;
    res_.headers.Set("Content-Type", std::string(content_type));
    res_.size = static_cast<int64_t>(body.size());
    res_.body = std::move(body);
}

void Context::String(int status, std::string text) {
    Data(status, "text/plain; charset=utf-8", std::move(text));
}

void Context::JSONText(int status, std::string json) {
    Data(status, "application/json; charset=utf-8", std::move(json));
}

void Context::throwEncodeError(const Error& err) {
    throw errors::RaisedFailure(err.Text(), 1);  // from the caller of JSON
}

void Context::Next() {
    while (!aborted_ && index_ < chain_.size()) {
        const HandlerFunc* handler = chain_[index_++];
        (*handler)(*this);
    }
}

// A deferred answer: given once (Answer), written once the server is ready for it (AnswerLater).
// Holds the request's context until then; whichever of the two comes last finishes the request
// on its own thread.
struct Deferred {
    Deferred(std::shared_ptr<Context> c, Response& r) : ctx(std::move(c)), res(&r) {}

    std::shared_ptr<Context> ctx;
    Response* res;     // lives in the server until the answer is written
    std::mutex mutex;  // guards everything below
    std::function<void(Context&)> fill;
    bool answered = false;
    bool finished = false;
    std::vector<HandlerFunc> steps;                     // Context::Finally, in order
    std::vector<std::function<void(Response&)>> hooks;  // OnAnswered
    std::function<void()> write;                        // AnswerLater
    // AnswerLater: runs a task on the thread of the request's connection.
    std::function<void(std::function<void()>)> post;
    bool on_server = false;  // fill asked to run there (Responder::AnswerOnServer)

    // With mutex held: whether this call makes both halves meet.
    bool ready() { return answered && write && !finished && (finished = true); }

    void finish() {
        try {
            fill(*ctx);
        } catch (...) {
            *res = Response{};
            res->status = 500;
        }
        fill = nullptr;
        for (auto& step : steps) {
            try {
                step(*ctx);
            } catch (...) {  // an after-step (the request log) never holds the answer back
            }
        }
        for (auto& hook : hooks) {
            try {
                hook(*res);
            } catch (...) {
            }
        }
        steps.clear();
        hooks.clear();
        post = nullptr;
        auto done = std::move(write);
        try {
            done();
        } catch (...) {  // the server could not take the answer: its connection is gone
        }
    }
};

// Finishes a deferred answer whose two halves met, on the thread its fill asked for. Called
// without the mutex; both halves are set and no longer change.
void finishDeferred(const std::shared_ptr<Deferred>& later) {
    if (later->on_server && later->post) {
        // Taken out first: the task may run, and finish, before the call that posts it returns.
        auto post = std::move(later->post);
        try {
            post([later] { later->finish(); });
            return;
        } catch (...) {  // the connection cannot take a task: finish here
        }
    }
    later->finish();
}

struct Responder::Guard {
    std::shared_ptr<Deferred> deferred;

    void answer(std::function<void(Context&)> fill, bool on_server = false) {
        {
            std::scoped_lock lock(deferred->mutex);
            if (deferred->answered) {
                return;
            }
            deferred->answered = true;
            deferred->fill = std::move(fill);
            deferred->on_server = on_server;
            if (!deferred->ready()) {
                return;
            }
        }
        finishDeferred(deferred);
    }

    ~Guard() {
        // Nobody answered: the request must still end.
        answer([](Context& c) {
            c.Status(500);
            c.ResponseHeaders().Del("Content-Type");
        });
    }
};

void Responder::Answer(std::function<void(Context&)> fill) const {
    if (guard_) {
        guard_->answer(std::move(fill));
    }
}

void Responder::AnswerOnServer(std::function<void(Context&)> fill) const {
    if (guard_) {
        guard_->answer(std::move(fill), true);
    }
}

Responder Context::Defer() {
    if (auto guard = guard_.lock()) {
        return Responder(std::move(guard));
    }
    auto deferred = std::make_shared<web::Deferred>(shared_from_this(), res_);
    deferred_ = deferred.get();
    auto guard = std::make_shared<Responder::Guard>();
    guard->deferred = deferred;
    guard_ = guard;
    res_.later = std::move(deferred);
    return Responder(std::move(guard));
}

void Context::Finally(HandlerFunc step) {
    if (deferred_ != nullptr) {
        std::scoped_lock lock(deferred_->mutex);
        if (!deferred_->finished) {
            deferred_->steps.push_back(std::move(step));
            return;
        }
    }
    step(*this);
}

void OnAnswered(Response& res, std::function<void(Response&)> fn) {
    if (res.later) {
        std::scoped_lock lock(res.later->mutex);
        if (!res.later->finished) {
            res.later->hooks.push_back(std::move(fn));
            return;
        }
    }
    fn(res);
}

void AnswerLater(std::shared_ptr<Deferred> later,
                 std::function<void()> write,
                 std::function<void(std::function<void()>)> post) {
    {
        std::scoped_lock lock(later->mutex);
        later->write = std::move(write);
        later->post = std::move(post);
        if (!later->ready()) {
            return;
        }
    }
    finishDeferred(later);
}

void Context::Abort() {
    aborted_ = true;
}

void Context::AbortWithStatus(int status) {
    res_.status = status;
    aborted_ = true;
}

bool Context::IsAborted() const {
    return aborted_;
}

// Engine --------------------------------------------------------------------------------------

Engine::Engine() : mode_(kDebugMode), body_keep_limit_(kDefaultBodyKeepLimit) {}

Result<void> Engine::SetMode(std::string_view mode) {
    if (mode.empty()) {
        mode = kDebugMode;
    }
    if (mode != kDebugMode && mode != kReleaseMode && mode != kTestMode) {
        return Fail(fmt::format(kMsgBadMode, mode));
    }
    mode_ = std::string(mode);
    return {};
}

void Engine::Use(HandlerFunc middleware) {
    middleware_.push_back(std::move(middleware));
}

void Engine::POST(std::string path, HandlerFunc handler) {
    if (mode_ == kDebugMode) {
        logger::Debugf("[WEB-debug] POST   {}", path);
    }
    post_routes_.insert_or_assign(std::move(path), std::move(handler));
}

void Engine::GET(std::string path, HandlerFunc handler) {
    if (mode_ == kDebugMode) {
        logger::Debugf("[WEB-debug] GET    {}", path);
    }
    get_routes_.insert_or_assign(std::move(path), std::move(handler));
}

void Engine::POSTNonBlocking(std::string path, HandlerFunc handler) {
    non_blocking_.insert(path);
    POST(std::move(path), std::move(handler));
}

void Engine::ServeHTTP(Request& req, Response& res) const {
    std::vector<const HandlerFunc*> chain;
    chain.reserve(middleware_.size() + 1);
    for (const auto& m : middleware_) {
        chain.push_back(&m);
    }
    Context probe(req, res, {});
    const std::string& path = probe.Path();
    const HandlerFunc* route = nullptr;
    if (req.method == "POST") {
        auto it = post_routes_.find(path);
        if (it != post_routes_.end()) {
            route = &it->second;
        } else if (path.size() > 1 && path.back() == '/') {
            auto fixed = post_routes_.find(std::string_view(path).substr(0, path.size() - 1));
            if (fixed != post_routes_.end()) {
                std::string location = fixed->first;
                if (!probe.RawQuery().empty()) {
                    location += "?" + probe.RawQuery();
                }
                res.status = 307;
                res.headers.Set("Location", std::move(location));
                return;
            }
        }
    } else if (req.method == "GET") {
        auto it = get_routes_.find(path);
        if (it != get_routes_.end()) {
            route = &it->second;
        }
    }
    if (route != nullptr) {
        chain.push_back(route);
    } else if (no_route_) {
        chain.push_back(&no_route_);
    }
    // Shared, so that a handler may answer later (Defer) and the context outlive this call.
    auto ctx = std::make_shared<Context>(req, res, std::move(chain));
    ctx->Next();
    if (route == nullptr && !no_route_ && !ctx->Written() && res.status == 200) {
        res.status = 404;
        res.headers.Set("Content-Type", "text/plain");
        res.body = "404 page not found";
        res.size = static_cast<int64_t>(res.body.size());
    }
}

std::string Engine::RouteOf(Request& req) const {
    const auto* routes = req.method == "POST"  ? &post_routes_
                         : req.method == "GET" ? &get_routes_
                                               : nullptr;
    if (routes == nullptr) {
        return {};
    }
    Response scratch;
    Context probe(req, scratch, {});
    return routes->find(probe.Path()) != routes->end() ? probe.Path() : std::string();
}

bool Engine::ServesInline(const Request& req) const {
    // Decoding a large or compressed body is work an I/O thread must not do.
    constexpr size_t kInlineBody = 64 * 1024;
    if (req.method != "POST" || req.body.size() > kInlineBody ||
        req.headers.Has("Content-Encoding")) {
        return false;
    }
    const std::string_view target = req.target;
    return non_blocking_.find(target.substr(0, target.find('?'))) != non_blocking_.end();
}

std::vector<std::string> Engine::Routes() const {
    std::vector<std::string> routes;
    for (const auto& [path, handler] : post_routes_) {
        routes.push_back(path);
    }
    for (const auto& [path, handler] : get_routes_) {
        if (!post_routes_.contains(path)) {
            routes.push_back(path);
        }
    }
    return routes;
}

}  // namespace kestrune::web
