#pragma once

// Authenticated REST access to the platform's services with per-project access tokens read
// from the Redis hash "authToken".
//
// Thread-safety: one Client serves any number of threads. Token lookups are serialised by one
// mutex held across the Redis read; the HTTP exchanges run in parallel, one fresh HTTP client
// each. The caller's header map is written by every call, so one map must not be shared by two
// calls at the same time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "api/config.h"
#include "api/entities.h"
#include "api/query_option.h"
#include "net/http_client.h"
#include "net/url.h"
#include "redisdb/client.h"
#include "util/json.h"
#include "util/result.h"

namespace kestrune::api {

// One project's access token, stored as JSON in the Redis hash "authToken".
struct AuthToken {
    std::string TokenType;
    int64_t ExpiresAt = 0;  // Unix seconds
    std::string AccessToken;
};

// The caller's request headers; every call adds the project, Authorization and default headers.
using Headers = std::map<std::string, std::string>;
// The raw answer of the raw variants and of DataSourceProxy.
using Response = net::http::Response;
// A query object: anything the JSON codec encodes, a QueryOption included.
using Query = util::json::OrderedValue;
// Where a successful JSON answer is decoded; nullptr leaves the answer undecoded.
using Dest = util::json::Value*;
// Current Unix time in seconds; injected by tests.
using Clock = std::function<int64_t()>;

// A request body: none, text or bytes sent as they are, or a JSON value or record encoded by
// the codec when the request is made. A JSON string is sent as its text and JSON null sends no
// body.
class Body {
public:
    Body() = default;
    Body(std::string raw) : raw_(std::move(raw)) {}    // NOLINT(google-explicit-constructor)
    Body(const char* raw) : raw_(std::string(raw)) {}  // NOLINT(google-explicit-constructor)
    Body(util::json::OrderedValue json)                // NOLINT(google-explicit-constructor)
        : json_(std::move(json)) {}
    Body(const util::json::Value& json)  // NOLINT(google-explicit-constructor)
        : json_(util::json::OrderedValue(json)) {}
    template <class T, std::enable_if_t<util::json::IsRecord<T>::value, int> = 0>
    Body(const T& record)  // NOLINT(google-explicit-constructor)
        : json_(util::json::Encode(record)) {}

    // The bytes to send; nullopt for no body.
    Result<std::optional<std::string>> Encode() const;

private:
    std::optional<std::string> raw_;
    std::optional<util::json::OrderedValue> json_;
};

// The outcome of the operations that report a status code beside their error.
struct StatusResult {
    int Status = 0;
    std::optional<Error> Err;
};

// The outcome of the raw variants: the response when one was received, and the error of the
// exchange or of decoding the answer.
struct RawResult {
    std::optional<Response> Resp;
    std::optional<Error> Err;
};

#define KESTRUNE_API_DECL_QUERY(E, service, base) \
    virtual Result<void> Find##E##Query(Headers& headers, const Query& query, Dest result) = 0;
#define KESTRUNE_API_DECL_BYID(E, service, byid) \
    virtual Result<void> Find##E##ById(Headers& headers, const std::string& id, Dest result) = 0;
#define KESTRUNE_API_DECL_SAVE(E, service, base) \
    virtual Result<void> Save##E(Headers& headers, const Body& data, Dest result) = 0;
#define KESTRUNE_API_DECL_DEL(E, service, base) \
    virtual Result<void> Del##E##ById(Headers& headers, const std::string& id, Dest result) = 0;
#define KESTRUNE_API_DECL_UPDATE(E, service, base)                                \
    virtual Result<void> Update##E##ById(Headers& headers, const std::string& id, \
                                         const Body& data, Dest result) = 0;
#define KESTRUNE_API_DECL_REPLACE(E, service, base)                                \
    virtual Result<void> Replace##E##ById(Headers& headers, const std::string& id, \
                                          const Body& data, Dest result) = 0;
#define KESTRUNE_API_DECL_UPDATE_BASE(E, service, base) \
    virtual Result<void> Update##E##ById(Headers& headers, const Body& data, Dest result) = 0;
#define KESTRUNE_API_DECL_REPLACE_BASE(E, service, base) \
    virtual Result<void> Replace##E##ById(Headers& headers, const Body& data, Dest result) = 0;
#define KESTRUNE_API_DECL_ROW(E, service, base, byid, shape) \
    KESTRUNE_API_EXPAND_ROW(KESTRUNE_API_DECL, E, service, base, byid, shape)

class Client {
public:
    virtual ~Client() = default;

    // The cached token of project (a project id or "baseToken"), or a fresh one from Redis when
    // fewer than 5 seconds remain. A missing entry gives the Redis "redis: nil" error as is.
    virtual Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) = 0;

    // Success is a status from 200 to 204; any other status fails with the trimmed body.
    virtual Result<void> Get(const net::url::URL& url, Headers& headers, Dest result) = 0;
    virtual Result<void> Delete(const net::url::URL& url, Headers& headers, Dest result) = 0;
    virtual Result<void> Post(const net::url::URL& url,
                              Headers& headers,
                              const Body& data,
                              Dest result) = 0;
    virtual Result<void> Put(const net::url::URL& url,
                             Headers& headers,
                             const Body& data,
                             Dest result) = 0;
    virtual Result<void> Patch(const net::url::URL& url,
                               Headers& headers,
                               const Body& data,
                               Dest result) = 0;
    // As the verbs, but no status is an error.
    virtual RawResult GetResp(const net::url::URL& url, Headers& headers, Dest result) = 0;
    virtual RawResult DeleteResp(const net::url::URL& url, Headers& headers, Dest result) = 0;
    virtual RawResult PostResp(const net::url::URL& url,
                               Headers& headers,
                               const Body& data,
                               Dest result) = 0;
    virtual RawResult PutResp(const net::url::URL& url,
                              Headers& headers,
                              const Body& data,
                              Dest result) = 0;
    virtual RawResult PatchResp(const net::url::URL& url,
                                Headers& headers,
                                const Body& data,
                                Dest result) = 0;

    // Entity resources.
    KESTRUNE_API_ENTITIES(KESTRUNE_API_DECL_ROW)
    virtual Result<void> FindTagsById(Headers& headers, const std::string& id, Dest result) = 0;
    virtual Result<void> FindGatewayByType(Headers& headers,
                                           const std::string& typeName,
                                           Dest result) = 0;
    // Status 400 when no answer was had (token, transport or decoding failure).
    virtual StatusResult FindFlowTaskById(Headers& headers, const std::string& id, Dest result) = 0;

    // Warnings: archive travels as the query parameter "archive".
    virtual Result<void> FindWarnQuery(Headers& headers,
                                       bool archive,
                                       const Query& query,
                                       Dest result) = 0;
    virtual Result<void> FindWarnById(Headers& headers,
                                      const std::string& id,
                                      bool archive,
                                      Dest result) = 0;
    virtual Result<void> SaveWarn(Headers& headers,
                                  const Body& data,
                                  bool archive,
                                  Dest result) = 0;
    virtual Result<void> DelWarnById(Headers& headers,
                                     const std::string& id,
                                     bool archive,
                                     Dest result) = 0;
    virtual Result<void> UpdateWarnById(
        Headers& headers, const std::string& id, bool archive, const Body& data, Dest result) = 0;
    virtual Result<void> ReplaceWarnById(
        Headers& headers, const std::string& id, bool archive, const Body& data, Dest result) = 0;

    // Rows of extension tables.
    virtual Result<void> FindExtQuery(Headers& headers,
                                      const std::string& tableName,
                                      const Query& query,
                                      Dest result) = 0;
    virtual Result<void> SaveExt(Headers& headers,
                                 const std::string& tableName,
                                 const Body& data,
                                 Dest result) = 0;
    virtual Result<void> SaveManyExt(Headers& headers,
                                     const std::string& tableName,
                                     const Body& data,
                                     Dest result) = 0;
    virtual Result<void> FindExtById(Headers& headers,
                                     const std::string& tableName,
                                     const std::string& id,
                                     Dest result) = 0;
    virtual Result<void> DelExtById(Headers& headers,
                                    const std::string& tableName,
                                    const std::string& id,
                                    Dest result) = 0;
    // The table name may be any value; its plain text is used (a string as it is, 5 for 5.0).
    virtual Result<void> DelExtAll(Headers& headers,
                                   const util::json::Value& tableName,
                                   Dest result) = 0;
    virtual Result<void> UpdateExtById(Headers& headers,
                                       const std::string& tableName,
                                       const std::string& id,
                                       const Body& data,
                                       Dest result) = 0;
    virtual Result<void> UpdateManyExt(Headers& headers,
                                       const std::string& tableName,
                                       const Query& query,
                                       const Body& data,
                                       Dest result) = 0;
    virtual Result<void> DelManyExt(Headers& headers,
                                    const std::string& tableName,
                                    const Query& query,
                                    Dest result) = 0;
    virtual Result<void> ReplaceExtById(Headers& headers,
                                        const std::string& tableName,
                                        const std::string& id,
                                        const Body& data,
                                        Dest result) = 0;

    // Measured data and driver commands.
    virtual Result<void> GetLatest(Headers& headers, const Query& query, Dest result) = 0;
    virtual Result<void> PostLatest(Headers& headers, const Query& query, Dest result) = 0;
    virtual Result<void> GetQuery(Headers& headers, const Query& query, Dest result) = 0;
    virtual Result<void> PostQuery(Headers& headers, const Query& query, Dest result) = 0;
    virtual Result<void> ChangeCommand(Headers& headers,
                                       const std::string& id,
                                       const Body& data,
                                       Dest result) = 0;
    virtual Result<void> BatchCommand(Headers& headers, const Body& data, Dest result) = 0;
    // The driver's configuration document as received; any status but 200 is an error.
    virtual Result<std::string> DriverConfig(Headers& headers,
                                             const std::string& driverId,
                                             const std::string& serviceId) = 0;
    // Projects, with the platform-wide token and the given time limit. Without a "baseToken"
    // entry in Redis nothing is sent and the result is 200 without error.
    virtual StatusResult FindProjectQuery(Headers& headers,
                                          std::chrono::milliseconds timeout,
                                          const Query& query,
                                          Dest result) = 0;
    // Forwards an operation to the data-source service; statuses from 400 on are errors.
    virtual Result<Response> DataSourceProxy(Headers& headers,
                                             const std::string& opName,
                                             const Body& data) = 0;
};

// Applies the defaults (scheme "http", 60 seconds) and makes an empty token cache; no I/O.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);
// As above with the clock the token cache reads.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now);

}  // namespace kestrune::api

template <>
struct kestrune::util::json::Fields<kestrune::api::AuthToken> {
    static constexpr std::string_view kName = "AuthToken";
    static constexpr std::string_view kGoType = "api.AuthToken";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("tokenType", r.TokenType);
        v("expiresAt", r.ExpiresAt);
        v("accessToken", r.AccessToken);
    }
};
