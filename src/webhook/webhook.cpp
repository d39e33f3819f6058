/*
 * Turns a webhook description into an HTTP request, sends it, and flattens a JSON answer into key
 * paths with type names. buildRequest checks the method, URL and content type and applies the
 * current call policy; makeRequest sends the result directly, while SubmitLimited sends a request
 * once its host has a turn. ResponseOf reduces the client's answer to status and body. The
 * flattening walks the value recursively, builds keys with nextKey and writes through store, which
 * also records types when the table carries a type list. The one piece of shared state is the
 * policy, read and replaced under a mutex.
 */
#include "webhook/webhook.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "net/http_client.h"
#include "net/url.h"
#include "util/text.h"

namespace kestrune::webhook {
namespace {

constexpr std::string_view kMsgBadMethod = "无效http方法:";
constexpr std::string_view kMsgBadURL = "encode URL出错";
constexpr std::string_view kMsgBadBodyType = "unsupported 'Body' type/value";
constexpr std::string_view kTypeString = "字符串";
constexpr std::string_view kTypeNumber = "数字";
constexpr std::string_view kTypeBool = "布尔";
constexpr std::string_view kTypeList = "数组";
constexpr std::string_view kTypeUnknown = "未知";
constexpr std::string_view kJsonContentType = "application/json";
constexpr std::string_view kUserAgent = "kestrune";

// Whether text at pos starts with word, ASCII letters in any case.
bool startsWithFold(std::string_view text, std::size_t pos, std::string_view word) {
    // pos is compared first: with pos beyond the end the unsigned subtraction would wrap to a huge
    // number and substr would throw.
    return pos <= text.size() && text.size() - pos >= word.size() &&
           util::EqualFold(text.substr(pos, word.size()), word);
}

// Whether value names a "application/<sub>" or "text/<sub>" media type anywhere in it: the
// subtype is sub itself, or ends in "+<sub>", or (with dashed) starts with "<sub>-"; it ends at
// a ';' or at the end of the value, and it does not cross a line break. One pass with constant
// work per byte, so a long value costs time in proportion, never stack.
bool namesMediaType(std::string_view value, std::string_view sub, bool dashed) {
    const std::string suffix = "+" + std::string(sub);
    const std::string prefix = std::string(sub) + "-";
    std::size_t line = 0;
    while (line <= value.size()) {
        std::size_t end = value.find_first_of("\r\n", line);
        if (end == std::string_view::npos) {
            end = value.size();
        }
        // A subtype may stop at k when a ';' follows it there or the value ends there.
        auto stops_at = [&](std::size_t k) {
            // A line break is not a stop: in "text/xml\r\n" the subtype ends at the '\r', which is
            // neither ';' nor the end of the value, so it does not match.
            return k == value.size() || (k < end && value[k] == ';');
        };
        // The last stop of this line, and the last stop right after "+<sub>".
        std::optional<std::size_t> last_stop;
        std::optional<std::size_t> last_suffix_stop;
        // Runs up to and including end, because on the last line the end of the value is itself a
        // stop.
        for (std::size_t k = line; k <= end; ++k) {
            if (!stops_at(k)) {
                continue;
            }
            last_stop = k;
            // The distance check keeps the whole "+<sub>" inside the current line and keeps the
            // subtraction from wrapping.
            if (k - line >= suffix.size() && startsWithFold(value, k - suffix.size(), suffix)) {
                last_suffix_stop = k;
            }
        }
        for (std::size_t at = line; at < end; ++at) {
            std::size_t p = 0;
            if (startsWithFold(value, at, "application/")) {
                p = at + std::string_view("application/").size();
            } else if (startsWithFold(value, at, "text/")) {
                p = at + std::string_view("text/").size();
            } else {
                continue;
            }
            if (p > end) {
                continue;
            }
            // Exact subtype: in "application/json; charset=utf-8" p is 12 and the ';' stands at 12
            // + 4 = 16, so it matches.
            if (startsWithFold(value, p, sub) && p + sub.size() <= end &&
                stops_at(p + sub.size())) {
                return true;
            }
            // For "application/problem+json" the last suffix stop is 24, not below 12 + 5 = 17, so
            // it matches. Knowing just the last such stop is enough: if that one lies too early
            // for p, the earlier ones do too.
            if (last_suffix_stop && *last_suffix_stop >= p + suffix.size()) {
                return true;
            }
            // For "application/json-patch" the prefix ends at 17 and the value stops at 22, so it
            // matches.
            if (dashed && startsWithFold(value, p, prefix) && p + prefix.size() <= end &&
                last_stop && *last_stop >= p + prefix.size()) {
                return true;
            }
        }
        // Steps over the line break. On the last line end equals the size, so line passes it and
        // the loop ends; an empty value still gets one turn.
        line = end + 1;
    }
    return false;
}

// Accepts "json", "<x>+json" and "json-<x>" subtypes. buildRequest uses it both to refuse a POST's
// content type and to choose a default Accept.
bool isJSONType(std::string_view value) {
    return namesMediaType(value, "json", true);
}

// Unlike JSON, a dashed subtype such as "text/xml-dtd" does not count.
bool isXMLType(std::string_view value) {
    return namesMediaType(value, "xml", false);
}

// "content-type" -> "Content-Type"; names with bytes outside the token set are left alone and
// refused later by the client.
void store(FlatTable& table,
           const std::string& key,
           util::json::Value value,
           std::string_view type) {
    // A member named like the type list must not replace it.
    if (key == kTypeListKey) {
        return;
    }
    // Overwrites: when two paths produce the same key, such as member "a_b" and member "b" inside
    // "a", the one visited later wins, and its type replaces the earlier one below.
    table[key] = std::move(value);
    auto types = table.find(std::string(kTypeListKey));
    // Without a type list in the table, as in body2List, the value is stored and its type is
    // dropped.
    if (types != table.end() && types->second.is_object()) {
        types->second[key] = std::string(type);
    }
}

std::mutex policy_mutex;  // guards policy
CallPolicy policy;

}  // namespace

void SetCallPolicy(CallPolicy next) {
    std::scoped_lock lock(policy_mutex);
    policy = std::move(next);
}

// Returns a copy taken under the lock, so a caller keeps a consistent set of settings even if
// SetCallPolicy runs meanwhile; what the shared pointers refer to is still shared.
CallPolicy GetCallPolicy() {
    std::scoped_lock lock(policy_mutex);
    return policy;
}

Result<net::http::Request> buildRequest(const WebhookConfig& cfg,
                                        std::chrono::milliseconds time_limit) {
    // Lowers ASCII letters by hand, so the comparison does not depend on the locale; the error
    // below quotes the method as it was written.
    std::string lowered;
    for (char c : cfg.Method) {
        lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string method;
    // A description without a method is a POST.
    if (lowered.empty() || lowered == "post") {
        method = "POST";
    } else if (lowered == "get") {
        method = "GET";
    } else {
        return Fail(std::string(kMsgBadMethod) + cfg.Method);
    }

    auto target = net::url::Parse(cfg.URL);
    if (!target) {
        return Wrap(kMsgBadURL, ":", target.error());
    }

    // Canonical name -> value; of two names with one canonical form the later (in byte order)
    // wins.
    std::map<std::string, std::string> headers;
    if (cfg.Headers) {
        for (const auto& [name, value] : *cfg.Headers) {
            headers[util::CanonicalHeaderKey(name)] = plainText(value);
        }
    }
    // Described parameters are added to the URL's own query, not merged by name: "a=1" plus a
    // described a of 2 gives "a=1&a=2". A query of nothing but blanks is replaced, which avoids a
    // leading blank pair.
    if (cfg.QueryParams && !cfg.QueryParams->empty()) {
        net::url::Values values;
        for (const auto& [name, value] : *cfg.QueryParams) {
            values[name] = {plainText(value)};
        }
        std::string encoded = net::url::FormEncode(values);
        if (util::TrimSpace(target->raw_query).empty()) {
            target->raw_query = std::move(encoded);
        } else {
            target->raw_query += "&" + encoded;
        }
    }

    net::http::Request request;
    request.method = method;
    // The text form is taken after the query was extended and before target is moved from, so url
    // and parsed_url describe the same address.
    request.url = target->String();
    request.parsed_url = std::move(*target);
    request.timeout = time_limit;

    auto content_type = headers.find("Content-Type");
    // Only a POST carries a body; for a GET cfg.Body is not looked at. A POST without a content
    // type passes the check and gets the JSON one below.
    if (method == "POST") {
        if (content_type != headers.end() && !isJSONType(content_type->second)) {
            return Fail(std::string(kMsgBadBodyType));
        }
        if (cfg.Body) {
            auto text = util::json::Marshal(util::json::Value(*cfg.Body));
            if (!text) {
                return Fail(text.error());
            }
            request.body = std::move(*text);
        } else {
            // No body still sends valid JSON, the literal null, to match the JSON content type.
            request.body = "null";
        }
        if (content_type == headers.end()) {
            request.headers.emplace_back("Content-Type", kJsonContentType);
        }
    }
    // Asks for the answer in the format the description declares for its request. content_type
    // looks at the described headers, so the default added to a POST above does not lead to an
    // Accept header. XML can matter for a GET alone, since a POST with it was refused.
    if (headers.find("Accept") == headers.end() && content_type != headers.end() &&
        (isJSONType(content_type->second) || isXMLType(content_type->second))) {
        request.headers.emplace_back("Accept", content_type->second);
    }
    if (headers.find("User-Agent") == headers.end()) {
        request.headers.emplace_back("User-Agent", kUserAgent);
    }
    // The defaults above were added just for names absent from this map, so no header is sent
    // twice.
    for (auto& [name, value] : headers) {
        request.headers.emplace_back(name, value);
    }

    // Read once, so the length limit and the egress rules come from the same policy; a request
    // already built keeps them when the policy changes.
    const CallPolicy current = GetCallPolicy();
    request.max_body = current.MaxAnswerLength;
    request.egress = current.Egress;
    return request;
}

void SubmitLimited(const std::shared_ptr<net::HostLimits>& limits,
                   const std::shared_ptr<net::http::Loop>& loop,
                   net::http::Request request,
                   std::optional<std::chrono::milliseconds> max_wait,
                   net::http::DoneFunc done) {
    // The lambda shares ownership of the loop, so the loop object still exists when a waiting
    // request gets its turn.
    SubmitLimited(
        limits,
        [loop](net::http::Request r, net::http::DoneFunc d) {
            loop->Submit(std::move(r), std::move(d));
        },
        std::move(request), max_wait, std::move(done));
}

void SubmitLimited(const std::shared_ptr<net::HostLimits>& limits,
                   SubmitFunc submit,
                   net::http::Request request,
                   std::optional<std::chrono::milliseconds> max_wait,
                   net::http::DoneFunc done) {
    // Without limits there is nothing to wait for, and max_wait has no effect.
    if (!limits) {
        submit(std::move(request), std::move(done));
        return;
    }
    // buildRequest keeps the parsed URL; a request made elsewhere is parsed here.
    std::optional<net::url::URL> target = request.parsed_url;
    if (!target) {
        if (auto parsed = net::url::Parse(request.url)) {
            target = std::move(*parsed);
        }
    }
    std::string host;
    int port = 80;
    if (target) {
        host = target->Hostname();
        const std::string port_text = target->Port();
        port = !port_text.empty() ? std::atoi(port_text.c_str())
                                  : (target->scheme == "https" ? 443 : 80);
    }
    // Held by pointer because the waiting callback is not mutable: a request captured by value
    // would be const there, and std::move would copy it, body included. It is moved out on
    // sending, so the callback can send it once.
    auto shared_request = std::make_shared<net::http::Request>(std::move(request));
    limits->Wait(
        host, port, max_wait,
        [submit = std::move(submit), shared_request,
         done = std::move(done)](Result<net::HostLimits::Turn> turn) {
            if (!turn) {
                // Closing: the callback is dropped unrun, as the loop drops its own.
                if (turn.error().As<net::NoTurn>() != nullptr) {
                    done(Fail(turn.error()));
                }
                return;
            }
            // The turn is held until the answer is in, and freed before it is handled.
            submit(std::move(*shared_request),
                   [held = std::move(*turn), done](Result<net::http::Response> answer) mutable {
                       held.reset();
                       done(std::move(answer));
                   });
        });
}

Result<Response> makeRequest(const WebhookConfig& cfg, std::chrono::milliseconds time_limit) {
    auto request = buildRequest(cfg, time_limit);
    if (!request) {
        return Fail(request.error());
    }
    // Goes straight to the client, so the per-host limits that SubmitLimited applies play no part
    // here.
    return ResponseOf(net::http::Do(*request));
}

Result<Response> ResponseOf(Result<net::http::Response> answer) {
    if (!answer) {
        return Fail(answer.error());
    }
    Response response;
    // Set for any status, a 500 included; a call without an answer leaves as an error above.
    response.Received = true;
    response.StatusCode = answer->status;
    response.Body = std::move(answer->body);
    return response;
}

// Joins a path: name "b" under "a" gives "a_b", "b" at the top gives "b", an empty name under "a"
// gives "a", and two empty parts give kRootKey.
std::string nextKey(std::string_view name, std::string_view prefix) {
    if (!name.empty() && !prefix.empty()) {
        std::string key(prefix);
        key += '_';
        key += name;
        return key;
    }
    if (name.empty() && prefix.empty()) {
        return std::string(kRootKey);
    }
    return std::string(prefix) + std::string(name);
}

namespace {

// V is const Value (leaves are copied) or Value (leaves are moved out, for an answer that is
// dropped afterwards).
template <class V>
void flattenInto(V& value, FlatTable& table, std::string_view prefix) {
    using Type = util::json::Value::value_t;
    auto leaf = [&](std::string key, std::string_view type) {
        if constexpr (std::is_const_v<V>) {
            store(table, key, value, type);
        } else {
            store(table, key, std::move(value), type);
        }
    };
    switch (value.type()) {
        case Type::object:
            // An object gets no entry of its own, so an empty one leaves no trace in the table.
            for (auto& [name, member] : value.items()) {
                flattenInto(member, table, nextKey(name, prefix));
            }
            return;
        case Type::array: {
            std::string key = prefix.empty() ? std::string(kRootKey) : std::string(prefix);
            // Must come before the descent: when leaves are moved out, the last element would
            // already be emptied by the time the text is made.
            store(table, key, plainText(value), kTypeList);
            // Only the last element describes the items: designers pick paths from it.
            if (!value.empty()) {
                // The element continues under the array's own key. {"a":[{"b":1},{"b":2}]} gives a
                // as text and a_b = 2, while in {"a":[1,2]} the item has the same key, so a ends
                // as the number 2.
                flattenInto(value.back(), table, key);
            }
            return;
        }
        case Type::string:
            leaf(std::string(prefix), kTypeString);
            return;
        case Type::boolean:
            leaf(std::string(prefix), kTypeBool);
            return;
        case Type::number_integer:
        case Type::number_unsigned:
        case Type::number_float:
            leaf(std::string(prefix), kTypeNumber);
            return;
        default:
            // Null lands here and is stored as text.
            store(table, std::string(prefix), plainText(value), kTypeUnknown);
            return;
    }
}

template <class V>
std::vector<ParamTuple> paramList(V& value) {
    FlatTable table;
    const std::string type_key(kTypeListKey);
    // Has to be in place before flattening, since store records types just when it finds this
    // object.
    table[type_key] = util::json::Value::object();
    flattenInto(value, table, "");
    // Taken out and erased before the loop, or the type list would appear as a parameter itself.
    const util::json::Value types = std::move(table[type_key]);
    table.erase(type_key);

    std::vector<ParamTuple> params;
    params.reserve(table.size());
    for (auto& [key, stored] : table) {
        ParamTuple param;
        param.ParamName = key;
        auto type = types.find(key);
        if (type != types.end() && type->is_string()) {
            param.ParamType = type->template get<std::string>();
        }
        if (param.ParamType == kTypeNumber || param.ParamType == kTypeBool ||
            param.ParamType == kTypeString) {
            // Plain values keep their JSON type as the example; lists and unknown values are shown
            // as text.
            param.Example = std::move(stored);
        } else {
            param.Example = plainText(stored);
        }
        params.push_back(std::move(param));
    }
    return params;
}

}  // namespace

// Adds to the given table without clearing it. To get type names, the caller puts an object under
// kTypeListKey first.
void flatenData(const util::json::Value& value, FlatTable& table, std::string_view prefix) {
    flattenInto(value, table, prefix);
}

FlatTable body2List(util::json::Value&& value) {
    FlatTable table;
    // Inside the function value is a non-const lvalue, so the moving form of flattenInto is
    // chosen.
    flattenInto(value, table, "");
    value = nullptr;
    return table;
}

std::vector<ParamTuple> body2ParamList(util::json::Value&& value) {
    auto params = paramList(value);
    value = nullptr;
    return params;
}

FlatTable body2List(const util::json::Value& value) {
    FlatTable table;
    flatenData(value, table, "");
    return table;
}

std::vector<ParamTuple> body2ParamList(const util::json::Value& value) {
    // value is const here, so leaves are copied and the caller's answer stays intact.
    return paramList(value);
}

}  // namespace kestrune::webhook
