/*
 * Drives whole webhook calls against a local HTTP target and checks the result table, the error
 * texts with their reasons, and the optional call record. Each test sets the target's reply,
 * builds a description as JSON and hands it to the fixture's call, which starts the asynchronous
 * handler and blocks until its callback delivers the reply. The record tests share a CallRecord
 * with the handler and read it only after call has returned. With send switched off in the record,
 * the request is built but never reaches the target.
 */
#include "webhook/handler.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "exec/work_pool.h"
#include "net/http_loop.h"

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

// The call as jobs and the routes make it: on a real event loop, the answer's work on a real
// pool.
class HandleWebhookTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = exec::WorkPool::Start(2);
        auto loop = net::http::Loop::Start();
        ASSERT_TRUE(pool && loop);
        runner_ = CallRunner{*loop, *pool};
    }
    void TearDown() override {
        // Loop before pool: answers arriving on the loop are what give the pool its work.
        runner_.loop->Close();
        runner_.pool->Close();
    }

    // The reply, once done has run (at most 30 s).
    flow::Reply call(const Value& cfg, std::shared_ptr<CallRecord> record = nullptr) {
        // Shared with the callback, so the promise still exists if the reply comes after the wait
        // below has given up.
        auto replied = std::make_shared<std::promise<flow::Reply>>();
        auto future = replied->get_future();
        CallOptions options;
        options.record = std::move(record);
        handleWebhookAsync(
            "p1", cfg, 1, runner_,
            [replied](flow::Reply reply) { replied->set_value(std::move(reply)); },
            std::move(options));
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            // A failed reply lets the caller's own check of result report the case instead of
            // reading a missing value.
            return flow::Reply(Fail(std::string("no reply")));
        }
        return future.get();
    }

    // A GET description of the target's /hook with the given extra members.
    Value config(const std::string& extra = "") {
        // extra goes in right after the method member, so unless empty it must start with a comma,
        // as in ,"mustSuccess":true.
        return parse(R"({"url":")" + target_.URL("/hook") + R"(","method":"GET")" + extra + "}");
    }
    // GoogleTest builds a new fixture for each test, so the target's list of requests starts empty
    // every time.
    WebhookTarget target_;
    CallRunner runner_;
};

TEST_F(HandleWebhookTest, ResultTableFromAnswer) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        const char* extra;  // members added to the description
        const char* want;   // the result table as JSON
    };
    // Underscores in a name walk down the answer: data_list_id goes through data and list to the
    // last element's id, 7, while data_list ends on the list itself and gives its Go-style text
    // [map[id:7]]. A parameter called statusCode is looked up like the others, so with no such
    // member in the answer its null takes the place of 201.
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
        auto result = call(config(c.extra)).result;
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
        // Null where the text is not compared: the wording for a refused connection comes from the
        // system.
        const char* want;
        metrics::FailReason reason;  // the step kind the error carries
    };
    const std::string url = target_.URL("/hook");
    const Case cases[] = {
        {"mustSuccess with error status", 500, "application/json", R"({"error": "x"})",
         R"({"url":")" + url + R"(","mustSuccess":true})", R"(请求不成功:{"error": "x"})",
         metrics::FailReason::kStatus},
        {"HTML answer fails to decode even without mustSuccess", 500, "text/html", "<html></html>",
         R"({"url":")" + url + R"("})",
         "解析http结果错误: invalid character '<' looking for beginning of value",
         metrics::FailReason::kAnswer},
        {"empty answer", 204, "", "", R"({"url":")" + url + R"("})",
         "解析http结果错误: unexpected end of JSON input", metrics::FailReason::kAnswer},
        {"mustSuccess of the wrong kind", 200, "application/json", "{}",
         R"({"url":")" + url + R"(","mustSuccess":"yes"})",
         "格式转换错误:unable to unmarshal into dst: json: cannot unmarshal string into Go struct "
         "field WebhookConfig.mustSuccess of type bool",
         metrics::FailReason::kConfig},
        {"null configuration", 200, "application/json", "{}", "null",
         "格式转换错误:src cannot be nil", metrics::FailReason::kConfig},
        {"bad method", 200, "application/json", "{}", R"({"url":")" + url + R"(","method":"PUT"})",
         "发送数据请求错误: 无效http方法:PUT", metrics::FailReason::kRequest},
        {"refused connection", 200, "application/json", "{}", R"({"url":"http://127.0.0.1:1/"})",
         nullptr, metrics::FailReason::kRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        target_.SetReply("/hook", Answer(c.status, c.content_type, c.body));
        auto result = call(parse(c.config)).result;
        ASSERT_FALSE(result);
        if (c.want != nullptr) {
            EXPECT_EQ(result.error().Text(), c.want);
        }
        // No case expects kHeader, so getting back the value passed in here cannot count as a
        // match. Names are compared to make a failure readable.
        EXPECT_EQ(
            metrics::FailReasonName(flow::ReasonOf(result.error(), metrics::FailReason::kHeader)),
            metrics::FailReasonName(c.reason));
    }
}

// Invalid UTF-8 never reaches the failure text that Zeebe stores.
TEST_F(HandleWebhookTest, FailureTextsAreValidUTF8) {
    // An ordinary literal, since a raw string would keep \xff as four characters. The two invalid
    // bytes are dropped from the error text, which leaves an empty string for e.
    target_.SetReply("/hook", Answer(500, "application/json", "{\"e\": \"\xff\xfe\"}"));
    auto result = call(config(R"(,"mustSuccess":true)")).result;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "请求不成功:{\"e\": \"\"}");

    target_.SetReply("/hook", Dropped());
    auto dropped = call(config()).result;
    ASSERT_FALSE(dropped);
    // Only the start is fixed, as the rest depends on how the connection broke; rfind from
    // position 0 matches nowhere but at the front.
    EXPECT_EQ(dropped.error().Text().rfind("发送数据请求错误: ", 0), 0U) << dropped.error().Text();
}

// A record changes nothing about the outcome; it holds the request as built and sent, the
// answer (its body cut to the limit) and the answer's parameters.
TEST_F(HandleWebhookTest, RecordShowsTheCall) {
    target_.SetReply("/hook", Answer(201, "application/json", R"({"a": 1, "b": "long text"})"));
    const Value cfg = config(R"(,"headers":{"x-one":1},"queryParams":{"q":"a b"},)"
                             R"("paramList":[{"name":"a"}])");
    auto plain = call(cfg).result;
    auto shared = std::make_shared<CallRecord>();
    CallRecord& record = *shared;
    // Ten bytes of the answer are {"a": 1, " and end inside the name of b, so the recorded body is
    // not valid JSON by itself.
    record.body_limit = 10;
    auto recorded = call(cfg, shared).result;
    ASSERT_TRUE(plain && recorded);
    EXPECT_EQ(Value(*plain), Value(*recorded));

    ASSERT_TRUE(record.request && record.response && record.elapsed && record.params);
    auto sent = target_.Requests();
    // Both calls were sent; index 1 is the one with the record.
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(record.request->method, "GET");
    EXPECT_EQ(record.request->url, target_.URL(sent[1].target));
    EXPECT_EQ(sent[1].target, "/hook?q=a+b");
    // One direction only: what the record lists must have arrived with the same value, but headers
    // the target saw beyond that are not checked.
    for (const auto& [name, value] : record.request->headers) {
        SCOPED_TRACE(name);
        ASSERT_NE(sent[1].Header(name), nullptr);
        EXPECT_EQ(*sent[1].Header(name), value);
    }
    EXPECT_EQ(record.response->status, 201);
    EXPECT_EQ(record.response->body, R"({"a": 1, ")");
    EXPECT_TRUE(record.body_cut);
    // Both a and b are listed although paramList names only a and the recorded body breaks off
    // before b's value: the parameters come from the full answer.
    ASSERT_EQ(record.params->size(), 2U);
    EXPECT_EQ((*record.params)[0].ParamName, "a");
    EXPECT_EQ((*record.params)[1].ParamType, "字符串");
}

TEST_F(HandleWebhookTest, RecordWithoutSendStopsBeforeTheCall) {
    struct Case {
        const char* name;
        std::string config;
        std::string want;
        // Whether the description gets as far as a finished request; a bad method or a url of the
        // wrong type fails earlier.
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
        auto shared = std::make_shared<CallRecord>();
        CallRecord& record = *shared;
        // Even a well-formed call now ends in an error, "request not sent", so every case expects
        // a failed result.
        record.send = false;
        auto result = call(parse(c.config), shared).result;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Text(), c.want);
        EXPECT_EQ(record.request.has_value(), c.built);
        EXPECT_FALSE(record.response || record.elapsed || record.params);
        if (c.built) {
            // The description names no method, and the request is built as POST.
            EXPECT_EQ(record.request->method, "POST");
            EXPECT_EQ(record.request->body, R"({"n":1})");
        }
    }
    // Checked once after the loop, which covers all three cases, the complete request included.
    EXPECT_EQ(target_.RequestCount(), 0U);
}

}  // namespace
}  // namespace kestrune::webhook
