/*
 * Sends authenticated HTTP requests to the platform's services and decodes their JSON answers.
 * Most operations on a named service go through call, which builds the address, then plain, which
 * judges the status, then exchange, which authorizes, sends and decodes; a few use exchange or
 * send directly because they report status or body differently. Authorization needs a token for
 * the project named in the caller's headers, taken from a cache shared by all threads and refilled
 * from Redis. The caller's header map is changed along the way, so concurrent calls must not share
 * one. Body::Encode decides what a payload looks like on the wire.
 */
#include "api/client.h"

#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "errors/errors.h"
#include "metrics/service.h"
#include "util/plain_text.h"
#include "util/text.h"

namespace kestrune::api {

namespace {

constexpr std::string_view kMsgTokenQuery = "token查询错误: ";
constexpr std::string_view kMsgTokenParse = "token解析错误: ";
constexpr std::string_view kTokenHash = "authToken";
// Looked up in the same Redis hash as the project tokens and cached beside them, so a project of
// this name would share its entry.
constexpr std::string_view kBaseToken = "baseToken";
constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kDefaultProject = "default";
// The colon is part of the constant because address() appends it directly to the service name:
// "core" becomes "core:9000".
constexpr std::string_view kDefaultPort = ":9000";
// With ExpiresAt 1000 a cached token is used up to second 995; from 996 on FindToken reads Redis
// again, so a token does not run out while a request is on its way.
constexpr int64_t kTokenMargin = 5;  // seconds a cached token must still have to live
// The configured Timeout does not bind the data-source proxy; this only keeps a dead peer from
// holding a worker thread for ever.
constexpr std::chrono::minutes kProxyTimeout{10};

constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kPut = "PUT";
constexpr std::string_view kPatch = "PATCH";
constexpr std::string_view kDelete = "DELETE";

// application/json, text/json, */*+json and */json-*, parameters ignored.
bool isJsonType(const std::string* content_type) {
    // An answer without a Content-Type counts as not JSON, so decodeAnswer leaves its body
    // undecoded.
    if (content_type == nullptr) {
        return false;
    }
    std::string media;
    for (char c : *content_type) {
        if (c == ';') {
            break;
        }
        media.push_back(util::LowerASCII(c));
    }
    // Trimming comes after the cut at the semicolon: "Application/JSON ; charset=utf-8" leaves
    // "application/json " with a trailing space, which would otherwise fail the comparison below.
    media = std::string(util::TrimSpace(media));
    auto slash = media.find('/');
    if (slash == std::string::npos) {
        return false;
    }
    // Both views point into media, which must stay unchanged until the last comparison.
    std::string_view type(media.data(), slash);
    std::string_view sub(media.data() + slash + 1, media.size() - slash - 1);
    if (type != "application" && type != "text") {
        return false;
    }
    // The size test demands something before the suffix: "vnd.api+json" passes, a bare "+json"
    // does not.
    return sub == "json" || (sub.size() > 5 && sub.substr(sub.size() - 5) == "+json") ||
           sub.substr(0, 5) == "json-";
}

// Decides in send() whether a payload is encoded at all; for GET and DELETE a given Body is
// ignored.
bool hasBody(std::string_view method) {
    return method == kPost || method == kPut || method == kPatch;
}

net::http::Headers toHttpHeaders(const Headers& headers) {
    return net::http::Headers(headers.begin(), headers.end());
}

// The project id of the call; "default" is recorded in the caller's map when it names none.
std::string projectOf(Headers& headers) {
    // try_emplace keeps a project the caller has already set, even an empty one. The reference
    // points into the map, so the return makes a copy that later header changes cannot touch.
    auto [it, inserted] =
        headers.try_emplace(std::string(kProjectHeader), std::string(kDefaultProject));
    return it->second;
}

// Replaces an Authorization the caller may have set. A TokenType of "Bearer" and an AccessToken of
// "abc" give "Bearer abc".
void setAuthorization(Headers& headers, const AuthToken& token) {
    headers["Authorization"] = fmt::format("{} {}", token.TokenType, token.AccessToken);
}

// Decodes a 2xx (not 204) JSON answer into result; other answers leave it alone.
Result<void> decodeAnswer(const Response& resp, Dest result) {
    // All of these cases count as success with result untouched, so a caller that must tell "no
    // document" from "decoded" has to preset result. Judging the status as an error is left to the
    // callers.
    if (result == nullptr || resp.status < 200 || resp.status > 299 || resp.status == 204 ||
        !isJsonType(resp.Header("Content-Type"))) {
        return {};
    }
    return util::json::Unmarshal(resp.body, *result);
}

// The trimmed answer text becomes the whole error message: a 404 with body " not found\n" yields
// "not found". The status itself is not in it.
Error bodyError(const Response& resp) {
    return errors::New(std::string(util::TrimSpace(resp.body)));
}

// The generators from here on paste E into the method name, so E = Foo yields FindFooQuery. The
// result must match a virtual method of Client exactly, or override stops the build.
#define KESTRUNE_API_IMPL_QUERY(E, service, base)                                             \
    Result<void> Find##E##Query(Headers& headers, const Query& query, Dest result) override { \
        return call(kGet, service, base, headers, &query, std::nullopt, nullptr, result);     \
    }
// Takes its own path argument, since an entity's path for reading by id may differ from the base
// path used by the other generators.
#define KESTRUNE_API_IMPL_BYID(E, service, byid)                                                \
    Result<void> Find##E##ById(Headers& headers, const std::string& id, Dest result) override { \
        return call(kGet, service, join(byid, id), headers, nullptr, std::nullopt, nullptr,     \
                    result);                                                                    \
    }
#define KESTRUNE_API_IMPL_SAVE(E, service, base)                                          \
    Result<void> Save##E(Headers& headers, const Body& data, Dest result) override {      \
        return call(kPost, service, base, headers, nullptr, std::nullopt, &data, result); \
    }
#define KESTRUNE_API_IMPL_DEL(E, service, base)                                                \
    Result<void> Del##E##ById(Headers& headers, const std::string& id, Dest result) override { \
        return call(kDelete, service, join(base, id), headers, nullptr, std::nullopt, nullptr, \
                    result);                                                                   \
    }
#define KESTRUNE_API_IMPL_UPDATE(E, service, base)                                          \
    Result<void> Update##E##ById(Headers& headers, const std::string& id, const Body& data, \
                                 Dest result) override {                                    \
        return call(kPatch, service, join(base, id), headers, nullptr, std::nullopt, &data, \
                    result);                                                                \
    }
#define KESTRUNE_API_IMPL_REPLACE(E, service, base)                                                \
    Result<void> Replace##E##ById(Headers& headers, const std::string& id, const Body& data,       \
                                  Dest result) override {                                          \
        return call(kPut, service, join(base, id), headers, nullptr, std::nullopt, &data, result); \
    }
// Unlike KESTRUNE_API_IMPL_UPDATE, the generated method takes no id and sends the PATCH to the
// base path itself, although its name still ends in ById.
#define KESTRUNE_API_IMPL_UPDATE_BASE(E, service, base)                                      \
    Result<void> Update##E##ById(Headers& headers, const Body& data, Dest result) override { \
        return call(kPatch, service, base, headers, nullptr, std::nullopt, &data, result);   \
    }
#define KESTRUNE_API_IMPL_REPLACE_BASE(E, service, base)                                      \
    Result<void> Replace##E##ById(Headers& headers, const Body& data, Dest result) override { \
        return call(kPut, service, base, headers, nullptr, std::nullopt, &data, result);      \
    }
// KESTRUNE_API_IMPL is handed on as the common prefix of the generators above, and shape goes
// along with it; renaming a generator therefore means keeping that prefix and its suffix in step
// with KESTRUNE_API_EXPAND_ROW.
#define KESTRUNE_API_IMPL_ROW(E, service, base, byid, shape) \
    KESTRUNE_API_EXPAND_ROW(KESTRUNE_API_IMPL, E, service, base, byid, shape)

// One instance can serve several threads: after construction only tokens_ changes, and only under
// mutex_. Requests themselves run without the lock.
class client final : public Client {
public:
    client(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now)
        : cli_(std::move(cli)), cfg_(std::move(cfg)), now_(std::move(now)) {
        if (cfg_.Schema.empty()) {
            cfg_.Schema = "http";
        }
        // Zero means "not configured" and becomes 60 seconds, so a configuration cannot ask for a
        // zero timeout.
        if (cfg_.Timeout == 0) {
            cfg_.Timeout = 60;
        }
        headers_ = {{"Content-Type", "application/json"}, {"Request-Type", "service"}};
    }

    // Returns the cached token while it has at least kTokenMargin seconds left, otherwise reads
    // the project's field of the Redis hash, parses it as JSON and caches it. The token is shared
    // and const, so a caller may go on using it after another thread has replaced the cache entry.
    Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) override {
        // Since the lock also covers the Redis read, threads missing the same project wait for the
        // first one and then find its entry. The price is that lookups for other projects wait as
        // well.
        std::scoped_lock lock(mutex_);
        if (auto it = tokens_.find(project);
            it != tokens_.end() && now_() + kTokenMargin <= it->second->ExpiresAt) {
            return it->second;
        }
        auto raw = cli_->HGet(std::string(kTokenHash), project);
        if (!raw) {
            // A missing token is passed on unwrapped so that FindProjectQuery can still recognise
            // it with IsNil; other Redis failures get the message prefix.
            if (redisdb::IsNil(raw.error())) {
                return Fail(raw.error());
            }
            return Wrap(kMsgTokenQuery, "", raw.error());
        }
        AuthToken token;
        // A token that does not parse returns here before the cache is touched, so the next call
        // reads Redis again.
        if (auto ok = util::json::Unmarshal(*raw, token); !ok) {
            return Wrap(kMsgTokenParse, "", ok.error());
        }
        auto shared = std::make_shared<const AuthToken>(std::move(token));
        tokens_[project] = shared;
        return shared;
    }

    // The five verbs from here to Patch take a complete URL and go through plain(), so a status
    // outside 200 to 204 comes back as an error.
    Result<void> Get(const net::url::URL& url, Headers& headers, Dest result) override {
        return plain(kGet, url, headers, nullptr, result);
    }
    Result<void> Delete(const net::url::URL& url, Headers& headers, Dest result) override {
        return plain(kDelete, url, headers, nullptr, result);
    }
    Result<void> Post(const net::url::URL& url,
                      Headers& headers,
                      const Body& data,
                      Dest result) override {
        return plain(kPost, url, headers, &data, result);
    }
    Result<void> Put(const net::url::URL& url,
                     Headers& headers,
                     const Body& data,
                     Dest result) override {
        return plain(kPut, url, headers, &data, result);
    }
    Result<void> Patch(const net::url::URL& url,
                       Headers& headers,
                       const Body& data,
                       Dest result) override {
        return plain(kPatch, url, headers, &data, result);
    }

    // The Resp variants hand over the response without judging its status: a 404 arrives as Resp
    // with status 404 and no Err. Err stands for a failure to authorize, encode, send or decode.
    RawResult GetResp(const net::url::URL& url, Headers& headers, Dest result) override {
        return exchange(kGet, url, headers, nullptr, result);
    }
    RawResult DeleteResp(const net::url::URL& url, Headers& headers, Dest result) override {
        return exchange(kDelete, url, headers, nullptr, result);
    }
    RawResult PostResp(const net::url::URL& url,
                       Headers& headers,
                       const Body& data,
                       Dest result) override {
        return exchange(kPost, url, headers, &data, result);
    }
    RawResult PutResp(const net::url::URL& url,
                      Headers& headers,
                      const Body& data,
                      Dest result) override {
        return exchange(kPut, url, headers, &data, result);
    }
    RawResult PatchResp(const net::url::URL& url,
                        Headers& headers,
                        const Body& data,
                        Dest result) override {
        return exchange(kPatch, url, headers, &data, result);
    }

    // Expands the entity table into the Find, Save, Del, Update and Replace overrides by way of
    // the row macro; an entity is added in the table, not here.
    KESTRUNE_API_ENTITIES(KESTRUNE_API_IMPL_ROW)

    Result<void> FindTagsById(Headers& headers, const std::string& id, Dest result) override {
        return call(kGet, "core", join("core/node/tag", id), headers, nullptr, std::nullopt,
                    nullptr, result);
    }
    Result<void> FindGatewayByType(Headers& headers,
                                   const std::string& typeName,
                                   Dest result) override {
        return call(kGet, "gateway", join("gateway/gateway/type", typeName), headers, nullptr,
                    std::nullopt, nullptr, result);
    }
    StatusResult FindFlowTaskById(Headers& headers, const std::string& id, Dest result) override;

    // The warning operations are written out by hand because they carry the archive flag, which
    // call() turns into an "archive" parameter of "true" or "false". The generated methods pass
    // nullopt and send no such parameter.
    Result<void> FindWarnQuery(Headers& headers,
                               bool archive,
                               const Query& query,
                               Dest result) override {
        return call(kGet, "warning", "warning/warning", headers, &query, archive, nullptr, result);
    }
    Result<void> FindWarnById(Headers& headers,
                              const std::string& id,
                              bool archive,
                              Dest result) override {
        return call(kGet, "warning", join("warning/warning", id), headers, nullptr, archive,
                    nullptr, result);
    }
    Result<void> SaveWarn(Headers& headers, const Body& data, bool archive, Dest result) override {
        return call(kPost, "warning", "warning/warning", headers, nullptr, archive, &data, result);
    }
    Result<void> DelWarnById(Headers& headers,
                             const std::string& id,
                             bool archive,
                             Dest result) override {
        return call(kDelete, "warning", join("warning/warning", id), headers, nullptr, archive,
                    nullptr, result);
    }
    Result<void> UpdateWarnById(Headers& headers,
                                const std::string& id,
                                bool archive,
                                const Body& data,
                                Dest result) override {
        return call(kPatch, "warning", join("warning/warning", id), headers, nullptr, archive,
                    &data, result);
    }
    Result<void> ReplaceWarnById(Headers& headers,
                                 const std::string& id,
                                 bool archive,
                                 const Body& data,
                                 Dest result) override {
        return call(kPut, "warning", join("warning/warning", id), headers, nullptr, archive, &data,
                    result);
    }

    Result<void> FindExtQuery(Headers& headers,
                              const std::string& tableName,
                              const Query& query,
                              Dest result) override {
        return call(kGet, "ext", join("ext/ext", tableName), headers, &query, std::nullopt, nullptr,
                    result);
    }
    Result<void> SaveExt(Headers& headers,
                         const std::string& tableName,
                         const Body& data,
                         Dest result) override {
        return call(kPost, "ext", join("ext/ext", tableName), headers, nullptr, std::nullopt, &data,
                    result);
    }
    // Here "many" follows the table name, as in "ext/ext/t/many", whereas UpdateManyExt and
    // DelManyExt put it before, as in "ext/ext/many/t". The two forms are not interchangeable.
    Result<void> SaveManyExt(Headers& headers,
                             const std::string& tableName,
                             const Body& data,
                             Dest result) override {
        return call(kPost, "ext", join(join("ext/ext", tableName), "many"), headers, nullptr,
                    std::nullopt, &data, result);
    }
    Result<void> FindExtById(Headers& headers,
                             const std::string& tableName,
                             const std::string& id,
                             Dest result) override {
        return call(kGet, "ext", join(join("ext/ext", tableName), id), headers, nullptr,
                    std::nullopt, nullptr, result);
    }
    Result<void> DelExtById(Headers& headers,
                            const std::string& tableName,
                            const std::string& id,
                            Dest result) override {
        return call(kDelete, "ext", join(join("ext/ext", tableName), id), headers, nullptr,
                    std::nullopt, nullptr, result);
    }
    // The table name comes as a JSON value, and util::PlainText turns it into the text of the path
    // segment.
    Result<void> DelExtAll(Headers& headers,
                           const util::json::Value& tableName,
                           Dest result) override {
        return call(kDelete, "ext", join("ext/ext", util::PlainText(tableName)), headers, nullptr,
                    std::nullopt, nullptr, result);
    }
    Result<void> UpdateExtById(Headers& headers,
                               const std::string& tableName,
                               const std::string& id,
                               const Body& data,
                               Dest result) override {
        return call(kPatch, "ext", join(join("ext/ext", tableName), id), headers, nullptr,
                    std::nullopt, &data, result);
    }
    Result<void> UpdateManyExt(Headers& headers,
                               const std::string& tableName,
                               const Query& query,
                               const Body& data,
                               Dest result) override {
        return call(kPatch, "ext", join("ext/ext/many", tableName), headers, &query, std::nullopt,
                    &data, result);
    }
    Result<void> DelManyExt(Headers& headers,
                            const std::string& tableName,
                            const Query& query,
                            Dest result) override {
        return call(kDelete, "ext", join("ext/ext/many", tableName), headers, &query, std::nullopt,
                    nullptr, result);
    }
    Result<void> ReplaceExtById(Headers& headers,
                                const std::string& tableName,
                                const std::string& id,
                                const Body& data,
                                Dest result) override {
        return call(kPut, "ext", join(join("ext/ext", tableName), id), headers, nullptr,
                    std::nullopt, &data, result);
    }

    Result<void> GetLatest(Headers& headers, const Query& query, Dest result) override {
        return call(kGet, "core", "core/data/latest", headers, &query, std::nullopt, nullptr,
                    result);
    }
    // Sends the same query as GetLatest, but as the JSON body instead of the "query" parameter.
    // The local Body may be passed by address because call() has finished with it when it returns.
    Result<void> PostLatest(Headers& headers, const Query& query, Dest result) override {
        Body body(query);
        return call(kPost, "core", "core/data/latest", headers, nullptr, std::nullopt, &body,
                    result);
    }
    Result<void> GetQuery(Headers& headers, const Query& query, Dest result) override {
        return call(kGet, "core", "core/data/query", headers, &query, std::nullopt, nullptr,
                    result);
    }
    Result<void> PostQuery(Headers& headers, const Query& query, Dest result) override {
        Body body(query);
        return call(kPost, "core", "core/data/query", headers, nullptr, std::nullopt, &body,
                    result);
    }
    Result<void> ChangeCommand(Headers& headers,
                               const std::string& id,
                               const Body& data,
                               Dest result) override {
        return call(kPost, "driver", join(join("driver/driver", id), "command"), headers, nullptr,
                    std::nullopt, &data, result);
    }
    Result<void> BatchCommand(Headers& headers, const Body& data, Dest result) override {
        return call(kPost, "driver", "driver/driver/batchRun", headers, nullptr, std::nullopt,
                    &data, result);
    }
    Result<std::string> DriverConfig(Headers& headers,
                                     const std::string& driverId,
                                     const std::string& serviceId) override;
    StatusResult FindProjectQuery(Headers& headers,
                                  std::chrono::milliseconds timeout,
                                  const Query& query,
                                  Dest result) override;
    Result<Response> DataSourceProxy(Headers& headers,
                                     const std::string& opName,
                                     const Body& data) override;

private:
    // Adds one slash and takes the value as it is, without escaping: join(join("ext/ext", "t"),
    // "7") gives "ext/ext/t/7".
    static std::string join(std::string_view base, std::string_view value) {
        std::string out(base);
        out.append("/").append(value);
        return out;
    }

    std::chrono::milliseconds timeout() const { return std::chrono::seconds(cfg_.Timeout); }

    // The service's own address unless a gateway host is configured.
    net::url::URL address(std::string_view service, std::string path, std::string query) const {
        net::url::URL url;
        url.scheme = cfg_.Schema;
        // A configured host is used as given, with no port added, and the service name then no
        // longer appears in the address; only the path tells the services apart. Without one,
        // service "flow" is reached at "flow:9000".
        url.host = cfg_.Host.empty() ? std::string(service) + std::string(kDefaultPort) : cfg_.Host;
        url.path = std::move(path);
        url.raw_query = std::move(query);
        return url;
    }

    // Project header, token and Authorization; default headers the caller lacks (or all of
    // them, replacing the caller's, when override_defaults).
    Result<void> authorize(Headers& headers, bool override_defaults) {
        // The project header is filled in before the lookup, so the caller's map keeps it even
        // when no token is found.
        auto token = FindToken(projectOf(headers));
        if (!token) {
            return Fail(token.error());
        }
        setAuthorization(headers, **token);
        // headers_ holds neither the project header nor Authorization, so overriding the defaults
        // cannot undo what was set just above.
        for (const auto& [name, value] : headers_) {
            if (override_defaults) {
                headers[name] = value;
            } else {
                headers.try_emplace(name, value);
            }
        }
        return {};
    }

    // The common last step of all requests. It takes the headers as they are, so authorization
    // must be done before; it needs no lock because it uses no member.
    static Result<net::http::Response> send(std::string_view method,
                                            const net::url::URL& url,
                                            const Headers& headers,
                                            const Body* data,
                                            std::chrono::milliseconds limit) {
        net::http::Request req;
        req.method = std::string(method);
        req.url = url.String();
        req.headers = toHttpHeaders(headers);
        req.timeout = limit;
        if (data != nullptr && hasBody(method)) {
            auto body = data->Encode();
            if (!body) {
                return Fail(body.error());
            }
            // An empty optional means there is nothing to send, as for a JSON null, and leaves
            // req.body at its default.
            if (*body) {
                req.body = std::move(**body);
            }
        }
        auto resp = net::http::Do(req);
        // Zero records a request that got no answer. A payload that failed to encode has returned
        // earlier and is not counted.
        metrics::PlatformRequest(resp ? resp->status : 0);
        return resp;
    }

    // Three outcomes: no Resp with Err when authorizing or sending failed, Resp alone when an
    // answer came, and both when a JSON answer did not decode. Callers must check Err before they
    // dereference Resp.
    RawResult exchange(std::string_view method,
                       const net::url::URL& url,
                       Headers& headers,
                       const Body* data,
                       Dest result) {
        if (auto ok = authorize(headers, false); !ok) {
            return {std::nullopt, ok.error()};
        }
        auto resp = send(method, url, headers, data, timeout());
        if (!resp) {
            return {std::nullopt, resp.error()};
        }
        RawResult out{std::move(*resp), std::nullopt};
        // Decodes out.Resp because resp has been moved from by now.
        if (auto ok = decodeAnswer(*out.Resp, result); !ok) {
            out.Err = ok.error();
        }
        return out;
    }

    Result<void> plain(std::string_view method,
                       const net::url::URL& url,
                       Headers& headers,
                       const Body* data,
                       Dest result) {
        auto raw = exchange(method, url, headers, data, result);
        if (raw.Err) {
            return Fail(*raw.Err);
        }
        // Narrower than the range decodeAnswer accepts: a JSON answer with status 206 is decoded
        // into result and still reported as an error here.
        if (raw.Resp->status < 200 || raw.Resp->status > 204) {
            return Fail(bodyError(*raw.Resp));
        }
        return {};
    }

    // An operation of a named service: query rule, address rule, then the verb.
    Result<void> call(std::string_view method,
                      std::string_view service,
                      std::string path,
                      Headers& headers,
                      const Query* query,
                      std::optional<bool> archive,
                      const Body* data,
                      Dest result) {
        net::url::Values params;
        if (query != nullptr) {
            // The whole query travels as JSON text in a single "query" parameter, so an empty
            // query object is still sent, while a null pointer leaves the parameter out.
            auto text = util::json::Marshal(*query);
            if (!text) {
                return Fail(text.error());
            }
            params["query"].push_back(std::move(*text));
        }
        if (archive) {
            params["archive"].push_back(*archive ? "true" : "false");
        }
        auto url = address(service, std::move(path), net::url::FormEncode(params));
        return plain(method, url, headers, data, result);
    }

    std::mutex mutex_;  // guards tokens_; held across the Redis read
    std::shared_ptr<redisdb::Client> cli_;
    std::map<std::string, std::string> headers_;  // defaults; read-only after construction
    Config cfg_;
    // Keyed by project name, plus kBaseToken. Entries are replaced on refresh but not removed, so
    // the map grows with the number of distinct projects.
    std::map<std::string, std::shared_ptr<const AuthToken>> tokens_;
    // Must count in the same unit and from the same epoch as AuthToken::ExpiresAt, since FindToken
    // compares the two directly.
    Clock now_;
};

StatusResult client::FindFlowTaskById(Headers& headers, const std::string& id, Dest result) {
    auto url = address("flow", join("flow/flowTask", id), "");
    auto raw = exchange(kGet, url, headers, nullptr, result);
    // Failures without a usable answer are reported as 400, including a 200 whose JSON did not
    // decode; other statuses pass through unchanged.
    if (raw.Err) {
        return {400, raw.Err};
    }
    if (raw.Resp->status >= 200 && raw.Resp->status <= 204) {
        return {raw.Resp->status, std::nullopt};
    }
    return {raw.Resp->status, bodyError(*raw.Resp)};
}

Result<std::string> client::DriverConfig(Headers& headers,
                                         const std::string& driverId,
                                         const std::string& serviceId) {
    // Unlike the other operations this one overrides, so the caller's Content-Type and
    // Request-Type are replaced by the defaults, also in the caller's own map.
    if (auto ok = authorize(headers, true); !ok) {
        return Fail(ok.error());
    }
    auto url =
        address("driver", join(join(join("driver/driver", driverId), serviceId), "config"), "");
    auto resp = send(kGet, url, headers, nullptr, timeout());
    if (!resp) {
        return Fail(resp.error());
    }
    // Only 200 is accepted, and the error names both status and body. On success the body is
    // returned as raw text, without a JSON check.
    if (resp->status != 200) {
        return Fail(fmt::format("请求状态:{},响应:{}", resp->status, util::TrimSpace(resp->body)));
    }
    return std::move(resp->body);
}

// Works with the base token instead of a project's and skips authorize(), so neither the project
// header nor the default headers are added. The timeout parameter hides the method of that name
// and replaces the configured limit.
StatusResult client::FindProjectQuery(Headers& headers,
                                      std::chrono::milliseconds timeout,
                                      const Query& query,
                                      Dest result) {
    auto text = util::json::Marshal(query);
    if (!text) {
        return {400, text.error()};
    }
    auto url = address("spm", "spm/project", net::url::FormEncode({{"query", {*text}}}));
    auto token = FindToken(std::string(kBaseToken));
    if (!token) {
        // No base token stored counts as success without a request: the caller gets 200 and an
        // untouched result.
        if (redisdb::IsNil(token.error())) {
            return {200, std::nullopt};
        }
        return {400, token.error()};
    }
    setAuthorization(headers, **token);
    auto resp = send(kGet, url, headers, nullptr, timeout);
    if (!resp) {
        return {500, resp.error()};
    }
    // The decoding outcome is held back until the status has been checked, so a failed status is
    // reported with its own body text and a decoding error (500) only follows a 200.
    auto decoded = decodeAnswer(*resp, result);
    if (resp->status != 200) {
        return {resp->status, bodyError(*resp)};
    }
    if (!decoded) {
        return {500, decoded.error()};
    }
    return {200, std::nullopt};
}

Result<Response> client::DataSourceProxy(Headers& headers,
                                         const std::string& opName,
                                         const Body& data) {
    auto url = address("data-source", join("/ds/p", opName), "");
    if (auto ok = authorize(headers, false); !ok) {
        return Fail(ok.error());
    }
    auto resp = send(kPost, url, headers, &data, kProxyTimeout);
    if (!resp) {
        return Fail(resp.error());
    }
    // Redirects and other statuses below 400 go back as a complete response, undecoded, for the
    // caller to interpret.
    if (resp->status >= 400) {
        return Fail(bodyError(*resp));
    }
    return std::move(*resp);
}

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The first match wins: raw text, then JSON null, JSON string, any other JSON. An empty optional
// means "no body", which differs from raw text that happens to be empty.
Result<std::optional<std::string>> Body::Encode() const {
    if (raw_) {
        // Returns a copy, so the same Body can be encoded again for another request.
        return raw_;
    }
    if (json_ && json_->is_null()) {
        return std::optional<std::string>();
    }
    // A JSON string is sent as its bare content, so "abc" goes out as three characters without
    // quotes, while an object such as {"a":1} is marshalled as JSON.
    if (json_ && json_->is_string()) {
        return std::optional<std::string>(json_->get<std::string>());
    }
    if (json_) {
        auto text = util::json::Marshal(*json_);
        if (!text) {
            return Fail(text.error());
        }
        return std::optional<std::string>(std::move(*text));
    }
    return std::optional<std::string>();
}

// Uses the system clock in whole Unix seconds; the overload below accepts another clock, which
// must be callable from several threads if the client is shared.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg) {
    return NewClient(std::move(cli), std::move(cfg), unixNow);
}

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now) {
    return std::make_shared<client>(std::move(cli), std::move(cfg), std::move(now));
}

}  // namespace kestrune::api
