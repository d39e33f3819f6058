#pragma once

// The webhook description a job or a designer hands in, one declared output parameter, and the
// plain text form in which any decoded JSON value is rendered where text is needed.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace kestrune::webhook {

using JsonObject = std::map<std::string, util::json::Value>;

struct ParamTuple {
    std::string ParamName;      // flattened key path of the value
    std::string ParamType;      // a type name; filled only for the test endpoint
    util::json::Value Example;  // filled only for the test endpoint
};

// One errorMapping entry: answers whose status matches end the job with a BPMN error.
struct ErrorMappingEntry {
    util::json::Value Status;  // "404", "4xx", or a list of these
    std::string ErrorCode;
};

struct WebhookConfig {
    std::string URL;
    std::string Method;  // GET or POST in any letter case; empty means POST
    // Absent (JSON null or missing) differs from empty for Body: absent is sent as null.
    std::optional<JsonObject> Headers;
    std::optional<JsonObject> QueryParams;
    std::optional<JsonObject> Body;
    std::optional<std::vector<ParamTuple>> ParamList;
    bool MustSuccess = false;
    // How a job ends besides completing; the test endpoint reads only ErrorMapping (to reject
    // a malformed one). Absent members leave a job as it was without them.
    std::optional<std::vector<ErrorMappingEntry>> ErrorMapping;
    util::json::Value RetryBackOff;  // milliseconds or an ISO-8601 duration; null: the service's
    std::optional<bool> ResultOnly;  // absent: the service's
    bool IdempotencyKey = false;     // send Idempotency-Key: <job key>
    // A credential profile of the configuration to call with; empty: none. Jobs and the
    // preview apply it, the test endpoint does not.
    std::string Profile;
};

// The plain text of a decoded JSON value: <nil>, true, text without quotes, 1.234567e+06,
// [a b], map[a:x b:1] (see util::PlainText).
std::string plainText(const util::json::Value& value);
void AppendPlainText(std::string& out, const util::json::Value& value);

}  // namespace kestrune::webhook

namespace kestrune::util::json {

template <>
struct Fields<webhook::ParamTuple> {
    static constexpr std::string_view kName = "ParamTuple";
    static constexpr std::string_view kGoType = "entity.ParamTuple";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("name", r.ParamName);
        v("type", r.ParamType);
        v("example", r.Example);
    }
};

template <>
struct Fields<webhook::ErrorMappingEntry> {
    static constexpr std::string_view kName = "ErrorMapping";
    static constexpr std::string_view kGoType = "entity.ErrorMapping";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("status", r.Status);
        v("errorCode", r.ErrorCode);
    }
};

template <>
struct Fields<webhook::WebhookConfig> {
    static constexpr std::string_view kName = "WebhookConfig";
    static constexpr std::string_view kGoType = "entity.WebhookConfig";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("url", r.URL);
        v("method", r.Method);
        v("headers", r.Headers, kOmitEmpty);
        v("queryParams", r.QueryParams, kOmitEmpty);
        v("body", r.Body, kOmitEmpty);
        v("paramList", r.ParamList, kOmitEmpty);
        v("mustSuccess", r.MustSuccess);
        v("errorMapping", r.ErrorMapping, kOmitEmpty);
        v("retryBackOff", r.RetryBackOff, kOmitEmpty);
        v("resultOnly", r.ResultOnly, kOmitEmpty);
        v("idempotencyKey", r.IdempotencyKey, kOmitEmpty);
        v("profile", r.Profile, kOmitEmpty);
    }
};

}  // namespace kestrune::util::json
