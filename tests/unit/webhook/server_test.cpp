/*
 * Runs the webhook test endpoint's handler in process, with no listening server, and compares its
 * status, content type and body text exactly. A test first sets the reply of a local HTTP target,
 * then posts a JSON description naming that target's URL, then reads the endpoint's reply or the
 * requests the target recorded. The handler may finish later on the event loop, so the posting
 * helper returns only after waiting for the deferred answer. A fresh fixture per test gives each
 * one its own target and request count.
 */
#include "webhook/server.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/webhook_target.h"
#include "web/engine.h"

namespace kestrune::webhook {
namespace {

using testing::Answer;
using testing::WebhookTarget;

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json; charset=utf-8";

struct Reply {
    int status = 0;
    std::string content_type;
    std::string body;
};

// A negative limit leaves the body as set on the request. Zero or more hands it to the context
// again with that size cap, which is how the too-large error is reached.
Reply post(const std::string& body, int64_t limit = -1) {
    web::Request req;
    req.method = "POST";
    req.target = "/kestrune/test";
    req.headers.Add("Content-Type", "application/json");
    req.body = body;
    req.content_length = static_cast<int64_t>(body.size());
    web::Response res;
    web::HandlerFunc handler = handle;
    // The context gets a pointer to the local handler, not a copy, so the handler has to stay in
    // scope while the chain runs.
    auto c =
        std::make_shared<web::Context>(req, res, std::vector<const web::HandlerFunc*>{&handler});
    if (limit >= 0) {
        c->SetBody(body, limit);
    }
    c->Next();
    c.reset();
    if (res.later) {  // the call runs on the event loop: wait for its answer as the server does
        std::promise<void> written;
        // The callback fulfils the promise once the answer is written. Reading res before that
        // could return a half-filled reply.
        web::AnswerLater(std::move(res.later), [&written] { written.set_value(); });
        EXPECT_EQ(written.get_future().wait_for(std::chrono::seconds(30)),
                  std::future_status::ready);
    }
    return {res.status, res.headers.Get("Content-Type"), res.body};
}

class TestEndpoint : public ::testing::Test {
protected:
    // Path and method are pasted into the JSON without escaping, so they must not contain quotes
    // or backslashes.
    std::string describe(const std::string& path,
                         const std::string& method = "GET",
                         bool must_success = false) {
        return R"({"url":")" + target_.URL(path) + R"(","method":")" + method +
               R"(","mustSuccess":)" + (must_success ? "true" : "false") + "}";
    }
    WebhookTarget target_;
};

TEST_F(TestEndpoint, UndecodableDescription) {
    struct Case {
        std::string body;
        std::string want;
    };
    // Empty and blank bodies both end as EOF, while a value cut off midway is an unexpected EOF.
    // Wrong types are reported with the field name, or with the whole type when the top level is
    // an array.
    const Case cases[] = {
        {"abc", "解析参数错误:invalid character 'a' looking for beginning of value"},
        {"", "解析参数错误:EOF"},
        {"  \n", "解析参数错误:EOF"},
        {R"({"url":)", "解析参数错误:unexpected EOF"},
        {R"({"mustSuccess":"yes"})",
         "解析参数错误:json: cannot unmarshal string into Go struct field "
         "WebhookConfig.mustSuccess "
         "of type bool"},
        {"[1]",
         "解析参数错误:json: cannot unmarshal array into Go value of type entity.WebhookConfig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Reply r = post(c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.content_type, kText);
        EXPECT_EQ(r.body, c.want);
    }
    // This description is valid JSON of 44 bytes, so only the limit of 10 can make it fail.
    Reply big = post(R"({"url":"http://127.0.0.1:1/","method":"GET"})", 10);
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(big.body, "解析参数错误:http: request body too large");
    EXPECT_EQ(target_.RequestCount(), 0U);
}

// The members that decide how a job ends are not acted on here; a malformed errorMapping is
// refused as a job would refuse it.
TEST_F(TestEndpoint, JobOutcomeMembers) {
    target_.SetReply("/gone", Answer(404, "application/json", R"({"e": 1})"));
    const std::string url = target_.URL("/gone");
    Reply bad = post(R"({"url":")" + url +
                     R"(","method":"GET","errorMapping":[{"status":"4x","errorCode":"E"}]})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.content_type, kText);
    EXPECT_EQ(bad.body,
              "解析参数错误:errorMapping[0] status \"4x\" is neither a code (100-599) nor a "
              "class (1xx-5xx)");
    // The URL is reachable and has a reply set, so a count of zero shows the mapping is checked
    // before the call goes out.
    EXPECT_EQ(target_.RequestCount(), 0U);

    // The 404 matches a mapping entry, yet the reply is the normal parameter list with status 200,
    // because mustSuccess is absent. An unusable retryBackOff is not refused either.
    Reply ignored = post(R"({"url":")" + url +
                         R"(","method":"GET","errorMapping":[{"status":"404","errorCode":"E"}],)"
                         R"("retryBackOff":"nonsense","resultOnly":true,"idempotencyKey":true})");
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body, R"([{"name":"e","type":"数字","example":1}])");
    auto requests = target_.Requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].Header("Idempotency-Key"), nullptr);
}

TEST_F(TestEndpoint, FailedCall) {
    // The text after the first colon is the request function's own error; the endpoint only puts
    // its prefix in front.
    Reply put = post(describe("/x", "PUT"));
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(put.content_type, kText);
    EXPECT_EQ(put.body, "发送请求错误:无效http方法:PUT");

    // Relies on nothing listening on port 1 of the loopback address. The lower-case method appears
    // as "Get" in the message.
    Reply refused = post(R"({"url":"http://127.0.0.1:1/x","method":"get"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(
        refused.body,
        R"(发送请求错误:Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused)");
    EXPECT_EQ(target_.RequestCount(), 0U);
}

TEST_F(TestEndpoint, AnswerNotJsonIsCheckedBeforeStatus) {
    target_.SetReply("/html", Answer(500, "text/html", "<html></html>"));
    target_.SetReply("/empty", Answer(204, "", ""));
    // Both settings must give the same text. If the status were judged first, the 500 with
    // mustSuccess on would produce the JSON failure object instead.
    for (bool must : {false, true}) {
        Reply html = post(describe("/html", "GET", must));
        EXPECT_EQ(html.status, 400);
        EXPECT_EQ(html.content_type, kText);
        EXPECT_EQ(html.body,
                  "解析http结果错误: invalid character '<' looking for beginning of value");
        // 204 is a success status, so the empty body alone causes this failure.
        Reply empty = post(describe("/empty", "GET", must));
        EXPECT_EQ(empty.status, 400);
        EXPECT_EQ(empty.body, "解析http结果错误: unexpected end of JSON input");
    }
}

TEST_F(TestEndpoint, MustSuccessRule) {
    target_.SetReply("/down", Answer(503, "application/json", R"({"e": 1})"));
    // Unlike the other failures, this 400 carries JSON. The target's body is embedded as a parsed
    // value, which is why the space in {"e": 1} is gone from respBody.
    Reply strict = post(describe("/down", "GET", true));
    EXPECT_EQ(strict.status, 400);
    EXPECT_EQ(strict.content_type, kJson);
    EXPECT_EQ(strict.body, R"({"msg":"请求不成功","respBody":{"e":1},"statusCode":503})");

    Reply lenient = post(describe("/down", "GET", false));
    EXPECT_EQ(lenient.status, 200);
    EXPECT_EQ(lenient.content_type, kJson);
    EXPECT_EQ(lenient.body, R"([{"name":"e","type":"数字","example":1}])");
}

TEST_F(TestEndpoint, ParameterList) {
    struct Case {
        std::string answer;
        std::string want;
    };
    // Past 64 KiB the answer's JSON work moves from the connection's thread to the CPU pool.
    const std::string big(70000, 'x');
    // An array of objects gives one entry for the array, shown as text, and further entries for
    // the members of its elements: b, then b_c. Angle brackets and ampersands come back as unicode
    // escapes. The last answer, over 70000 bytes, crosses the 65536-byte threshold and must read
    // the same as a small one.
    const Case cases[] = {
        {R"({"a":1,"b":[{"c":"x"}]})",
         R"([{"name":"a","type":"数字","example":1},{"name":"b","type":"数组","example":"[map[c:x]]"},)"
         R"({"name":"b_c","type":"字符串","example":"x"}])"},
        {"{}", "[]"},
        {R"({"h":"<b>&"})", R"([{"name":"h","type":"字符串","example":"\u003cb\u003e\u0026"}])"},
        {R"({"big":")" + big + R"("})",
         R"([{"name":"big","type":"字符串","example":")" + big + R"("}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 40));
        target_.SetReply("/ok", Answer(200, "application/json", c.answer));
        Reply r = post(describe("/ok"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, kJson);
        EXPECT_EQ(r.body, c.want);
    }
}

TEST_F(TestEndpoint, PlaceholdersSentAsWritten) {
    // Decoding stops after the first complete JSON value, so the trailing words cause no error.
    // The paramList entry adds nothing to the request either.
    std::string body = R"({"url":")" + target_.URL("/${host}") +
                       R"(","method":"POST","paramList":[{"name":"zz"}],)"
                       R"("body":{"k":"${var}"}} trailing text is not read)";
    Reply r = post(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
    auto reqs = target_.Requests();
    ASSERT_EQ(reqs.size(), 1U);
    // The placeholder stays unreplaced in both places; in the path its braces are percent-encoded
    // while the dollar sign is kept.
    EXPECT_EQ(reqs[0].path, "/$%7Bhost%7D");
    EXPECT_EQ(reqs[0].body, R"({"k":"${var}"})");
}

}  // namespace
}  // namespace kestrune::webhook
