/*
 * Supplies the bearer token that gRPC attaches to each gateway call. For a call, the plugin asks
 * the shared TokenSource, which answers from its cache or runs the fetch function it was built
 * with; FetchToken is such a fetch, made over HTTP. A mutex guards the cached token, the last
 * error and the refresh state, but is released while a fetch runs. Refused drops a token the
 * gateway rejected, so that the next Token call fetches again.
 */
#include "zeebe/oauth.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "net/http_client.h"

namespace kestrune::zeebe {
namespace {

constexpr std::string_view kMsgToken = "oauth token: ";
constexpr std::string_view kMsgPlugin = "oauth token: {}";

class BearerPlugin final : public grpc::MetadataCredentialsPlugin {
public:
    explicit BearerPlugin(std::shared_ptr<TokenSource> tokens) : tokens_(std::move(tokens)) {}

    // Token may wait for an HTTP fetch, so gRPC must run GetMetadata off the thread that makes the
    // call.
    bool IsBlocking() const override { return true; }
    const char* GetType() const override { return "kestrune-oauth"; }

    grpc::Status GetMetadata(grpc::string_ref /*service_url*/,
                             grpc::string_ref /*method_name*/,
                             const grpc::AuthContext& /*channel_auth_context*/,
                             std::multimap<grpc::string, grpc::string>* metadata) override {
        try {
            auto token = tokens_->Token();
            if (!token) {
                // The call fails like one to an unreachable gateway, so the worker backs off.
                return {grpc::StatusCode::UNAVAILABLE, token.error().Text()};
            }
            // gRPC metadata keys must be lower case.
            metadata->emplace("authorization", "Bearer " + *token);
            return grpc::Status::OK;
        } catch (const std::exception& e) {
            return {grpc::StatusCode::UNAVAILABLE, fmt::format(kMsgPlugin, e.what())};
        }
    }

private:
    std::shared_ptr<TokenSource> tokens_;
};

}  // namespace

Result<AccessToken> FetchToken(const OAuthSettings& settings) {
    net::oauth::ClientCredentials credentials;
    credentials.TokenURL = settings.AuthorizationServerURL;
    credentials.ClientId = settings.ClientId;
    credentials.ClientSecret = settings.ClientSecret;
    credentials.Audience = settings.TokenAudience;
    credentials.Scope = settings.TokenScope;
    credentials.Timeout = settings.Timeout;
    return net::oauth::TokenAnswer(credentials,
                                   net::http::Do(net::oauth::TokenRequest(credentials)));
}

TokenSource::TokenSource(FetchFunc fetch, Clock clock)
    : fetch_(std::move(fetch)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

Result<std::string> TokenSource::Token() {
    std::unique_lock lock(mutex_);
    while (true) {
        auto now = clock_();
        // Refused empties token_ and leaves refresh_at_ alone, so both have to be checked.
        if (!token_.empty() && now < refresh_at_) {
            return token_;
        }
        if (!error_.empty() && now < error_until_) {
            return Fail(error_);
        }
        if (!refreshing_) {
            break;
        }
        // Another caller is fetching: take its outcome.
        auto generation = generation_;
        // Waits on the count, not on refreshing_: another refresh may already have begun by the
        // time this thread wakes, yet the one it waited for has ended.
        cv_.wait(lock, [&] { return generation_ != generation; });
        if (!refreshing_ && token_.empty() && !error_.empty()) {
            return Fail(error_);
        }
        if (!token_.empty()) {
            return token_;
        }
    }
    // Set before the lock is released, so that callers arriving during the fetch wait instead of
    // starting their own.
    refreshing_ = true;
    ++fetches_;
    lock.unlock();
    Result<AccessToken> fetched = Fail(std::string(kMsgToken) + "no fetch");
    try {
        fetched = fetch_();
    } catch (const std::exception& e) {
        fetched = Fail(std::string(kMsgToken) + e.what());
    }
    lock.lock();
    refreshing_ = false;
    ++generation_;
    // Read again after the fetch, so a slow one does not use up the hold: a failure at 10 s is
    // repeated to callers until just before 11 s.
    auto now = clock_();
    Result<std::string> out = Fail(std::string());
    if (fetched) {
        token_ = fetched->Value;
        error_.clear();
        refresh_at_ = net::oauth::RefreshAt(now, *fetched);
        out = token_;
    } else {
        token_.clear();
        error_ = fetched.error().Text();
        error_until_ = now + kFailureHold;
        out = Fail(error_);
    }
    cv_.notify_all();
    return out;
}

void TokenSource::Refused() {
    std::scoped_lock lock(mutex_);
    auto now = clock_();
    if (token_.empty() || refreshing_) {
        return;
    }
    // After a refusal at 0 s that dropped the token, one at 3 s is ignored and one at 5 s drops
    // the token again.
    if (last_refused_ && now - *last_refused_ < kRefusedRefreshGap) {
        return;
    }
    last_refused_ = now;
    token_.clear();
}

uint64_t TokenSource::Fetches() const {
    std::scoped_lock lock(mutex_);
    return fetches_;
}

std::shared_ptr<grpc::CallCredentials> BearerCredentials(std::shared_ptr<TokenSource> tokens) {
    return grpc::experimental::MetadataCredentialsFromPlugin(
        std::make_unique<BearerPlugin>(std::move(tokens)), GRPC_SECURITY_NONE);
}

}  // namespace kestrune::zeebe
