#pragma once

// Named credential profiles: a description's profile member makes its call with credentials and
// TLS settings kept in the configuration, which are only ever sent to the profile's hosts.
// Loaded and checked once at start-up; immutable afterwards except for the OAuth token cache,
// which is thread-safe.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "net/http_client.h"
#include "net/http_loop.h"
#include "net/oauth_token.h"
#include "net/url.h"
#include "util/result.h"

namespace kestrune::webhook {

// "api.example.com" (any port), "api.example.com:8443", "*.example.com" (any subdomain, not the
// domain itself), "[::1]:8443". Names compare without regard to letter case.
struct HostPattern {
    std::string host;  // lower case, without the "*." and without brackets
    bool subdomains = false;
    std::string port;  // empty: any port
};

// Fails with a text naming what is wrong (never the pattern itself).
Result<HostPattern> ParseHostPattern(std::string_view text);
// Whether target's host and port (the scheme's default when the URL has none) fit a pattern.
bool HostMatches(const std::vector<HostPattern>& hosts, const net::url::URL& target);

// One OAuth 2.0 client's token, shared by every call of its profile: fetched on first use on
// the event loop, renewed before it runs out, one fetch at a time (callers meanwhile wait for
// its outcome without holding a thread).
class TokenCache : public std::enable_shared_from_this<TokenCache> {
public:
    using Done = std::function<void(Result<std::string>)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The target refusing a token renews it at most this often.
    static constexpr std::chrono::seconds kRefusedRenewalGap{5};
    // After a failed fetch, callers get its error for this long instead of fetching again.
    static constexpr std::chrono::seconds kFailureHold{1};

    TokenCache(std::string profile, net::oauth::ClientCredentials credentials, Clock clock = {});

    // done gets the token (or the fetch's error), on the calling thread when one is cached, else
    // on the loop's thread. Dropped unrun when the loop is closed.
    void Get(const std::shared_ptr<net::http::Loop>& loop, Done done);
    // The target answered 401 to used. Whether another attempt may have a different token: a
    // renewal is under way or done, or this refusal started one (at most once per
    // kRefusedRenewalGap).
    bool Refused(const std::string& used);
    // Token requests sent so far.
    uint64_t Fetches() const;

private:
    void fetched(Result<net::http::Response> answer);

    const std::string profile_;
    const net::oauth::ClientCredentials credentials_;
    const Clock clock_;
    mutable std::mutex mutex_;  // guards the members below
    bool fetching_ = false;
    std::vector<Done> waiters_;
    std::string token_;
    std::chrono::steady_clock::time_point refresh_at_{};
    std::string error_;
    std::chrono::steady_clock::time_point error_until_{};
    std::optional<std::chrono::steady_clock::time_point> last_renewal_;
    uint64_t fetches_ = 0;
};

enum class AuthType { kNone, kBasic, kBearer, kApiKey, kOAuth2 };

struct Profile {
    std::string name;
    std::vector<HostPattern> hosts;
    AuthType type = AuthType::kNone;
    // The header the credential travels in (Authorization or the API key's); empty for an API
    // key in the query.
    std::string header;
    std::string header_value;  // fixed credentials; OAuth's comes from tokens
    std::string query_name;    // an API key in the query
    std::string query_value;
    std::shared_ptr<TokenCache> tokens;  // OAuth only
    std::string client_certificate;
    std::string client_key;
    std::string ca_certificate;
    // The credential values as they may appear in a text (raw and query-escaped), for Scrub.
    std::vector<std::string> secrets;
};

using ProfileSet = std::map<std::string, std::shared_ptr<const Profile>>;

// Reads a secret file: its content without one trailing line break.
using ReadFileFunc = std::function<Result<std::string>(const std::string& path)>;
Result<std::string> ReadSecretFile(const std::string& path);

// Checks and resolves the configured profiles (secret files read, certificates loaded). Fails
// with "Webhook.Profiles.<name>: <key> ..." naming the key, never its value.
Result<ProfileSet> LoadProfiles(const std::map<std::string, config::WebhookProfile>& cfg,
                                const ReadFileFunc& read = ReadSecretFile);

// Set once at start-up, before any call.
void SetProfiles(ProfileSet profiles);

// The profile a call to target may use: fails (as a failure of the description) for an unknown
// name or a host outside the profile's hosts, naming both.
Result<std::shared_ptr<const Profile>> ProfileFor(const std::string& name,
                                                  const net::url::URL& target);

// Puts the profile's fixed credential, TLS files and redirect guard on the request; a header of
// the credential's name is replaced. OAuth's header is added by SetToken.
void ApplyProfile(const Profile& profile, net::http::Request& request);
void SetToken(net::http::Request& request, const std::string& token);

// The request as it may be shown: the profile's credential values replaced by "***".
net::http::Request Redacted(const Profile& profile, net::http::Request request);

// text with every credential value of the profile replaced by "***".
std::string Scrub(const Profile& profile, std::string text);

}  // namespace kestrune::webhook
