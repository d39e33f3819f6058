#include "webhook/job_outcome.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrune::webhook {
namespace {

using util::json::Value;

WebhookConfig withMapping(const std::string& mapping) {
    WebhookConfig cfg;
    auto parsed = util::json::Parse(R"({"errorMapping":)" + mapping + "}");
    EXPECT_TRUE(parsed) << mapping;
    auto decoded = util::json::Decode(*parsed, cfg);
    EXPECT_TRUE(decoded) << decoded.error().Text();
    return cfg;
}

TEST(ErrorMapping, StatusesMatchCodesAndClassesFirstEntryWins) {
    const auto rules = ParseErrorMapping(withMapping(
        R"([{"status":"404","errorCode":"NOT_FOUND"},
            {"status":["4xx","503"],"errorCode":"CLIENT_OR_BUSY"},
            {"status":"5XX","errorCode":"SERVER"},
            {"status":409,"errorCode":"CONFLICT"}])"));
    ASSERT_TRUE(rules) << rules.error().Text();
    struct Case {
        int status;
        const char* want;  // nullptr: no entry
    };
    const Case cases[] = {
        {404, "NOT_FOUND"},
        {400, "CLIENT_OR_BUSY"},
        {499, "CLIENT_OR_BUSY"},
        {409, "CLIENT_OR_BUSY"},  // the class comes first
        {503, "CLIENT_OR_BUSY"},
        {500, "SERVER"},
        {599, "SERVER"},
        {200, nullptr},
        {399, nullptr},
        {600, nullptr},
        {0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto* rule = MatchErrorRule(*rules, c.status);
        if (c.want == nullptr) {
            EXPECT_EQ(rule, nullptr);
        } else {
            ASSERT_NE(rule, nullptr);
            EXPECT_EQ(rule->error_code, c.want);
        }
    }
}

TEST(ErrorMapping, MalformedEntriesAreRefused) {
    struct Case {
        const char* mapping;
        const char* want;
    };
    const Case cases[] = {
        {R"([{"status":"4x","errorCode":"E"}])",
         R"(errorMapping[0] status "4x" is neither a code (100-599) nor a class (1xx-5xx))"},
        {R"([{"status":"404","errorCode":"A"},{"status":"99","errorCode":"E"}])",
         R"(errorMapping[1] status "99" is neither a code (100-599) nor a class (1xx-5xx))"},
        {R"([{"status":"600","errorCode":"E"}])",
         R"(errorMapping[0] status "600" is neither a code (100-599) nor a class (1xx-5xx))"},
        {R"([{"status":"6xx","errorCode":"E"}])",
         R"(errorMapping[0] status "6xx" is neither a code (100-599) nor a class (1xx-5xx))"},
        {R"([{"status":" 404","errorCode":"E"}])",
         R"(errorMapping[0] status " 404" is neither a code (100-599) nor a class (1xx-5xx))"},
        {R"([{"status":404.5,"errorCode":"E"}])",
         R"(errorMapping[0] status 404.5 is neither a code (100-599) nor a class (1xx-5xx))"},
        {R"([{"status":["404",["500"]],"errorCode":"E"}])",
         "errorMapping[0] status must be a text or a list of texts"},
        {R"([{"status":true,"errorCode":"E"}])",
         "errorMapping[0] status must be a text or a list of texts"},
        {R"([{"status":"404"}])", "errorMapping[0] has no errorCode"},
        {R"([{"status":"404","errorCode":""}])", "errorMapping[0] has no errorCode"},
        {R"([{"errorCode":"E"}])", "errorMapping[0] has no status"},
        {R"([{"status":[],"errorCode":"E"}])", "errorMapping[0] has no status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mapping);
        auto rules = ParseErrorMapping(withMapping(c.mapping));
        ASSERT_FALSE(rules);
        EXPECT_EQ(rules.error().Text(), c.want);
    }
}

TEST(ErrorMapping, NotAListFailsInTheDecoder) {
    WebhookConfig cfg;
    auto parsed = util::json::Parse(R"({"errorMapping":{"status":"404","errorCode":"E"}})");
    ASSERT_TRUE(parsed);
    auto decoded = util::json::Decode(*parsed, cfg);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Text(),
              "json: cannot unmarshal object into Go struct field WebhookConfig.errorMapping of "
              "type []entity.ErrorMapping");
}

TEST(ISODuration, ReadsDaysToFractionsOfSeconds) {
    struct Case {
        const char* text;
        long long want_ms;  // -1: refused
    };
    const Case cases[] = {
        {"PT30S", 30000},
        {"PT1M30S", 90000},
        {"PT2H", 7200000},
        {"P1D", 86400000},
        {"P1DT1H1M1S", 90061000},
        {"P2W", 1209600000},
        {"PT0.5S", 500},
        {"PT1,25S", 1250},
        {"PT0.0001S", 0},
        {"pt2s", 2000},
        {"+PT1S", 1000},
        {"-PT1S", -1000},
        {"PT0S", 0},
        {"P", -1},
        {"PT", -1},
        {"P1DT", -1},
        {"", -1},
        {"30S", -1},
        {"PT30", -1},
        {"P1Y", -1},
        {"P1M", -1},  // months: length varies
        {"PT1S1M", -1},
        {"PT1H1H", -1},
        {"PT1.5M", -1},
        {"PT.5S", -1},
        {"PT1.S", -1},
        {"PTT1S", -1},
        {"PT-1S", -1},
        {"PT1S ", -1},
        {"P99999999999999999999D", -1},
        {"P9999999999999999D", -1},  // overflows milliseconds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = ParseISODuration(c.text);
        if (c.want_ms == -1) {
            EXPECT_FALSE(got) << got->count();
        } else {
            ASSERT_TRUE(got) << got.error().Text();
            EXPECT_EQ(got->count(), c.want_ms);
        }
    }
}

TEST(RetryBackOff, MillisecondsOrDurations) {
    struct Case {
        const char* json;
        long long want_ms;  // -1: absent
        const char* error;  // set: refused with this text
    };
    const Case cases[] = {
        {"null", -1, nullptr},
        {"0", 0, nullptr},
        {"2000", 2000, nullptr},
        {R"("PT2S")", 2000, nullptr},
        {R"("PT1M30S")", 90000, nullptr},
        {"-1", 0, "retryBackOff must not be negative, got -1"},
        {R"("-PT2S")", 0, R"(retryBackOff must not be negative, got "-PT2S")"},
        {"1.5", 0,
         R"(retryBackOff must be milliseconds or an ISO-8601 duration such as "PT30S", got 1.5)"},
        {R"("2000")", 0,
         R"(retryBackOff must be milliseconds or an ISO-8601 duration such as "PT30S", got "2000")"},
        {"true", 0,
         R"(retryBackOff must be milliseconds or an ISO-8601 duration such as "PT30S", got true)"},
        {"1e30", 0,
         R"(retryBackOff must be milliseconds or an ISO-8601 duration such as "PT30S", got 1e+30)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = util::json::Parse(c.json);
        ASSERT_TRUE(value);
        auto got = ParseRetryBackOff(*value);
        if (c.error != nullptr) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Text(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().Text();
        if (c.want_ms == -1) {
            EXPECT_FALSE(got->has_value());
        } else {
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ((*got)->count(), c.want_ms);
        }
    }
}

TEST(WebhookConfigJson, NewMembersAreLeftOutWhileEmpty) {
    WebhookConfig plain;
    plain.URL = "http://x";
    EXPECT_EQ(util::json::Marshal(plain), R"({"url":"http://x","method":"","mustSuccess":false})");

    auto parsed = util::json::Parse(
        R"({"URL":"http://x","ERRORMAPPING":[{"Status":"404","ErrorCode":"E"}],
            "retrybackoff":"PT2S","resultOnly":false,"IdempotencyKey":true})");
    ASSERT_TRUE(parsed);
    WebhookConfig cfg;
    ASSERT_TRUE(util::json::Decode(*parsed, cfg));
    EXPECT_EQ(util::json::Marshal(cfg),
              R"({"url":"http://x","method":"","mustSuccess":false,)"
              R"("errorMapping":[{"status":"404","errorCode":"E"}],"retryBackOff":"PT2S",)"
              R"("resultOnly":false,"idempotencyKey":true})");
}

}  // namespace
}  // namespace kestrune::webhook
