#include "webhook/profiles.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_loop.h"
#include "net/url.h"
#include "support/webhook_target.h"

namespace kestrune::webhook {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<HostPattern> patterns(const std::vector<std::string>& texts) {
    std::vector<HostPattern> out;
    for (const auto& text : texts) {
        auto pattern = ParseHostPattern(text);
        EXPECT_TRUE(pattern) << text;
        if (pattern) {
            out.push_back(*pattern);
        }
    }
    return out;
}

TEST(HostPatternTest, MatchesNamesPortsAndSubdomains) {
    const auto hosts =
        patterns({"api.crm.example.com", "*.crm.example.com:8443", "127.0.0.1:9000", "[::1]:81"});
    struct Case {
        std::string url;
        bool match;
    };
    const Case cases[] = {
        {"https://api.crm.example.com/x", true},
        {"http://API.CRM.example.com:1234/x", true},  // any port, any letter case
        {"https://api.crm.example.com./x", true},     // a fully qualified name
        {"https://eu.crm.example.com:8443/", true},
        {"https://a.b.crm.example.com:8443/", true},
        {"https://eu.crm.example.com/", false},    // port 443, not 8443
        {"https://crm.example.com:8443/", false},  // the domain itself is no subdomain
        {"https://evilcrm.example.com:8443/", false},
        {"https://api.crm.example.com.evil.org/", false},
        {"http://127.0.0.1:9000/", true},
        {"http://127.0.0.1:9001/", false},
        {"http://127.0.0.1/", false},
        {"http://[::1]:81/", true},
        {"http://user@evil.org/?host=api.crm.example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = net::url::Parse(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(HostMatches(hosts, *url), c.match);
    }
}

TEST(HostPatternTest, RefusesMalformedPatterns) {
    for (const char* text :
         {"", "*.", "a b.example.com", "api.example.com:", "api.example.com:0",
          "api.example.com:70000", "api.example.com:8x", "*.a.*.com", "[::1", "[::1]x", "a/b"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseHostPattern(text));
    }
}

// Files the reader knows, by path.
ReadFileFunc files(std::map<std::string, std::string> contents) {
    return [contents](const std::string& path) -> Result<std::string> {
        auto found = contents.find(path);
        if (found == contents.end()) {
            return Fail(std::string("No such file or directory"));
        }
        return found->second;
    };
}

config::WebhookProfile profileWith(config::WebhookAuth auth) {
    config::WebhookProfile profile;
    profile.Hosts = std::vector<std::string>{"api.example.com"};
    profile.Auth = std::move(auth);
    return profile;
}

TEST(LoadProfilesTest, RefusesIncompleteProfilesNamingKeyNotValue) {
    auto with = [](auto change) {
        config::WebhookAuth auth;
        change(auth);
        return profileWith(auth);
    };
    struct Case {
        config::WebhookProfile profile;
        std::string want;
    };
    config::WebhookProfile no_hosts;
    const Case cases[] = {
        {no_hosts, "Webhook.Profiles.crm: Hosts is required (at least one host)"},
        {with([](auto& a) { a.Type = "digest"; }),
         "Webhook.Profiles.crm: Auth.Type must be basic, bearer, apikey or oauth2"},
        {with([](auto& a) { a.Token = "s3cret-token"; }),
         "Webhook.Profiles.crm: Auth.Type is required when Auth has other keys"},
        {with([](auto& a) { a.Type = "basic"; }),
         "Webhook.Profiles.crm: Auth.Username is required"},
        {with([](auto& a) {
             a.Type = "basic";
             a.Username = "u";
         }),
         "Webhook.Profiles.crm: Auth.Password or Auth.PasswordFile is required"},
        {with([](auto& a) {
             a.Type = "basic";
             a.Username = "u";
             a.PasswordFile = "/missing/s3cret-path";
         }),
         "Webhook.Profiles.crm: Auth.PasswordFile cannot be read: No such file or directory"},
        {with([](auto& a) {
             a.Type = "bearer";
             a.Token = "s3cret-token";
             a.TokenFile = "/run/token";
         }),
         "Webhook.Profiles.crm: set only one of Auth.Token and Auth.TokenFile"},
        {with([](auto& a) {
             a.Type = "apikey";
             a.Name = "X-Key";
             a.In = "cookie";
             a.Value = "s3cret-key";
         }),
         "Webhook.Profiles.crm: Auth.In must be header or query"},
        {with([](auto& a) {
             a.Type = "oauth2";
             a.TokenURL = "ftp://idp/token";
             a.ClientId = "id";
             a.ClientSecret = "s3cret";
         }),
         "Webhook.Profiles.crm: Auth.TokenURL is not an http or https URL"},
        {with([](auto& a) {
             a.Type = "oauth2";
             a.TokenURL = "https://idp/token";
             a.ClientId = "id";
         }),
         "Webhook.Profiles.crm: Auth.ClientSecret or Auth.ClientSecretFile is required"},
        {with([](auto& a) {
             a.Type = "oauth2";
             a.TokenURL = "https://idp/token";
             a.ClientId = "id";
             a.ClientSecret = "s3cret";
             a.ClientAuth = "jwt";
         }),
         "Webhook.Profiles.crm: Auth.ClientAuth must be body or basic"},
    };
    for (const auto& c : cases) {
        auto loaded = LoadProfiles({{"crm", c.profile}}, files({}));
        ASSERT_FALSE(loaded) << c.want;
        EXPECT_EQ(loaded.error().Text(), c.want);
        EXPECT_THAT(loaded.error().Text(), Not(HasSubstr("s3cret")));
    }

    auto bad_host = profileWith({});
    bad_host.Hosts->push_back("a b");
    auto loaded = LoadProfiles({{"crm", bad_host}}, files({}));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Text(),
              "Webhook.Profiles.crm: Hosts[1] is not a host name, host:port or *.domain");

    auto half_tls = profileWith({});
    half_tls.ClientCertificate = "/etc/crm.crt";
    loaded = LoadProfiles({{"crm", half_tls}}, files({}));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Text(),
              "Webhook.Profiles.crm: ClientCertificate and ClientKey go together");
}

net::http::Request requestTo(const std::string& url) {
    net::http::Request request;
    request.method = "GET";
    request.url = url;
    request.parsed_url = *net::url::Parse(url);
    request.headers = {{"Authorization", "Bearer from-description"}, {"X-Trace", "1"}};
    return request;
}

TEST(LoadProfilesTest, CredentialsGoOnTheRequestAndAreRedacted) {
    config::WebhookAuth basic;
    basic.Type = "basic";
    basic.Username = "alice";
    basic.PasswordFile = "/run/credentials/pw";
    config::WebhookAuth key;
    key.Type = "ApiKey";
    key.Name = "api_key";
    key.In = "query";
    key.Value = "k&y";
    auto loaded = LoadProfiles({{"basic", profileWith(basic)}, {"key", profileWith(key)}},
                               files({{"/run/credentials/pw", "open sesame"}}));
    ASSERT_TRUE(loaded) << loaded.error().Text();

    const auto& basic_profile = *loaded->at("basic");
    auto request = requestTo("https://api.example.com/x");
    ApplyProfile(basic_profile, request);
    // "alice:open sesame" in base64; the description's header of that name is replaced.
    EXPECT_THAT(request.headers,
                ::testing::ElementsAre(std::pair<std::string, std::string>{"X-Trace", "1"},
                                       std::pair<std::string, std::string>{
                                           "Authorization", "Basic YWxpY2U6b3BlbiBzZXNhbWU="}));
    ASSERT_TRUE(request.redirect_allowed);
    EXPECT_TRUE(request.redirect_allowed(*net::url::Parse("https://api.example.com/y")));
    EXPECT_FALSE(request.redirect_allowed(*net::url::Parse("https://evil.example.com/y")));
    auto shown = Redacted(basic_profile, request);
    EXPECT_EQ(shown.headers.back().second, "***");

    const auto& key_profile = *loaded->at("key");
    request = requestTo("https://api.example.com/x?a=1&api_key=forged");
    ApplyProfile(key_profile, request);
    EXPECT_EQ(request.url, "https://api.example.com/x?a=1&api_key=k%26y");
    EXPECT_EQ(Redacted(key_profile, request).url, "https://api.example.com/x?a=1&api_key=***");
    EXPECT_EQ(Scrub(key_profile, "Get \"" + request.url + "\": EOF"),
              "Get \"https://api.example.com/x?a=1&api_key=***\": EOF");
}

TEST(ProfileForTest, UnknownProfileAndForeignHostNameBoth) {
    config::WebhookAuth bearer;
    bearer.Type = "bearer";
    bearer.Token = "t0ken";
    auto loaded = LoadProfiles({{"crm", profileWith(bearer)}}, files({}));
    ASSERT_TRUE(loaded);
    SetProfiles(*loaded);
    auto to = [](const std::string& url) { return *net::url::Parse(url); };

    EXPECT_TRUE(ProfileFor("crm", to("https://api.example.com/x")));
    auto unknown = ProfileFor("erp", to("https://api.example.com/x"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Text(),
              R"(unknown webhook profile "erp" for host "api.example.com:443")");
    auto foreign = ProfileFor("crm", to("http://evil.example.org:8080/x"));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().Text(),
              R"(webhook profile "crm" may not be used for host "evil.example.org:8080")");
    SetProfiles({});
}

// Waits (bounded) until n outcomes have arrived.
class Outcomes {
public:
    void Add(Result<std::string> outcome) {
        std::scoped_lock lock(mutex_);
        got_.push_back(outcome ? *outcome : "error: " + outcome.error().Text());
        cv_.notify_all();
    }
    std::vector<std::string> Wait(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
        return got_;
    }

private:
    std::mutex mutex_;  // guards got_
    std::condition_variable cv_;
    std::vector<std::string> got_;
};

// Callers that ask at once share one fetch; a refusal renews once within the gap, and a
// refusal of a token already replaced asks for no renewal of its own.
TEST(TokenCacheTest, OneFetchForManyCallersAndOneRenewalPerRefusal) {
    testing::WebhookTarget idp;
    idp.SetReply("/token", testing::Answer(200, "application/json",
                                           R"({"access_token":"at","expires_in":3600})"));
    auto loop = net::http::Loop::Start();
    ASSERT_TRUE(loop);
    auto now = std::chrono::steady_clock::now();
    net::oauth::ClientCredentials credentials;
    credentials.TokenURL = idp.URL("/token");
    credentials.ClientId = "id";
    credentials.ClientSecret = "secret";
    auto cache = std::make_shared<TokenCache>("crm", credentials, [&now] { return now; });

    Outcomes first;
    constexpr std::size_t kCallers = 20;
    for (std::size_t i = 0; i < kCallers; ++i) {
        cache->Get(*loop, [&first](Result<std::string> token) { first.Add(std::move(token)); });
    }
    EXPECT_EQ(first.Wait(kCallers), std::vector<std::string>(kCallers, "at"));
    EXPECT_EQ(cache->Fetches(), 1U);
    EXPECT_EQ(idp.RequestCount(), 1U);

    EXPECT_TRUE(cache->Refused("at"));
    EXPECT_TRUE(cache->Refused("older"));  // already replaced: another attempt may succeed
    Outcomes second;
    cache->Get(*loop, [&second](Result<std::string> token) { second.Add(std::move(token)); });
    EXPECT_EQ(second.Wait(1), std::vector<std::string>{"at"});
    EXPECT_EQ(cache->Fetches(), 2U);
    // Refused again within the gap: no renewal, the call's answer stands.
    EXPECT_FALSE(cache->Refused("at"));
    now += TokenCache::kRefusedRenewalGap;
    EXPECT_TRUE(cache->Refused("at"));
    (*loop)->Close();
}

}  // namespace
}  // namespace kestrune::webhook
