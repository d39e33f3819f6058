#pragma once

// Bearer tokens for a secured gateway: OAuth 2.0 client credentials fetched from a token
// endpoint, cached until shortly before they expire, and attached to every gateway call.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "net/oauth_token.h"
#include "util/result.h"

namespace kestrune::zeebe {

struct OAuthSettings {
    std::string ClientId;
    std::string ClientSecret;
    std::string AuthorizationServerURL;
    std::string TokenAudience;  // empty: not sent
    std::string TokenScope;     // empty: not sent
    std::chrono::milliseconds Timeout{10000};
};

using AccessToken = net::oauth::AccessToken;

// One client-credentials grant: a form-encoded POST of grant_type, client_id, client_secret,
// audience and scope. Fails with "oauth token: ..." (the secret never appears in it).
Result<AccessToken> FetchToken(const OAuthSettings& settings);

// The cached token of one client. Thread-safe: one refresh at a time, the other callers wait
// for its outcome.
class TokenSource {
public:
    using FetchFunc = std::function<Result<AccessToken>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A token is renewed this long before it expires (half its lifetime when that is shorter).
    static constexpr std::chrono::seconds kRefreshMargin = net::oauth::kRefreshMargin;
    // Refusals by the gateway renew the token at most this often.
    static constexpr std::chrono::seconds kRefusedRefreshGap{5};
    // After a failed fetch, callers get the same error for this long instead of fetching again.
    static constexpr std::chrono::seconds kFailureHold{1};

    explicit TokenSource(FetchFunc fetch, Clock clock = nullptr);

    // The cached token, or a fresh one when there is none or it is about to expire.
    Result<std::string> Token();
    // A call was refused as unauthenticated: the next Token fetches anew, unless that was
    // already done within kRefusedRefreshGap.
    void Refused();
    // Fetches attempted so far.
    uint64_t Fetches() const;

private:
    const FetchFunc fetch_;
    const Clock clock_;
    mutable std::mutex mutex_;    // guards the members below
    std::condition_variable cv_;  // a refresh ended
    bool refreshing_ = false;
    uint64_t generation_ = 0;  // refreshes ended
    std::string token_;
    std::chrono::steady_clock::time_point refresh_at_{};
    std::string error_;
    std::chrono::steady_clock::time_point error_until_{};
    std::optional<std::chrono::steady_clock::time_point> last_refused_;
    uint64_t fetches_ = 0;
};

// Call credentials that put "authorization: Bearer <token>" on every call, fetching on gRPC's
// own threads. Sent on plain-text connections too (a gateway behind a TLS-terminating proxy).
std::shared_ptr<grpc::CallCredentials> BearerCredentials(std::shared_ptr<TokenSource> tokens);

}  // namespace kestrune::zeebe
