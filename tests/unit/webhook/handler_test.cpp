#include "webhook/handler.h"

#include <string>

#include <gtest/gtest.h>

#include "support/webhook_target.h"
#include "util/json.h"

namespace kestrune::webhook {
namespace {

using testing::Answer;
using testing::Dropped;
using testing::WebhookTarget;
using util::json::Value;

Value parse(const std::string& text) {
    auto v = util::json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

class HandleWebhookTest : public ::testing::Test {
protected:
    // A GET description of the target's /hook with the given extra members.
    Value config(const std::string& extra = "") {
        return parse(R"({"url":")" + target_.URL("/hook") + R"(","method":"GET")" + extra + "}");
    }
    WebhookTarget target_;
};

TEST_F(HandleWebhookTest, ResultTableFromAnswer) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        const char* extra;  // members added to the description
        const char* want;   // the result table as JSON
    };
    const Case cases[] = {
        {"status kept without mustSuccess", 404, R"({"a": 1})", R"(,"paramList":[{"name":"a"}])",
         R"({"a":1,"statusCode":404})"},
        {"missing parameter is null", 200, R"({"a": 1})", R"(,"paramList":[{"name":"b"}])",
         R"({"b":null,"statusCode":200})"},
        {"no parameters: only the status", 200, R"({"a": 1})", R"(,"paramList":[])",
         R"({"statusCode":200})"},
        {"statusCode parameter replaces the status", 201, R"({"a": 1})",
         R"(,"paramList":[{"name":"statusCode"}])", R"({"statusCode":null})"},
        {"nested list: last element and plain text", 200, R"({"data": {"list": [{"id": 7}]}})",
         R"(,"paramList":[{"name":"data_list_id"},{"name":"data_list"}],"mustSuccess":true)",
         R"({"data_list":"[map[id:7]]","data_list_id":7,"statusCode":200})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        target_.SetReply("/hook", Answer(c.status, "application/json", c.body));
        auto result = handleWebhook("p1", config(c.extra), 1).result;
        ASSERT_TRUE(result) << result.error().Text();
        EXPECT_EQ(util::json::Marshal(Value(*result)), c.want);
    }
}

TEST_F(HandleWebhookTest, Failures) {
    struct Case {
        const char* name;
        int status;
        const char* content_type;
        const char* body;
        std::string config;
        const char* want;
    };
    const std::string url = target_.URL("/hook");
    const Case cases[] = {
        {"mustSuccess with error status", 500, "application/json", R"({"error": "x"})",
         R"({"url":")" + url + R"(","mustSuccess":true})", R"(请求不成功:{"error": "x"})"},
        {"HTML answer fails to decode even without mustSuccess", 500, "text/html", "<html></html>",
         R"({"url":")" + url + R"("})",
         "解析http结果错误: invalid character '<' looking for beginning of value"},
        {"empty answer", 204, "", "", R"({"url":")" + url + R"("})",
         "解析http结果错误: unexpected end of JSON input"},
        {"mustSuccess of the wrong kind", 200, "application/json", "{}",
         R"({"url":")" + url + R"(","mustSuccess":"yes"})",
         "格式转换错误:unable to unmarshal into dst: json: cannot unmarshal string into Go struct "
         "field WebhookConfig.mustSuccess of type bool"},
        {"null configuration", 200, "application/json", "{}", "null",
         "格式转换错误:src cannot be nil"},
        {"bad method", 200, "application/json", "{}", R"({"url":")" + url + R"(","method":"PUT"})",
         "发送数据请求错误: 无效http方法:PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        target_.SetReply("/hook", Answer(c.status, c.content_type, c.body));
        auto result = handleWebhook("p1", parse(c.config), 1).result;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Text(), c.want);
    }
}

// Invalid UTF-8 never reaches the failure text that Zeebe stores.
TEST_F(HandleWebhookTest, FailureTextsAreValidUTF8) {
    target_.SetReply("/hook", Answer(500, "application/json", "{\"e\": \"\xff\xfe\"}"));
    auto result = handleWebhook("p1", config(R"(,"mustSuccess":true)"), 1).result;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "请求不成功:{\"e\": \"\"}");

    target_.SetReply("/hook", Dropped());
    auto dropped = handleWebhook("p1", config(), 1).result;
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().Text().rfind("发送数据请求错误: ", 0), 0U) << dropped.error().Text();
}

// A record changes nothing about the outcome; it holds the request as built and sent, the
// answer (its body cut to the limit) and the answer's parameters.
TEST_F(HandleWebhookTest, RecordShowsTheCall) {
    target_.SetReply("/hook", Answer(201, "application/json", R"({"a": 1, "b": "long text"})"));
    const Value cfg = config(R"(,"headers":{"x-one":1},"queryParams":{"q":"a b"},)"
                             R"("paramList":[{"name":"a"}])");
    auto plain = handleWebhook("p1", cfg, 1).result;
    CallRecord record;
    record.body_limit = 10;
    auto recorded = handleWebhook("p1", cfg, 1, kRequestLimit, &record).result;
    ASSERT_TRUE(plain && recorded);
    EXPECT_EQ(Value(*plain), Value(*recorded));

    ASSERT_TRUE(record.request && record.response && record.elapsed && record.params);
    auto sent = target_.Requests();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(record.request->method, "GET");
    EXPECT_EQ(record.request->url, target_.URL(sent[1].target));
    EXPECT_EQ(sent[1].target, "/hook?q=a+b");
    for (const auto& [name, value] : record.request->headers) {
        SCOPED_TRACE(name);
        ASSERT_NE(sent[1].Header(name), nullptr);
        EXPECT_EQ(*sent[1].Header(name), value);
    }
    EXPECT_EQ(record.response->status, 201);
    EXPECT_EQ(record.response->body, R"({"a": 1, ")");
    EXPECT_TRUE(record.body_cut);
    ASSERT_EQ(record.params->size(), 2U);
    EXPECT_EQ((*record.params)[0].ParamName, "a");
    EXPECT_EQ((*record.params)[1].ParamType, "字符串");
}

TEST_F(HandleWebhookTest, RecordWithoutSendStopsBeforeTheCall) {
    struct Case {
        const char* name;
        std::string config;
        std::string want;
        bool built;
    };
    const std::string url = target_.URL("/hook");
    const Case cases[] = {
        {"built, held back", R"({"url":")" + url + R"(","body":{"n":1}})", "request not sent",
         true},
        {"bad method", R"({"url":")" + url + R"(","method":"PUT"})",
         "发送数据请求错误: 无效http方法:PUT", false},
        {"not a description", R"({"url":1})",
         "格式转换错误:unable to unmarshal into dst: json: cannot unmarshal number into Go "
         "struct field WebhookConfig.url of type string",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallRecord record;
        record.send = false;
        auto result = handleWebhook("p1", parse(c.config), 1, kRequestLimit, &record).result;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Text(), c.want);
        EXPECT_EQ(record.request.has_value(), c.built);
        EXPECT_FALSE(record.response || record.elapsed || record.params);
        if (c.built) {
            EXPECT_EQ(record.request->method, "POST");
            EXPECT_EQ(record.request->body, R"({"n":1})");
        }
    }
    EXPECT_EQ(target_.RequestCount(), 0U);
}

}  // namespace
}  // namespace kestrune::webhook
