#pragma once

// The OAuth 2.0 client-credentials grant as one HTTP exchange: the form-encoded POST and the
// reading of its answer. Who sends it (blocking or on the event loop) and how long the token is
// kept are the caller's. Stateless.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "util/result.h"

namespace kestrune::net::oauth {

struct ClientCredentials {
    std::string TokenURL;
    std::string ClientId;
    std::string ClientSecret;
    std::string Audience;    // empty: not sent
    std::string Scope;       // empty: not sent
    bool BasicAuth = false;  // client id and secret as HTTP Basic instead of in the form
    std::chrono::milliseconds Timeout{10000};
};

struct AccessToken {
    std::string Value;
    // Lifetime from the answer's expires_in; absent: kept until a call is refused.
    std::optional<std::chrono::seconds> ExpiresIn;
};

// A token is renewed this long before it expires (half its lifetime when that is shorter).
inline constexpr std::chrono::seconds kRefreshMargin{30};

// The POST of grant_type, client_id and client_secret (or HTTP Basic), audience and scope.
http::Request TokenRequest(const ClientCredentials& credentials);

// The token from the exchange's outcome. Fails with "oauth token: ..." naming the transport
// error or the endpoint's status (its answer quoted, redacted); the secret never appears.
Result<AccessToken> TokenAnswer(const ClientCredentials& credentials,
                                Result<http::Response> answer);

// "Basic " and the base64 of "user:password".
std::string BasicAuthorization(std::string_view user, std::string_view password);

// When a token fetched at now should be renewed.
std::chrono::steady_clock::time_point RefreshAt(std::chrono::steady_clock::time_point now,
                                                const AccessToken& token);

}  // namespace kestrune::net::oauth
