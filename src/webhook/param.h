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

struct WebhookConfig {
    std::string URL;
    std::string Method;  // GET or POST in any letter case; empty means POST
    // Absent (JSON null or missing) differs from empty for Body: absent is sent as null.
    std::optional<JsonObject> Headers;
    std::optional<JsonObject> QueryParams;
    std::optional<JsonObject> Body;
    std::optional<std::vector<ParamTuple>> ParamList;
    bool MustSuccess = false;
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
    }
};

}  // namespace kestrune::util::json
