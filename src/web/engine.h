#pragma once

// The web engine: one router with exact POST and GET routes, a global middleware chain that runs
// for matched and unmatched requests alike, and the per-request Context that middleware and
// handlers share. An Engine is built once at start and immutable afterwards; ServeHTTP may be
// called from many threads at once. A Context belongs to one request and is used by one thread
// only.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "util/json.h"
#include "util/result.h"

namespace kestrune::web {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
public:
    // The first value of the field, empty when absent.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    void Add(std::string name, std::string value);
    // Replaces every earlier value of the field.
    void Set(std::string name, std::string value);
    void Del(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// One request as the server read it.
struct Request {
    std::string method;
    std::string target;  // the request target as sent, query included
    int version = 11;    // 10 or 11
    Headers headers;
    // The body as read; the server keeps at most BodyKeepLimit()+1 bytes and drops the rest.
    std::string body;
    int64_t content_length = 0;  // -1 when not known in advance (chunked)
    std::string remote_addr;     // peer "ip:port"
};

struct Deferred;

// The answer being built. size is -1 until a body has been written.
struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    int64_t size = -1;
    // Closes the connection without sending anything (a peer that vanishes mid-call, for tests
    // of clients); everything above is then ignored.
    bool close_without_answer = false;
    // Set when the handler answers later (Context::Defer): the server hands the writing of the
    // answer over with AnswerLater instead of writing it when the handler returns.
    std::shared_ptr<Deferred> later;
};

// Runs fn once res is answered: now, or when a deferred answer is given (on that thread).
void OnAnswered(Response& res, std::function<void(Response&)> fn);
// Runs write once the deferred answer is given, at once if it already was. The server calls it
// after its handler returned; until then the answer is not written, whatever thread gives it.
// post, when given, runs a task on the connection's thread (Responder::AnswerOnServer).
void AnswerLater(std::shared_ptr<Deferred> later,
                 std::function<void()> write,
                 std::function<void(std::function<void()>)> post = nullptr);

class Context;
// Handlers and middleware share one type; middleware call Context::Next to run the rest.
using HandlerFunc = std::function<void(Context&)>;

// Gives a deferred answer from any thread, so that no handler thread waits for it (a webhook
// call on the event loop). Copies share one answer; the first Answer counts, and when the last
// copy goes without one the request is answered 500, so none waits for ever. Thread-safe.
class Responder {
public:
    struct Guard;

    Responder() = default;
    explicit Responder(std::shared_ptr<Guard> guard) : guard_(std::move(guard)) {}
    // fill writes the answer through the request's context (Data, JSONText, …); then the
    // middleware steps left (Context::Finally) run and the server writes it.
    void Answer(std::function<void(Context&)> fill) const;
    // As Answer, but fill runs on the server's thread for the request's connection (where the
    // server gives one): for an answer that costs less to build than a hand-off between threads.
    void AnswerOnServer(std::function<void(Context&)> fill) const;
    explicit operator bool() const { return guard_ != nullptr; }

private:
    std::shared_ptr<Guard> guard_;
};

// The error of a body read past the configured limit.
inline constexpr std::string_view kErrBodyTooLarge = "http: request body too large";

class Context : public std::enable_shared_from_this<Context> {
public:
    Context(Request& req, Response& res, std::vector<const HandlerFunc*> chain);

    // Request -------------------------------------------------------------------------------
    const std::string& Method() const { return req_.method; }
    // The URL path, percent-decoded.
    const std::string& Path() const { return path_; }
    // The raw query without '?'.
    const std::string& RawQuery() const { return query_; }
    // The request URL as sent (path and query).
    const std::string& URL() const { return req_.target; }
    // "HTTP/1.1" or "HTTP/1.0".
    std::string Proto() const;
    const Headers& RequestHeaders() const { return req_.headers; }
    std::string GetHeader(std::string_view name) const { return req_.headers.Get(name); }
    int64_t ContentLength() const { return req_.content_length; }
    // X-Forwarded-For (first valid address), then X-Real-IP, then the peer's address.
    std::string ClientIP() const;
    const std::string& RemoteAddr() const { return req_.remote_addr; }

    // Reads the rest of the body. A body longer than the read limit gives the first limit
    // bytes and then the error "http: request body too large".
    Result<std::string> ReadBody();
    // As ReadBody without a copy: the text stays valid while the context lives and its body is
    // not replaced.
    Result<std::string_view> ReadBodyView();
    // Replaces the body: later reads deliver `body`, at most `limit` bytes of it.
    void SetBody(std::string body, int64_t limit);
    // Moves the unread rest of the body out, so that it is not held twice.
    std::string TakeBody();
    // Later reads deliver the text stored under key (none when the key holds no std::string),
    // at most `limit` bytes of it; one copy serves the store and the body.
    void SetBodyFromValue(std::string key, int64_t limit);

    // The context that log entries for this request are made from (trace id and the like).
    const logger::Context& LogContext() const { return log_ctx_; }
    void SetLogContext(logger::Context ctx) { log_ctx_ = std::move(ctx); }

    // Value store ---------------------------------------------------------------------------
    void Set(std::string key, std::any value);
    const std::any* Get(std::string_view key) const;
    // The value under key when it holds a T, else nullptr.
    template <class T>
    const T* GetAs(std::string_view key) const {
        const std::any* value = Get(key);
        return value != nullptr ? std::any_cast<T>(value) : nullptr;
    }

    // Answer --------------------------------------------------------------------------------
    void Status(int status) { res_.status = status; }
    int ResponseStatus() const { return res_.status; }
    // -1 while no body has been written.
    int64_t ResponseSize() const { return res_.size; }
    bool Written() const { return res_.size >= 0; }
    Headers& ResponseHeaders() { return res_.headers; }
    void Header(std::string name, std::string value) {
        res_.headers.Set(std::move(name), std::move(value));
    }
    // Writes status, Content-Type and body (replacing a body written before).
    void Data(int status, std::string_view content_type, std::string body);
    // text/plain; charset=utf-8
    void String(int status, std::string text);
    // application/json; charset=utf-8 with already encoded JSON text.
    void JSONText(int status, std::string json);
    // Encodes value with the shared codec; an unencodable value throws std::runtime_error
    // (the recovery middleware answers 500 for it).
    template <class T>
    void JSON(int status, const T& value) {
        auto encoded = util::json::Marshal(value);
        if (!encoded) {
            throwEncodeError(encoded.error());
        }
        JSONText(status, std::move(*encoded));
    }

    // Chain ---------------------------------------------------------------------------------
    // Runs the rest of the chain; returns when it has finished.
    void Next();
    // The request is answered later through the returned responder; the handler returns at
    // once. Only for contexts the engine made (ServeHTTP). Later calls return the same answer.
    Responder Defer();
    bool IsDeferred() const { return deferred_ != nullptr; }
    // Runs step once the answer is written into the context: now, or after a deferred answer's
    // fill. Middleware put their after-steps here.
    void Finally(HandlerFunc step);
    // No handler after the current one runs; middleware already running finish their after-steps.
    void Abort();
    void AbortWithStatus(int status);
    bool IsAborted() const;

private:
    [[noreturn]] static void throwEncodeError(const Error& err);

    Request& req_;
    Response& res_;
    std::vector<const HandlerFunc*> chain_;
    size_t index_ = 0;  // next handler to run
    bool aborted_ = false;
    std::string path_;
    std::string query_;
    size_t body_pos_ = 0;
    std::string body_key_;     // when set, the body is the value stored under it
    int64_t body_limit_ = -1;  // -1: no read limit
    std::map<std::string, std::any, std::less<>> values_;
    logger::Context log_ctx_;
    Deferred* deferred_ = nullptr;  // owns this context once set
    std::weak_ptr<Responder::Guard> guard_;
};

// "debug", "release" or "test".
inline constexpr std::string_view kDebugMode = "debug";
inline constexpr std::string_view kReleaseMode = "release";
inline constexpr std::string_view kTestMode = "test";

class Engine {
public:
    Engine();

    // Checks and sets the mode; an empty mode means "debug". In debug mode the engine logs its
    // routes at debug level.
    Result<void> SetMode(std::string_view mode);
    const std::string& Mode() const { return mode_; }

    // Global middleware, run in the order added, for every request.
    void Use(HandlerFunc middleware);
    void POST(std::string path, HandlerFunc handler);
    // A GET route matches its path exactly (no trailing-slash redirect).
    void GET(std::string path, HandlerFunc handler);
    // A route whose handler never waits: it answers at once or defers its answer.
    void POSTNonBlocking(std::string path, HandlerFunc handler);
    void NoRoute(HandlerFunc handler) { no_route_ = std::move(handler); }
    void NoMethod(HandlerFunc handler) { no_method_ = std::move(handler); }

    // Bytes of request body the server keeps (and reads past before dropping the rest).
    void SetBodyKeepLimit(int64_t limit) { body_keep_limit_ = limit; }
    int64_t BodyKeepLimit() const { return body_keep_limit_; }

    // Handles one request: a POST to a route plus a trailing slash is redirected (307) before
    // any middleware; everything else runs the global chain and then the route's handler or the
    // not-found handler.
    void ServeHTTP(Request& req, Response& res) const;

    // The route pattern the request goes to; empty for none (not found, other method, redirect).
    std::string RouteOf(Request& req) const;
    // True for a small, plain request to a route whose handler never waits: it can be served
    // on an I/O thread without holding other connections up.
    bool ServesInline(const Request& req) const;
    // Every route pattern, for bounded metric labels.
    std::vector<std::string> Routes() const;

private:
    std::string mode_;
    std::vector<HandlerFunc> middleware_;
    std::map<std::string, HandlerFunc, std::less<>> post_routes_;
    std::map<std::string, HandlerFunc, std::less<>> get_routes_;
    std::set<std::string, std::less<>> non_blocking_;  // of post_routes_
    HandlerFunc no_route_;
    HandlerFunc no_method_;
    int64_t body_keep_limit_;
};

}  // namespace kestrune::web
