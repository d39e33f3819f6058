#include "zeebe/oauth.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "net/http_client.h"
#include "net/url.h"
#include "util/json.h"
#include "util/redact.h"

namespace kestrune::zeebe {
namespace {

constexpr std::string_view kMsgToken = "oauth token: ";
constexpr std::string_view kMsgStatus = "oauth token: {} answered {}: {}";
constexpr std::string_view kMsgNotJson = "oauth token: the answer is not a JSON object";
constexpr std::string_view kMsgNoToken = "oauth token: the answer has no access_token";
constexpr std::string_view kMsgBadExpiry = "oauth token: expires_in is not a number of seconds";
constexpr std::string_view kMsgPlugin = "oauth token: {}";

// An error answer is quoted in the log up to this length, secrets redacted.
constexpr size_t kQuotedAnswer = 256;
// Token answers are small; a larger one is not a token endpoint.
constexpr size_t kMaxAnswer = size_t{1} << 20;

void addField(std::string& form, std::string_view name, std::string_view value) {
    if (!form.empty()) {
        form += '&';
    }
    form += name;
    form += '=';
    form += net::url::QueryEscape(value);
}

std::optional<int64_t> seconds(const util::json::Value& value) {
    if (value.is_number_integer()) {
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        return static_cast<int64_t>(value.get<double>());
    }
    if (value.is_string()) {
        // Some servers send the number as text.
        const auto& text = value.get_ref<const std::string&>();
        int64_t n = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty()) {
            return n;
        }
    }
    return std::nullopt;
}

class BearerPlugin final : public grpc::MetadataCredentialsPlugin {
public:
    explicit BearerPlugin(std::shared_ptr<TokenSource> tokens) : tokens_(std::move(tokens)) {}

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
    std::string form;
    addField(form, "grant_type", "client_credentials");
    addField(form, "client_id", settings.ClientId);
    addField(form, "client_secret", settings.ClientSecret);
    if (!settings.TokenAudience.empty()) {
        addField(form, "audience", settings.TokenAudience);
    }
    if (!settings.TokenScope.empty()) {
        addField(form, "scope", settings.TokenScope);
    }
    net::http::Request request;
    request.method = "POST";
    request.url = settings.AuthorizationServerURL;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Accept", "application/json"}};
    request.body = std::move(form);
    request.timeout = settings.Timeout;
    request.max_body = kMaxAnswer;
    auto answer = net::http::Do(request);
    if (!answer) {
        return Wrap(kMsgToken, "", answer.error());
    }
    if (answer->status < 200 || answer->status > 299) {
        std::string quoted = answer->body.substr(0, kQuotedAnswer);
        return Fail(fmt::format(kMsgStatus, settings.AuthorizationServerURL, answer->status,
                                util::RedactText(quoted)));
    }
    auto parsed = util::json::Value::parse(answer->body, nullptr, false);
    if (!parsed.is_object()) {
        return Fail(std::string(kMsgNotJson));
    }
    auto token = parsed.find("access_token");
    if (token == parsed.end() || !token->is_string() || token->get<std::string>().empty()) {
        return Fail(std::string(kMsgNoToken));
    }
    AccessToken out;
    out.Value = token->get<std::string>();
    if (auto expiry = parsed.find("expires_in"); expiry != parsed.end() && !expiry->is_null()) {
        auto secs = seconds(*expiry);
        if (!secs || *secs < 0) {
            return Fail(std::string(kMsgBadExpiry));
        }
        out.ExpiresIn = std::chrono::seconds(*secs);
    }
    return out;
}

TokenSource::TokenSource(FetchFunc fetch, Clock clock)
    : fetch_(std::move(fetch)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

Result<std::string> TokenSource::Token() {
    std::unique_lock lock(mutex_);
    while (true) {
        auto now = clock_();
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
        cv_.wait(lock, [&] { return generation_ != generation; });
        if (!refreshing_ && token_.empty() && !error_.empty()) {
            return Fail(error_);
        }
        if (!token_.empty()) {
            return token_;
        }
    }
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
    auto now = clock_();
    Result<std::string> out = Fail(std::string());
    if (fetched) {
        token_ = fetched->Value;
        error_.clear();
        if (fetched->ExpiresIn) {
            auto lifetime = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                *fetched->ExpiresIn);
            auto margin = std::min<std::chrono::steady_clock::duration>(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRefreshMargin),
                lifetime / 2);
            refresh_at_ = now + (lifetime - margin);
        } else {
            refresh_at_ = std::chrono::steady_clock::time_point::max();
        }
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
