#include "webhook/retry.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "webhook/webhook.h"

namespace kestrune::webhook {
namespace {

using std::chrono::milliseconds;
using util::json::Value;

Value json(const std::string& text) {
    auto parsed = util::json::Parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Value();
}

RetryPolicy policyOf(const std::string& text) {
    auto parsed = ParseRetryPolicy(json(text), "retry");
    EXPECT_TRUE(parsed) << text << ": " << parsed.error().Text();
    return parsed && *parsed ? **parsed : RetryPolicy{};
}

TEST(CallTimeout, MillisecondsOrDurationsWithinTheLock) {
    struct Case {
        const char* value;
        int64_t want_ms;  // -1: absent
    };
    const Case cases[] = {
        {"null", -1},       {"500", 500},        {"\"500\"", 500},
        {"1", 1},           {"\"PT0.5S\"", 500}, {"\"PT4M30S\"", 270000},
        {"270000", 270000}, {"\"pt2s\"", 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto parsed = ParseCallTimeout(json(c.value), "timeout");
        ASSERT_TRUE(parsed) << parsed.error().Text();
        if (c.want_ms < 0) {
            EXPECT_FALSE(*parsed);
        } else {
            ASSERT_TRUE(*parsed);
            EXPECT_EQ((*parsed)->count(), c.want_ms);
        }
    }
}

TEST(CallTimeout, OutOfRangeOrMalformedIsRefused) {
    struct Case {
        const char* value;
        const char* want;
    };
    const Case cases[] = {
        {"0", "timeout must be between 1 ms and 270000 ms (30 s less than the job lock), got 0"},
        {"270001",
         "timeout must be between 1 ms and 270000 ms (30 s less than the job lock), got 270001"},
        {"\"PT5M\"",
         "timeout must be between 1 ms and 270000 ms (30 s less than the job lock), got \"PT5M\""},
        {"-5", "timeout must be between 1 ms and 270000 ms (30 s less than the job lock), got -5"},
        {"1.5", "timeout must be milliseconds or an ISO-8601 duration such as \"PT30S\", got 1.5"},
        {"\"soon\"",
         "timeout must be milliseconds or an ISO-8601 duration such as \"PT30S\", got \"soon\""},
        {"true",
         "timeout must be milliseconds or an ISO-8601 duration such as \"PT30S\", got true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto parsed = ParseCallTimeout(json(c.value), "timeout");
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().Text(), c.want);
    }
}

TEST(RetryPolicyParse, DefaultsAndMembers) {
    const RetryPolicy defaults = policyOf("{}");
    EXPECT_EQ(defaults.attempts, 3);
    EXPECT_EQ(defaults.back_off, milliseconds(1000));
    EXPECT_EQ(defaults.max_back_off, milliseconds(300000));
    EXPECT_EQ(defaults.multiplier, 2);
    EXPECT_TRUE(defaults.jitter);
    EXPECT_TRUE(defaults.network);

    const RetryPolicy set = policyOf(
        R"({"on":["503",429,"4XX"],"attempts":5,"backOff":"PT2S","maxBackOff":60000,
            "multiplier":1.5,"jitter":false})");
    EXPECT_EQ(set.attempts, 5);
    EXPECT_EQ(set.back_off, milliseconds(2000));
    EXPECT_EQ(set.max_back_off, milliseconds(60000));
    EXPECT_EQ(set.multiplier, 1.5);
    EXPECT_FALSE(set.jitter);
    EXPECT_FALSE(set.network);
    // Configuration files name members in their own case.
    const RetryPolicy cased = policyOf(R"({"Attempts":"4","BackOff":"PT1S","Jitter":"false"})");
    EXPECT_EQ(cased.attempts, 4);
    EXPECT_FALSE(cased.jitter);

    auto absent = ParseRetryPolicy(Value(), "retry");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}

TEST(RetryPolicyParse, MalformedIsRefused) {
    struct Case {
        const char* value;
        const char* want;
    };
    const Case cases[] = {
        {"5", "retry must be an object, got 5"},
        {R"({"on":"5xx"})",
         R"(retry.on must be a list of codes ("503"), classes ("5xx") and "network", got "5xx")"},
        {R"({"on":["5xx","6xx"]})",
         R"(retry.on[1] "6xx" is neither a code (100-599), a class (1xx-5xx) nor "network")"},
        {R"({"attempts":0})", "retry.attempts must be a whole number from 1 to 2147483647, got 0"},
        {R"({"attempts":2.5})",
         "retry.attempts must be a whole number from 1 to 2147483647, got 2.5"},
        {R"({"backOff":"1s"})",
         R"(retry.backOff must be milliseconds or an ISO-8601 duration such as "PT1S", got "1s")"},
        {R"({"maxBackOff":"-PT1S"})", R"(retry.maxBackOff must not be negative, got "-PT1S")"},
        {R"({"multiplier":0.5})", "retry.multiplier must be a number from 1 to 1000, got 0.5"},
        {R"({"jitter":"yes"})", R"(retry.jitter must be true or false, got "yes")"},
        {R"({"tries":3})", R"(retry has no member "tries")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto parsed = ParseRetryPolicy(json(c.value), "retry");
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().Text(), c.want);
    }
}

TEST(RetryClassification, StatusesClassesAndNetwork) {
    const RetryPolicy defaults = policyOf("{}");
    const RetryPolicy narrow = policyOf(R"({"on":["503"]})");
    struct Case {
        int status;  // 0: no answer
        bool by_default;
        bool narrow;
    };
    const Case cases[] = {
        {0, true, false},    {500, true, false},  {503, true, true},   {599, true, false},
        {429, true, false},  {408, true, false},  {400, false, false}, {404, false, false},
        {200, false, false}, {302, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(RetriesOn(defaults, CallFailure{c.status, {}}), c.by_default);
        EXPECT_EQ(RetriesOn(narrow, CallFailure{c.status, {}}), c.narrow);
    }
}

TEST(RetryBackOff, GrowsByTheMultiplierUpToTheCapWithJitterInItsRange) {
    const RetryPolicy policy =
        policyOf(R"({"backOff":1000,"maxBackOff":"PT10S","multiplier":2,"jitter":false})");
    struct Case {
        int64_t attempt;
        int64_t want_ms;
    };
    const Case cases[] = {{0, 1000}, {1, 1000},  {2, 2000},   {3, 4000},
                          {4, 8000}, {5, 10000}, {60, 10000}, {5000, 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempt);
        EXPECT_EQ(BackOffFor(policy, c.attempt, 0.3).count(), c.want_ms);
    }
    RetryPolicy jittered = policy;
    jittered.jitter = true;
    EXPECT_EQ(BackOffFor(jittered, 3, 0.0).count(), 2000);
    EXPECT_EQ(BackOffFor(jittered, 3, 1.0).count(), 4000);
    EXPECT_EQ(BackOffFor(jittered, 3, 0.5).count(), 3000);
    for (int i = 0; i < 100; ++i) {
        const auto drawn = BackOffFor(jittered, 3, JitterDraw()).count();
        EXPECT_GE(drawn, 2000);
        EXPECT_LE(drawn, 4000);
    }
}

TEST(RetryAfter, SecondsOrHttpDates) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
    const auto now = date - std::chrono::seconds(30);
    struct Case {
        const char* value;
        int64_t want_ms;  // -1: unreadable
    };
    const Case cases[] = {
        {"30", 30000},
        {" 0 ", 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 30000},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 30000},
        {"Sun Nov  6 08:49:37 1994", 30000},
        {"Sun, 06 Nov 1994 08:48:37 GMT", 0},  // passed
        {"99999999999999999999", int64_t{366} * 86400 * 1000},
        {"-5", -1},
        {"1.5", -1},
        {"soon", -1},
        {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto parsed = ParseRetryAfter(c.value, now);
        if (c.want_ms < 0) {
            EXPECT_FALSE(parsed);
        } else {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->count(), c.want_ms);
        }
    }
}

TEST(RetryPlan, AttemptNumberRetryAfterAndNoRetryOutsideOn) {
    const RetryPolicy policy = policyOf(
        R"({"attempts":5,"backOff":"PT1S","maxBackOff":"PT1M","multiplier":3,"jitter":false})");
    struct Case {
        const char* name;
        CallFailure failure;
        int32_t retries_left;
        int32_t want_retries;
        int64_t want_back_off_ms;
    };
    const Case cases[] = {
        {"first failure", {503, {}}, 5, 4, 1000},
        {"third failure", {500, {}}, 3, 2, 9000},
        {"last failure", {0, {}}, 1, 0, 60000},
        {"more retries than attempts", {503, {}}, 9, 8, 1000},
        {"retry-after above", {429, milliseconds(30000)}, 5, 4, 30000},
        {"retry-after below", {503, milliseconds(10)}, 3, 2, 9000},
        {"retry-after capped", {429, milliseconds(600000)}, 5, 4, 60000},
        {"not in on", {400, {}}, 5, 0, 0},
        {"no retries left", {503, {}}, 0, 0, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = PlanFailure(policy, c.failure, c.retries_left, 0.5);
        EXPECT_EQ(plan.retries, c.want_retries);
        EXPECT_EQ(plan.back_off.count(), c.want_back_off_ms);
    }
}

TEST(CallSettings, TheDescriptionsOwnOrTheServices) {
    CallPolicy policy;
    policy.Timeout = milliseconds(1500);
    policy.Retry = policyOf(R"({"attempts":7})");

    WebhookConfig plain;
    auto settings = CallSettingsOf(plain, policy);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->timeout, milliseconds(1500));
    ASSERT_TRUE(settings->retry);
    EXPECT_EQ(settings->retry->attempts, 7);

    WebhookConfig own;
    own.Timeout = "PT0.25S";
    own.Retry = json(R"({"attempts":2})");
    settings = CallSettingsOf(own, policy);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->timeout, milliseconds(250));
    EXPECT_EQ(settings->retry->attempts, 2);

    settings = CallSettingsOf(plain, CallPolicy{});
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->timeout);
    EXPECT_FALSE(settings->retry);

    own.Timeout = 300000;
    settings = CallSettingsOf(own, policy);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().Text(),
              "timeout must be between 1 ms and 270000 ms (30 s less than the job lock), got "
              "300000");
}

}  // namespace
}  // namespace kestrune::webhook
