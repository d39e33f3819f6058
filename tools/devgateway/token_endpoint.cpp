/*
 * Issues and checks one shared bearer token, and answers the HTTP routes that hand it out, replace
 * it or report on its use. HandleAuthControl picks the AuthState method by path and HTTP method,
 * while Admit judges the authorization value of a call. They share the token, the options and the
 * counters under one mutex, so a replaced token counts from the next Admit or Grant on.
 */
#include "devgateway/token_endpoint.h"

#include <fmt/format.h>

#include "net/url.h"

namespace kestrune::devgateway {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultToken = "devgateway-token";
constexpr std::string_view kMsgBadMethod = "method {} is not allowed on {}";
constexpr std::string_view kMsgBadBody =
    "the body must be a JSON object with a non-empty \"token\" text";

// Error texts and grant records can carry bytes from the request. With the replace handler,
// invalid UTF-8 becomes U+FFFD, where dump would otherwise throw.
ControlReply reply(int status, const json& body) {
    return {status, body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// The first value of name in a parsed form, empty when absent.
std::string formValue(const net::url::Values& form, const std::string& name) {
    auto it = form.find(name);
    // The list of values is tested as well, since front() on an empty vector is undefined.
    return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

AuthState::AuthState(AuthOptions opts) : opts_(std::move(opts)) {
    // Reads opts_, as the parameter has already been moved from.
    token_ = opts_.require_token.empty() ? std::string(kDefaultToken) : opts_.require_token;
}

// The lock is needed even to read opts_, because Replace can change the required token meanwhile.
bool AuthState::Admit(std::optional<std::string_view> authorization) {
    std::scoped_lock lock(mu_);
    if (opts_.require_token.empty()) {
        return true;
    }
    // An exact match, case included: with token "a", "Bearer a" passes, while "bearer a" or no
    // value is counted as refused.
    if (authorization && *authorization == "Bearer " + opts_.require_token) {
        return true;
    }
    ++refused_calls_;
    return false;
}

ControlReply AuthState::Grant(std::string_view form_text) {
    auto form = net::url::ParseQuery(form_text);
    std::scoped_lock lock(mu_);
    // Counted before any check, so failed requests show up in the statistics too.
    ++token_requests_;
    if (!form) {
        return reply(400, json{{"error", "invalid_request"}});
    }
    // Recorded before the grant is judged, so a refused request can be looked up as well. Of the
    // secret, only its presence is kept. A form that can't be parsed leaves the previous record.
    last_grant_ = json{{"grant_type", formValue(*form, "grant_type")},
                       {"client_id", formValue(*form, "client_id")},
                       {"audience", formValue(*form, "audience")},
                       {"scope", formValue(*form, "scope")},
                       {"has_secret", !formValue(*form, "client_secret").empty()}};
    if (formValue(*form, "grant_type") != "client_credentials") {
        return reply(400, json{{"error", "unsupported_grant_type"}});
    }
    if (!opts_.client_id.empty() && (formValue(*form, "client_id") != opts_.client_id ||
                                     formValue(*form, "client_secret") != opts_.client_secret)) {
        return reply(401, json{{"error", "invalid_client"}});
    }
    return reply(
        200,
        json{{"access_token", token_}, {"expires_in", opts_.expires_in}, {"token_type", "Bearer"}});
}

ControlReply AuthState::Replace(std::string_view body) {
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // ends in the 400 below.
    auto parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("token") || !parsed["token"].is_string() ||
        parsed["token"].get<std::string>().empty()) {
        return reply(400, json{{"error", std::string(kMsgBadBody)}});
    }
    std::scoped_lock lock(mu_);
    token_ = parsed["token"].get<std::string>();
    // Keeps both tokens equal: after "a" is replaced by "b", Grant hands out "b" and Admit refuses
    // "Bearer a". An empty requirement stays empty, so replacing a token never turns checking on.
    if (!opts_.require_token.empty()) {
        opts_.require_token = token_;
    }
    // Optional: if absent or not an integer, such as "60" or 60.5, the former lifetime stays and
    // the answer is still 200.
    if (auto it = parsed.find("expiresIn"); it != parsed.end() && it->is_number_integer()) {
        opts_.expires_in = it->get<int64_t>();
    }
    return reply(200, json::object());
}

json AuthState::Stats() {
    std::scoped_lock lock(mu_);
    return json{{"tokenRequests", token_requests_},
                {"refusedCalls", refused_calls_},
                {"lastGrant", last_grant_}};
}

std::optional<ControlReply> HandleAuthControl(AuthState& auth,
                                              std::string_view method,
                                              std::string_view target,
                                              std::string_view body) {
    // Without a '?', find gives npos and substr keeps the whole target; "/auth?x=1" becomes
    // "/auth".
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/oauth/token") {
        if (method != "POST") {
            return reply(405, json{{"error", fmt::format(kMsgBadMethod, method, path)}});
        }
        return auth.Grant(body);
    }
    if (path == "/auth") {
        if (method == "GET") {
            return reply(200, auth.Stats());
        }
        if (method == "POST") {
            return auth.Replace(body);
        }
        return reply(405, json{{"error", fmt::format(kMsgBadMethod, method, path)}});
    }
    // Tells the caller that the path is not handled here, unlike the 405 for a known path with a
    // wrong method.
    return std::nullopt;
}

}  // namespace kestrune::devgateway
