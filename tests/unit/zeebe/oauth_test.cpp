/*
 * Checks how access tokens are cached and how they are requested over HTTP. The caching tests
 * drive a TokenSource through a scripted fetch and a clock that moves when a test moves it, so
 * expiry, refusal and failure limits are hit to the millisecond without sleeping. One test uses
 * real threads instead, to show that callers arriving together share a fetch. The request tests
 * run FetchToken against a local HTTP server and compare the form it posts, the token it parses
 * and the error text it returns.
 */
#include "zeebe/oauth.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/webhook_target.h"

namespace kestrune::zeebe {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using SteadyTime = std::chrono::steady_clock::time_point;

// A token source over a scripted fetch and a hand-moved clock.
struct Fixture {
    SteadyTime now{seconds(1000)};
    int fetches = 0;
    std::optional<seconds> expires_in = seconds(3600);
    bool failing = false;
    // Both lambdas capture this, so a Fixture must stay where it was built, and the members they
    // read are declared above tokens to be initialised first. The counter rises before the failure
    // check, so a failed fetch uses up a number too: after one failure the next token is "t2".
    TokenSource tokens{[this]() -> Result<AccessToken> {
                           ++fetches;
                           if (failing) {
                               return Fail(std::string("oauth token: down"));
                           }
                           return AccessToken{"t" + std::to_string(fetches), expires_in};
                       },
                       [this] { return now; }};

    std::string token() {
        auto got = tokens.Token();
        return got ? *got : "error: " + got.error().Text();
    }
};

TEST(TokenSource, KeepsTheTokenUntilShortlyBeforeItExpires) {
    struct Case {
        std::optional<seconds> expires_in;
        seconds still_cached;  // after the fetch
        seconds renewed;
    };
    const Case cases[] = {
        {seconds(3600), seconds(3569), seconds(3570)},  // 30 s before
        {seconds(10), seconds(4), seconds(5)},          // short lifetimes: half way
        {std::nullopt, seconds(1000000), seconds(0)},   // no expires_in: kept until refused
    };
    for (const auto& c : cases) {
        // The trace shows -1 for the case without expires_in, since count() needs a value.
        SCOPED_TRACE(c.expires_in ? c.expires_in->count() : -1);
        Fixture f;
        f.expires_in = c.expires_in;
        const auto start = f.now;
        EXPECT_EQ(f.token(), "t1");
        f.now = start + c.still_cached;
        EXPECT_EQ(f.token(), "t1");
        EXPECT_EQ(f.fetches, 1);
        // A renewed time of zero marks the case with no expiry, where there is no renewal moment
        // to check.
        if (c.renewed > seconds(0)) {
            f.now = start + c.renewed;
            EXPECT_EQ(f.token(), "t2");
            EXPECT_EQ(f.fetches, 2);
        }
    }
}

TEST(TokenSource, RefusalsRenewTheTokenAtMostOncePerFiveSeconds) {
    Fixture f;
    EXPECT_EQ(f.token(), "t1");
    // The first refusal renews at once although t1 was fetched at this same moment: the limit runs
    // from the last renewal after a refusal, not from the first fetch.
    f.tokens.Refused();
    EXPECT_EQ(f.token(), "t2");
    f.now += seconds(4);
    f.tokens.Refused();  // too soon: the new token is kept
    EXPECT_EQ(f.token(), "t2");
    // 4 s + 1 s puts the clock exactly 5 s after t2 was fetched, so the bound itself already
    // allows a renewal.
    f.now += seconds(1);
    f.tokens.Refused();
    EXPECT_EQ(f.token(), "t3");
    EXPECT_EQ(f.tokens.Fetches(), 3U);
}

TEST(TokenSource, AFailedFetchIsAnsweredForASecondThenTriedAgain) {
    Fixture f;
    f.failing = true;
    EXPECT_EQ(f.token(), "error: oauth token: down");
    f.now += std::chrono::milliseconds(900);
    EXPECT_EQ(f.token(), "error: oauth token: down");
    EXPECT_EQ(f.fetches, 1);
    f.failing = false;
    // 900 ms + 100 ms is exactly one second after the failure; the remembered error no longer
    // counts from that moment on.
    f.now += std::chrono::milliseconds(100);
    EXPECT_EQ(f.token(), "t2");
}

TEST(TokenSource, ConcurrentCallersShareOneFetch) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> fetches{0};
    std::promise<void> started;
    TokenSource tokens([&]() -> Result<AccessToken> {
        // fetch_add returns the old value, so one call sees 0. A surplus fetch must not reach
        // set_value, which throws when the promise is already set; it shows up in the final count
        // instead.
        if (fetches.fetch_add(1) == 0) {
            started.set_value();
        }
        released.wait();
        return AccessToken{"shared", seconds(3600)};
    });
    std::vector<std::future<Result<std::string>>> callers;
    for (int i = 0; i < 8; ++i) {
        callers.push_back(std::async(std::launch::async, [&] { return tokens.Token(); }));
    }
    ASSERT_EQ(started.get_future().wait_for(seconds(10)), std::future_status::ready);
    release.set_value();
    for (auto& caller : callers) {
        ASSERT_EQ(caller.wait_for(seconds(10)), std::future_status::ready);
        auto got = caller.get();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, "shared");
    }
    EXPECT_EQ(fetches.load(), 1);
}

TEST(FetchToken, PostsTheClientCredentialsAsAForm) {
    testing::WebhookTarget server;
    // The server sends expires_in as a JSON string, "120", and the test expects it to be read like
    // a number.
    server.SetReply("/token", testing::Answer(200, "application/json",
                                              R"({"access_token":"abc","expires_in":"120",)"
                                              R"("token_type":"Bearer"})"));
    OAuthSettings settings{"my id", "s&cret", server.URL("/token"), "zeebe-api", ""};
    auto token = FetchToken(settings);
    ASSERT_TRUE(token) << token.error().Text();
    EXPECT_EQ(token->Value, "abc");
    EXPECT_EQ(token->ExpiresIn, seconds(120));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    ASSERT_NE(requests[0].Header("Content-Type"), nullptr);
    EXPECT_EQ(*requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    // The space becomes + and the & inside the secret becomes %26; sent raw, it would end
    // client_secret early and start a new field. The empty last setting adds no scope field.
    EXPECT_EQ(requests[0].body,
              "grant_type=client_credentials&client_id=my+id&client_secret=s%26cret"
              "&audience=zeebe-api");
}

TEST(FetchToken, BadAnswersAreErrorsWithoutTheSecret) {
    struct Case {
        testing::TargetReply reply;
        std::string error;
    };
    const Case cases[] = {
        {testing::Answer(401, "application/json", R"({"error":"invalid_client"})"),
         "answered 401: {\"error\":\"invalid_client\"}"},
        {testing::Answer(200, "application/json", R"({"token_type":"Bearer"})"),
         "oauth token: the answer has no access_token"},
        {testing::Answer(200, "text/plain", "hello"),
         "oauth token: the answer is not a JSON object"},
        {testing::Answer(200, "application/json", R"({"access_token":"a","expires_in":"x"})"),
         "oauth token: expires_in is not a number of seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        testing::WebhookTarget server;
        server.SetReply("/token", c.reply);
        auto token = FetchToken({"id", "the-secret", server.URL("/token"), "", "scope-1"});
        ASSERT_FALSE(token);
        EXPECT_THAT(token.error().Text(), HasSubstr(c.error));
        EXPECT_THAT(token.error().Text(), ::testing::Not(HasSubstr("the-secret")));
        EXPECT_THAT(server.Requests().at(0).body, HasSubstr("&scope=scope-1"));
    }
    // No test server is started for this address, so the error comes from the failed connection
    // and not from an answer.
    auto unreachable = FetchToken({"id", "the-secret", "http://127.0.0.1:1/token", "", ""});
    ASSERT_FALSE(unreachable);
    EXPECT_THAT(unreachable.error().Text(), HasSubstr("oauth token: Post "));
}

}  // namespace
}  // namespace kestrune::zeebe
