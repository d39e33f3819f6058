/*
 * Checks the API client from both ends: what it sends to a fake HTTP server and reads from a fake
 * Redis, and what it hands back to the caller. A test scripts replies and stored tokens, makes a
 * call, then compares the recorded requests, the Redis reads, the error text and the headers,
 * which the client may change in place. Many tests loop over a table of cases, so recorded
 * requests are cleared or the latest one is picked between cases. Time comes from now_, which lets
 * the token cache tests move the clock without sleeping.
 */
#include "api/client.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "redisdb/client.h"
#include "unit/api/unit_support.h"

namespace kestrune::api {
namespace {

using kestrune::testing::FakePlatform;
using kestrune::testing::FakeReply;
using kestrune::testing::RecordedRequest;

// Has to stay in step with queryA(): %7B and %7D are the braces, %22 the quotes and %3A the colon.
constexpr const char* kQueryA = "query=%7B%22a%22%3A1%7D";  // {"a":1}

Query queryA() {
    return Query{{"a", 1}};
}

// Every named operation: its verb, its path and its query, with a gateway host configured.
TEST_F(ApiClientTest, OperationsAddressTheirPathsThroughTheGateway) {
    using Call = std::function<void(Client&, Headers&, Dest)>;
    // The lambdas give operations with different parameters one signature, so a single loop can
    // run them. Query and body are compared exactly: an empty string demands that none was sent.
    struct Case {
        const char* name;
        Call call;
        const char* method;
        const char* path;
        const char* query;
        const char* body;
    };
    // The lambdas that send a body capture this value by reference, which holds because the loop
    // runs in the same scope. kData is its encoded form and must change with it.
    const Body data(util::json::Value{{"x", 1}});
    const char* kData = R"({"x":1})";
    // Some rows pin down forms that are easy to break. SaveManyExt puts "many" after the table,
    // UpdateManyExt and DelManyExt put it before. PostLatest and PostQuery carry the query as the
    // body, not in the URL. The warning operations send archive even when false, and ahead of
    // query. DelExtAll turns its argument into a path segment: 5.0 becomes 5, 2.5 stays 2.5, and
    // 1234567.0 becomes 1.234567e+06.
    const Case cases[] = {
        {"FindNodeQuery",
         [](Client& c, Headers& h, Dest r) { (void)c.FindNodeQuery(h, queryA(), r); }, "GET",
         "/core/node", kQueryA, ""},
        {"FindNodeById", [](Client& c, Headers& h, Dest r) { (void)c.FindNodeById(h, "n", r); },
         "GET", "/core/node/_id/n", "", ""},
        {"FindTagsById", [](Client& c, Headers& h, Dest r) { (void)c.FindTagsById(h, "n", r); },
         "GET", "/core/node/tag/n", "", ""},
        {"SaveNode", [&](Client& c, Headers& h, Dest r) { (void)c.SaveNode(h, data, r); }, "POST",
         "/core/node", "", kData},
        {"DelNodeById", [](Client& c, Headers& h, Dest r) { (void)c.DelNodeById(h, "n", r); },
         "DELETE", "/core/node/n", "", ""},
        {"DelNodeById empty id",
         [](Client& c, Headers& h, Dest r) { (void)c.DelNodeById(h, "", r); }, "DELETE",
         "/core/node/", "", ""},
        {"UpdateNodeById",
         [&](Client& c, Headers& h, Dest r) { (void)c.UpdateNodeById(h, "n", data, r); }, "PATCH",
         "/core/node/n", "", kData},
        {"ReplaceNodeById",
         [&](Client& c, Headers& h, Dest r) { (void)c.ReplaceNodeById(h, "n", data, r); }, "PUT",
         "/core/node/n", "", kData},
        {"FindEventById", [](Client& c, Headers& h, Dest r) { (void)c.FindEventById(h, "e", r); },
         "GET", "/event/event/e", "", ""},
        {"FindHandlerQuery",
         [](Client& c, Headers& h, Dest r) { (void)c.FindHandlerQuery(h, queryA(), r); }, "GET",
         "/event/eventHandler", kQueryA, ""},
        {"SaveModel", [&](Client& c, Headers& h, Dest r) { (void)c.SaveModel(h, data, r); }, "POST",
         "/core/model", "", kData},
        {"FindSettingById",
         [](Client& c, Headers& h, Dest r) { (void)c.FindSettingById(h, "s", r); }, "GET",
         "/core/setting/s", "", ""},
        {"UpdateSettingById",
         [&](Client& c, Headers& h, Dest r) { (void)c.UpdateSettingById(h, data, r); }, "PATCH",
         "/core/setting", "", kData},
        {"ReplaceSettingById",
         [&](Client& c, Headers& h, Dest r) { (void)c.ReplaceSettingById(h, data, r); }, "PUT",
         "/core/setting", "", kData},
        {"DelTableById", [](Client& c, Headers& h, Dest r) { (void)c.DelTableById(h, "t", r); },
         "DELETE", "/ext/table/t", "", ""},
        {"FindUserById", [](Client& c, Headers& h, Dest r) { (void)c.FindUserById(h, "u", r); },
         "GET", "/core/user/u", "", ""},
        {"FindGatewayByType",
         [](Client& c, Headers& h, Dest r) { (void)c.FindGatewayByType(h, "ty", r); }, "GET",
         "/gateway/gateway/type/ty", "", ""},
        {"ReplaceGatewayById",
         [&](Client& c, Headers& h, Dest r) { (void)c.ReplaceGatewayById(h, "g", data, r); }, "PUT",
         "/gateway/gateway/g", "", kData},
        {"UpdateLogById",
         [&](Client& c, Headers& h, Dest r) { (void)c.UpdateLogById(h, "l", data, r); }, "PATCH",
         "/core/log/l", "", kData},
        {"FindFlowQuery",
         [](Client& c, Headers& h, Dest r) { (void)c.FindFlowQuery(h, queryA(), r); }, "GET",
         "/flow/flow", kQueryA, ""},
        {"FindSystemVariableQuery",
         [](Client& c, Headers& h, Dest r) { (void)c.FindSystemVariableQuery(h, queryA(), r); },
         "GET", "/core/systemVariable", kQueryA, ""},
        {"FindDepartmentById",
         [](Client& c, Headers& h, Dest r) { (void)c.FindDepartmentById(h, "d", r); }, "GET",
         "/core/department/d", "", ""},
        {"SaveFlowTask", [&](Client& c, Headers& h, Dest r) { (void)c.SaveFlowTask(h, data, r); },
         "POST", "/flow/flowTask", "", kData},
        {"DelFlowTaskById",
         [](Client& c, Headers& h, Dest r) { (void)c.DelFlowTaskById(h, "f", r); }, "DELETE",
         "/flow/flowTask/f", "", ""},
        {"FindFlowTaskById",
         [](Client& c, Headers& h, Dest r) { (void)c.FindFlowTaskById(h, "f", r); }, "GET",
         "/flow/flowTask/f", "", ""},
        {"FindWarnQuery",
         [](Client& c, Headers& h, Dest r) { (void)c.FindWarnQuery(h, false, queryA(), r); }, "GET",
         "/warning/warning", "archive=false&query=%7B%22a%22%3A1%7D", ""},
        {"FindWarnById",
         [](Client& c, Headers& h, Dest r) { (void)c.FindWarnById(h, "w", true, r); }, "GET",
         "/warning/warning/w", "archive=true", ""},
        {"SaveWarn", [&](Client& c, Headers& h, Dest r) { (void)c.SaveWarn(h, data, true, r); },
         "POST", "/warning/warning", "archive=true", kData},
        {"DelWarnById",
         [](Client& c, Headers& h, Dest r) { (void)c.DelWarnById(h, "w", false, r); }, "DELETE",
         "/warning/warning/w", "archive=false", ""},
        {"UpdateWarnById",
         [&](Client& c, Headers& h, Dest r) { (void)c.UpdateWarnById(h, "w", true, data, r); },
         "PATCH", "/warning/warning/w", "archive=true", kData},
        {"ReplaceWarnById",
         [&](Client& c, Headers& h, Dest r) { (void)c.ReplaceWarnById(h, "w", false, data, r); },
         "PUT", "/warning/warning/w", "archive=false", kData},
        {"FindExtQuery",
         [](Client& c, Headers& h, Dest r) { (void)c.FindExtQuery(h, "t", queryA(), r); }, "GET",
         "/ext/ext/t", kQueryA, ""},
        {"SaveExt", [&](Client& c, Headers& h, Dest r) { (void)c.SaveExt(h, "t", data, r); },
         "POST", "/ext/ext/t", "", kData},
        {"SaveManyExt",
         [&](Client& c, Headers& h, Dest r) { (void)c.SaveManyExt(h, "t", data, r); }, "POST",
         "/ext/ext/t/many", "", kData},
        {"FindExtById", [](Client& c, Headers& h, Dest r) { (void)c.FindExtById(h, "t", "i", r); },
         "GET", "/ext/ext/t/i", "", ""},
        {"DelExtById", [](Client& c, Headers& h, Dest r) { (void)c.DelExtById(h, "t", "i", r); },
         "DELETE", "/ext/ext/t/i", "", ""},
        {"DelExtAll text", [](Client& c, Headers& h, Dest r) { (void)c.DelExtAll(h, "t", r); },
         "DELETE", "/ext/ext/t", "", ""},
        {"DelExtAll number", [](Client& c, Headers& h, Dest r) { (void)c.DelExtAll(h, 7, r); },
         "DELETE", "/ext/ext/7", "", ""},
        {"DelExtAll decoded whole number",
         [](Client& c, Headers& h, Dest r) { (void)c.DelExtAll(h, 5.0, r); }, "DELETE",
         "/ext/ext/5", "", ""},
        {"DelExtAll decoded fraction",
         [](Client& c, Headers& h, Dest r) { (void)c.DelExtAll(h, 2.5, r); }, "DELETE",
         "/ext/ext/2.5", "", ""},
        {"DelExtAll large number",
         [](Client& c, Headers& h, Dest r) { (void)c.DelExtAll(h, 1234567.0, r); }, "DELETE",
         "/ext/ext/1.234567e+06", "", ""},
        {"DelExtAll bool", [](Client& c, Headers& h, Dest r) { (void)c.DelExtAll(h, true, r); },
         "DELETE", "/ext/ext/true", "", ""},
        {"UpdateExtById",
         [&](Client& c, Headers& h, Dest r) { (void)c.UpdateExtById(h, "t", "i", data, r); },
         "PATCH", "/ext/ext/t/i", "", kData},
        {"UpdateManyExt",
         [&](Client& c, Headers& h, Dest r) { (void)c.UpdateManyExt(h, "t", queryA(), data, r); },
         "PATCH", "/ext/ext/many/t", kQueryA, kData},
        {"DelManyExt",
         [](Client& c, Headers& h, Dest r) { (void)c.DelManyExt(h, "t", queryA(), r); }, "DELETE",
         "/ext/ext/many/t", kQueryA, ""},
        {"ReplaceExtById",
         [&](Client& c, Headers& h, Dest r) { (void)c.ReplaceExtById(h, "t", "i", data, r); },
         "PUT", "/ext/ext/t/i", "", kData},
        {"GetLatest", [](Client& c, Headers& h, Dest r) { (void)c.GetLatest(h, queryA(), r); },
         "GET", "/core/data/latest", kQueryA, ""},
        {"PostLatest", [](Client& c, Headers& h, Dest r) { (void)c.PostLatest(h, queryA(), r); },
         "POST", "/core/data/latest", "", R"({"a":1})"},
        {"GetQuery", [](Client& c, Headers& h, Dest r) { (void)c.GetQuery(h, queryA(), r); }, "GET",
         "/core/data/query", kQueryA, ""},
        {"PostQuery", [](Client& c, Headers& h, Dest r) { (void)c.PostQuery(h, queryA(), r); },
         "POST", "/core/data/query", "", R"({"a":1})"},
        {"ChangeCommand",
         [&](Client& c, Headers& h, Dest r) { (void)c.ChangeCommand(h, "d", data, r); }, "POST",
         "/driver/driver/d/command", "", kData},
        {"BatchCommand", [&](Client& c, Headers& h, Dest r) { (void)c.BatchCommand(h, data, r); },
         "POST", "/driver/driver/batchRun", "", kData},
        {"DriverConfig", [](Client& c, Headers& h, Dest) { (void)c.DriverConfig(h, "dr", "sv"); },
         "GET", "/driver/driver/dr/sv/config", "", ""},
        {"FindProjectQuery",
         [](Client& c, Headers& h,
            Dest r) { (void)c.FindProjectQuery(h, std::chrono::seconds(5), queryA(), r); },
         "GET", "/spm/project", kQueryA, ""},
        {"DataSourceProxy",
         [&](Client& c, Headers& h, Dest) { (void)c.DataSourceProxy(h, "o", data); }, "POST",
         "/ds/p/o", "", kData},
    };
    // FindProjectQuery needs this token; without it that case would send nothing and fail the
    // count of one request below.
    SetToken("baseToken", "Base", "b", kFar);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.Clear();
        // Built anew for each case, because a call writes its token and defaults into the map and
        // the next case would inherit them.
        Headers headers{{"x-request-project", "p1"}};
        util::json::Value result;
        c.call(*client_, headers, &result);
        auto requests = server_.Requests();
        // Must stop the test on failure, since the checks below index the first element.
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, c.method);
        EXPECT_EQ(requests[0].path, c.path);
        EXPECT_EQ(requests[0].query, c.query);
        EXPECT_EQ(requests[0].body, c.body);
        // The target holds a path alone here, with no host in it; the proxy tests further down see
        // absolute targets instead.
        EXPECT_EQ(requests[0].authority, "");
    }
}

TEST_F(ApiClientTest, PathValuesArePercentEncodedAsAPath) {
    Headers headers;
    // A null destination is allowed: the call still reports success, and the answer's content is
    // dropped.
    ASSERT_TRUE(client_->FindNodeById(headers, "a b/c?d%", nullptr));
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1U);
    // The slash stays as it is, so an id containing one spans two path segments. The question mark
    // must become %3F, or the rest of the id would be read as a query.
    EXPECT_EQ(requests[0].target, "/core/node/_id/a%20b/c%3Fd%25");
}

TEST_F(ApiClientTest, QueryIsTheJsonTextFormEncoded) {
    Headers headers;
    ASSERT_TRUE(client_->FindUserQuery(headers, Query{{"filter", {{"uid", "a b"}}}}, nullptr));
    ASSERT_EQ(server_.Requests().size(), 1U);
    // Inside the query a space turns into "+", whereas the path test above expects %20. The whole
    // JSON text is the value of the single parameter named query.
    EXPECT_EQ(server_.Requests()[0].query,
              "query=%7B%22filter%22%3A%7B%22uid%22%3A%22a+b%22%7D%7D");
}

TEST_F(ApiClientTest, QueryOptionTravelsInItsJsonForm) {
    QueryOption option;
    // Zero and false are set on purpose: a field that was assigned is sent even when its value is
    // the type's zero.
    option.Limit = 0;
    // Given as b then a, the sort keys arrive as a then b, so the order in which a caller lists
    // them doesn't survive encoding.
    option.Sort = {{"b", -1}, {"a", 1}};
    option.Filter = {{"uid", "<u>"}};
    option.WithCount = false;
    Headers headers;
    ASSERT_TRUE(client_->FindModelQuery(headers, option, nullptr));
    ASSERT_EQ(server_.Requests().size(), 1U);
    auto values = net::url::ParseQuery(server_.Requests()[0].query);
    ASSERT_TRUE(values);
    EXPECT_EQ(
        (*values)["query"].at(0),
        R"({"limit":0,"sort":{"a":1,"b":-1},"filter":{"uid":"\u003cu\u003e"},"withCount":false})");

    // The counterpart to the zero values above: fields nobody assigned are left out, so a default
    // option encodes to an empty object.
    auto empty = util::json::Marshal(Query(QueryOption{}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "{}");
}

TEST_F(ApiClientTest, UnencodableQueryFailsBeforeTokenAndRequest) {
    Headers headers;
    // JSON has no form for NaN, which makes this the simplest query that can't be encoded.
    Query bad{{"x", std::nan("")}};
    auto res = client_->FindUserQuery(headers, bad, nullptr);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "json: unsupported value: NaN");
    // This operation returns a status along with the error, and reports 400 although no server was
    // asked.
    auto status = client_->FindProjectQuery(headers, std::chrono::seconds(1), bad, nullptr);
    EXPECT_EQ(status.Status, 400);
    ASSERT_TRUE(status.Err);
    EXPECT_EQ(status.Err->Text(), "json: unsupported value: NaN");
    // Together these three checks fix the order of work: encoding comes before the token read,
    // before the request and before the first change to the caller's headers.
    EXPECT_EQ(redis_->HGetCalls(), 0);
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_TRUE(headers.empty());
}

TEST_F(ApiClientTest, BodiesAreSentRawOrEncodedByTheCodec) {
    // The text in sent is the exact body the server should receive, compared byte for byte.
    struct Case {
        const char* name;
        Body body;
        const char* sent;
    };
    // The kind of body decides its form. Plain text goes out untouched, spaces and newline
    // included. A JSON value gets sorted keys and escaped angle brackets and ampersands, an
    // ordered value keeps its insertion order, and a record uses its own field order. A JSON
    // string is sent as its bare text, without quotes or escapes, and JSON null sends an empty
    // body just as a missing one does.
    const Case cases[] = {
        {"text as is", Body(std::string(" raw <text>\n")), " raw <text>\n"},
        {"json escaped", Body(util::json::Value{{"b", "<&>"}, {"a", 1}}),
         R"({"a":1,"b":"\u003c\u0026\u003e"})"},
        {"ordered keeps order", Body(util::json::OrderedValue{{"b", 1}, {"a", 2}}),
         R"({"b":1,"a":2})"},
        {"record", Body(AuthToken{"T", 1, "A"}),
         R"({"tokenType":"T","expiresAt":1,"accessToken":"A"})"},
        {"none", Body(), ""},
        {"json string as its text", Body(util::json::Value("a \"b\" <c>")), "a \"b\" <c>"},
        {"ordered json string", Body(util::json::OrderedValue("t")), "t"},
        {"json number", Body(util::json::Value(2.5)), "2.5"},
        {"json null sends no body", Body(util::json::Value()), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.Clear();
        Headers headers;
        ASSERT_TRUE(client_->SaveNode(headers, c.body, nullptr));
        ASSERT_EQ(server_.Requests().size(), 1U);
        EXPECT_EQ(server_.Requests()[0].body, c.sent);
    }
    // Removes the request left by the last case, which would otherwise spoil the check that
    // nothing was sent.
    server_.Clear();
    Headers headers;
    auto res = client_->SaveNode(headers, Body(util::json::Value{{"x", std::nan("")}}), nullptr);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "json: unsupported value: NaN");
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ApiClientTest, HeadersProjectTokenAndDefaults) {
    // The two presets are treated differently: the caller's Authorization is replaced by the
    // project's token, while the Content-Type survives.
    Headers headers{{"Authorization", "mine"}, {"Content-Type", "text/plain"}};
    ASSERT_TRUE(client_->FindNodeById(headers, "n", nullptr));
    auto req = server_.Requests().at(0);
    EXPECT_EQ(req.Header("x-request-project"), "default");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-default");
    EXPECT_EQ(req.Header("Content-Type"), "text/plain");
    EXPECT_EQ(req.Header("Request-Type"), "service");
    // The project name is the field read from Redis, and a call without a project header falls
    // back to "default".
    EXPECT_EQ(redis_->HGetFields(), std::vector<std::string>{"default"});
    // The client completes the caller's own map, so a second call with the same map would carry
    // the project, token and defaults of the first.
    const Headers want{{"x-request-project", "default"},
                       {"Authorization", "Bearer tok-default"},
                       {"Content-Type", "text/plain"},
                       {"Request-Type", "service"}};
    EXPECT_EQ(headers, want);

    server_.Clear();
    // The reverse mix of the first call: here Request-Type is preset and kept, and Content-Type is
    // filled in with the JSON default.
    Headers p1{{"x-request-project", "p1"}, {"Request-Type", "user"}};
    ASSERT_TRUE(client_->FindNodeById(p1, "n", nullptr));
    req = server_.Requests().at(0);
    EXPECT_EQ(req.Header("x-request-project"), "p1");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-p1");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Request-Type"), "user");
}

TEST_F(ApiClientTest, DriverConfigReplacesTheCallersDefaultHeaders) {
    // Both values are the kind other operations leave alone; the checks below expect this one to
    // overwrite them.
    Headers headers{{"Content-Type", "text/plain"}, {"Request-Type", "user"}};
    server_.SetReply("/driver/driver/d/s/config", FakeReply{200, "text/plain", " doc \n", false});
    auto res = client_->DriverConfig(headers, "d", "s");
    ASSERT_TRUE(res) << res.error().Text();
    // The document comes back byte for byte, with the outer spaces and the newline that error
    // texts lose.
    EXPECT_EQ(*res, " doc \n");
    auto req = server_.Requests().at(0);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Request-Type"), "service");
    EXPECT_EQ(req.Header("x-request-project"), "default");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok-default");
}

TEST_F(ApiClientTest, DriverConfigFailsOnAnyStatusBut200) {
    struct Case {
        int status;
        const char* body;
        const char* want;
    };
    // Even 204 and 201 count as failures here. The error joins the status and the trimmed body, so
    // 500 with "  broken \n" ends in "broken", and an empty body leaves nothing after the last
    // colon.
    const Case cases[] = {{204, "", "请求状态:204,响应:"},
                          {201, "{}", "请求状态:201,响应:{}"},
                          {500, "  broken \n", "请求状态:500,响应:broken"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The reply set for the empty path answers paths that have none of their own, so this test
        // needn't spell out the config path.
        server_.SetReply("", FakeReply{c.status, "text/plain", c.body, false});
        Headers headers;
        auto res = client_->DriverConfig(headers, "d", "s");
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().Text(), c.want);
    }
}

TEST_F(ApiClientTest, PlainVerbSuccessRangeAndDecoding) {
    // Each row pairs a reply with the expected error and with what the destination holds
    // afterwards, since a failed call must not leave half a result.
    struct Case {
        int status;
        const char* content_type;
        const char* body;
        std::optional<std::string> error;  // nullopt: success
        const char* result;                // the destination afterwards, as JSON
    };
    // The rows mark the edges of success: 200, 201, 202 and 204 pass, while 206, 299 and 302 fail
    // with the trimmed body as the error. Decoding depends on the content type, where a charset
    // parameter or a +json suffix still counts as JSON, and text/plain leaves the destination
    // alone. For 206 with a JSON type the decoding error wins over the body text, but for 404 the
    // body is reported undecoded, even if it is valid JSON.
    const Case cases[] = {
        {200, "application/json", R"({"a":1})", std::nullopt, R"({"a":1.0})"},
        {201, "application/json; charset=utf-8", R"([1])", std::nullopt, "[1.0]"},
        {202, "application/vnd.x+json", R"("s")", std::nullopt, R"("s")"},
        {200, "text/plain", R"({"a":1})", std::nullopt, R"("untouched")"},
        {204, "application/json", "", std::nullopt, R"("untouched")"},
        {206, "application/json", " partial\n",
         "invalid character 'p' looking for beginning of value", R"("untouched")"},
        {206, "text/plain", " partial\n", "partial", R"("untouched")"},
        {299, "text/plain", "x", "x", R"("untouched")"},
        {200, "application/json", "{", "unexpected end of JSON input", R"("untouched")"},
        {404, "text/plain", " not found\n", "not found", R"("untouched")"},
        {404, "application/json", R"({"a":2})", R"({"a":2})", R"("untouched")"},
        {500, "", "", "", R"("untouched")"},
        {302, "text/plain", "moved", "moved", R"("untouched")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.content_type + " " + c.body);
        FakeReply reply{c.status, c.content_type, c.body, false};
        server_.SetReply("", reply);
        Headers headers;
        // A marker value, so that a destination the client never wrote can be told from one it set
        // to null.
        util::json::Value result = "untouched";
        auto res = client_->Get(Url("/x"), headers, &result);
        if (c.error) {
            ASSERT_FALSE(res);
            // The text may be empty, as for 500 without a body, so failure has to be read from the
            // result itself and not from its message.
            EXPECT_EQ(res.error().Text(), *c.error);
        } else {
            EXPECT_TRUE(res) << res.error().Text();
        }
        // Comparing the dumped text tells 1.0 from 1, which pins that numbers are decoded as
        // floating point.
        EXPECT_EQ(result.dump(), util::json::Value::parse(c.result).dump());
    }
}

TEST_F(ApiClientTest, ErrorsOfFailedStatusesCarryTheCallStack) {
    server_.SetReply("", FakeReply{500, "text/plain", "bad", false});
    Headers headers;
    auto res = client_->FindNodeById(headers, "n", nullptr);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "bad");
    // The stack is kept apart from the text, which remains just the body of the reply.
    EXPECT_FALSE(res.error().Stack().empty());
}

TEST_F(ApiClientTest, RawVariantsReturnEveryStatus) {
    server_.SetReply("", FakeReply{404, "text/plain", " not found\n", false});
    Headers headers;
    // Unlike Get, this variant treats 404 as an ordinary outcome: no error, and the body
    // untrimmed.
    auto raw = client_->GetResp(Url("/x"), headers, nullptr);
    EXPECT_FALSE(raw.Err);
    ASSERT_TRUE(raw.Resp);
    EXPECT_EQ(raw.Resp->status, 404);
    EXPECT_EQ(raw.Resp->body, " not found\n");

    server_.SetReply("", FakeReply{200, "application/json", "{", false});
    util::json::Value result;
    raw = client_->PostResp(Url("/x"), headers, Body("x"), &result);
    // Response and error are both set when decoding fails, so a caller has to look at Err even
    // after a 200.
    ASSERT_TRUE(raw.Resp);
    EXPECT_EQ(raw.Resp->status, 200);
    ASSERT_TRUE(raw.Err);
    EXPECT_EQ(raw.Err->Text(), "unexpected end of JSON input");
}

TEST_F(ApiClientTest, VerbsSendTheirMethods) {
    Headers headers;
    // The first three calls use the plain verbs and the next three the variants that return the
    // response; both groups must produce the same requests in the same order.
    ASSERT_TRUE(client_->Delete(Url("/d"), headers, nullptr));
    ASSERT_TRUE(client_->Put(Url("/p"), headers, Body("b"), nullptr));
    ASSERT_TRUE(client_->Patch(Url("/q"), headers, Body("c"), nullptr));
    EXPECT_FALSE(client_->DeleteResp(Url("/d"), headers, nullptr).Err);
    EXPECT_FALSE(client_->PutResp(Url("/p"), headers, Body("b"), nullptr).Err);
    EXPECT_FALSE(client_->PatchResp(Url("/q"), headers, Body("c"), nullptr).Err);
    std::vector<std::string> methods;
    for (const auto& req : server_.Requests()) {
        // Method, path and body are joined by spaces, so a DELETE without a body ends in a space
        // in the expected list.
        methods.push_back(req.method + " " + req.path + " " + req.body);
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"DELETE /d ", "PUT /p b", "PATCH /q c",
                                                 "DELETE /d ", "PUT /p b", "PATCH /q c"}));
}

TEST_F(ApiClientTest, TransportFailureIsTheHttpLayersError) {
    // Nothing is expected to listen on port 1, so the connection is refused at once and no reply
    // has to be scripted.
    auto client = Make(Config{"", "127.0.0.1:1", 0});
    Headers headers;
    auto res = client->FindNodeById(headers, "n", nullptr);
    ASSERT_FALSE(res);
    // The text arrives as the HTTP layer words it, with the verb and the full URL in front, and
    // without any prefix from the client.
    EXPECT_EQ(
        res.error().Text(),
        R"(Get "http://127.0.0.1:1/core/node/_id/n": dial tcp 127.0.0.1:1: connect: connection refused)");
}

TEST_F(ApiClientTest, TokenCacheFollowsTheFiveSecondRule) {
    // Each case makes two calls with a token change in between, so the number of reads shows
    // whether the second call used the cache.
    struct Case {
        const char* name;
        int64_t expires_in;
        int want_reads;  // Redis reads over two calls
    };
    // A cached token serves while at least 5 seconds remain: at 5 the second call reuses it, at 4
    // it reads Redis again. A token read from Redis is used for the current call even when it
    // expired 10 seconds ago, so expiry causes another read next time, not an error.
    const Case cases[] = {{"5 s left is used", 5, 1},
                          {"4 s left is read again", 4, 2},
                          {"expired is used once", -10, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client starts with an empty cache; a shared one could still hold the p2 token of
        // the case before.
        auto client = Make(Config{"", server_.Host(), 0});
        SetToken("p2", "Bearer", "first", now_ + c.expires_in);
        // The fake counts reads across all cases, so only the difference from here on belongs to
        // this one.
        int before = redis_->HGetCalls();
        Headers h1{{"x-request-project", "p2"}};
        ASSERT_TRUE(client->FindNodeById(h1, "n", nullptr));
        // Visible to the client only if it reads Redis again, which makes the Authorization header
        // of the second call a second proof beside the count.
        SetToken("p2", "Bearer", "second", now_ + c.expires_in);
        Headers h2{{"x-request-project", "p2"}};
        ASSERT_TRUE(client->FindNodeById(h2, "n", nullptr));
        EXPECT_EQ(redis_->HGetCalls() - before, c.want_reads);
        EXPECT_EQ(h1["Authorization"], "Bearer first");
        EXPECT_EQ(h2["Authorization"], c.want_reads == 1 ? "Bearer first" : "Bearer second");
    }
}

TEST_F(ApiClientTest, TokenCacheUsesTheInjectedClock) {
    SetToken("p2", "Bearer", "first", now_ + 100);
    Headers headers{{"x-request-project", "p2"}};
    ASSERT_TRUE(client_->FindToken("p2"));
    // Leaves 5 of the 100 seconds, the last moment at which the cached token still serves.
    now_ += 95;
    ASSERT_TRUE(client_->FindToken("p2"));
    EXPECT_EQ(redis_->HGetCalls(), 1);
    // One more second leaves 4, so the next lookup has to go to Redis and finds the second token.
    now_ += 1;
    SetToken("p2", "Bearer", "second", now_ + 100);
    auto token = client_->FindToken("p2");
    ASSERT_TRUE(token);
    EXPECT_EQ((*token)->AccessToken, "second");
    EXPECT_EQ(redis_->HGetCalls(), 2);
}

TEST_F(ApiClientTest, TokenErrorsSendNothing) {
    // The flag nil says whether redisdb::IsNil must recognise the error, which callers can use to
    // tell a missing token from a failing store.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* want;
        bool nil;
    };
    // A missing field passes on the bare Redis error. A failing read and an unreadable token each
    // get their own prefix, followed by the cause.
    const Case cases[] = {
        {"missing field", [&] { redis_->RemoveField("authToken", "default"); }, "redis: nil", true},
        {"redis failing", [&] { redis_->FailWith("dial tcp: refused"); },
         "token查询错误: dial tcp: refused", false},
        {"not json", [&] { redis_->SetField("authToken", "default", "xyz"); },
         "token解析错误: invalid character 'x' looking for beginning of value", false},
        {"wrong kind", [&] { redis_->SetField("authToken", "default", R"({"expiresAt":"1"})"); },
         "token解析错误: json: cannot unmarshal string into Go struct field AuthToken.expiresAt of "
         "type int64",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs the fixture's set-up again for each case, since a Redis left failing by one case
        // would hide the error the next one expects. The lambdas reach redis_ through the fixture
        // when called, so they act on its current state.
        SetUp();
        c.arrange();
        Headers headers;
        auto res = client_->FindNodeById(headers, "n", nullptr);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().Text(), c.want);
        EXPECT_EQ(redisdb::IsNil(res.error()), c.nil);
        EXPECT_TRUE(server_.Requests().empty());
        // The project header is written before the token is looked up, so it stays in the caller's
        // map after the failure, while Authorization and the defaults are absent.
        EXPECT_EQ(headers, (Headers{{"x-request-project", "default"}}));
    }
}

TEST_F(ApiClientTest, MissingTokenKeepsTheCachedOne) {
    // Ten seconds of life put the token on both sides of the five-second limit as the clock moves.
    SetToken("p2", "Bearer", "first", now_ + 10);
    ASSERT_TRUE(client_->FindToken("p2"));
    // With 4 seconds left the cached token no longer serves, so the lookup must ask Redis, where
    // the field is about to vanish.
    now_ += 6;
    redis_->RemoveField("authToken", "p2");
    auto res = client_->FindToken("p2");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "redis: nil");
    // Turning the clock back gives the cached token 10 seconds again. Redis still has no field, so
    // a success can come only from the cache, which proves that the failed read didn't clear it.
    now_ -= 6;
    auto again = client_->FindToken("p2");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->AccessToken, "first");
}

TEST_F(ApiClientTest, ConcurrentCallsShareOneTokenRead) {
    std::vector<std::thread> threads;
    // The workers only count failures, and the main thread checks the total after joining them.
    // The counter is atomic because four threads may raise it at once.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                // Each call gets its own map: the client writes into it, and sharing one between
                // threads would be a data race.
                Headers headers{{"x-request-project", "p1"}};
                if (!client_->GetLatest(headers, queryA(), nullptr)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        // The lambdas hold references to locals of this test, and the totals below are final only
        // once all threads have ended.
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // All calls start with an empty cache for p1, so a single read means that threads arriving
    // together wait for one lookup instead of each making their own. The 4 threads with 10 calls
    // still send 40 requests.
    EXPECT_EQ(redis_->HGetCalls(), 1);
    EXPECT_EQ(server_.Requests().size(), 40U);
}

TEST_F(ApiClientTest, FindFlowTaskByIdReportsTheStatus) {
    server_.SetReply("/flow/flowTask/f", FakeReply{404, "text/plain", " not found\n", false});
    Headers headers;
    util::json::Value result = "untouched";
    auto res = client_->FindFlowTaskById(headers, "f", &result);
    // With an HTTP answer outside the success range, the caller gets the server's own status
    // beside the trimmed body.
    EXPECT_EQ(res.Status, 404);
    ASSERT_TRUE(res.Err);
    EXPECT_EQ(res.Err->Text(), "not found");

    server_.SetReply("/flow/flowTask/f",
                     FakeReply{200, "application/json", R"({"id":"f"})", false});
    res = client_->FindFlowTaskById(headers, "f", &result);
    EXPECT_EQ(res.Status, 200);
    EXPECT_FALSE(res.Err);
    EXPECT_EQ(result, (util::json::Value{{"id", "f"}}));

    // An empty 204 is a success even with a JSON content type, so the missing body must not be
    // taken for broken JSON.
    server_.SetReply("/flow/flowTask/f", FakeReply{204, "application/json", "", false});
    res = client_->FindFlowTaskById(headers, "f", &result);
    EXPECT_EQ(res.Status, 204);
    EXPECT_FALSE(res.Err);

    server_.SetReply("/flow/flowTask/f", FakeReply{200, "application/json", "{", false});
    res = client_->FindFlowTaskById(headers, "f", &result);
    // The server said 200, but an answer that can't be decoded is reported as 400, the same status
    // as a failed connection or a failed token lookup below.
    EXPECT_EQ(res.Status, 400);
    ASSERT_TRUE(res.Err);
    EXPECT_EQ(res.Err->Text(), "unexpected end of JSON input");

    auto unreachable = Make(Config{"", "127.0.0.1:1", 0});
    res = unreachable->FindFlowTaskById(headers, "f", &result);
    EXPECT_EQ(res.Status, 400);
    EXPECT_TRUE(res.Err);

    redis_->RemoveField("authToken", "default");
    // A new client has no cached token, so it must read Redis and meet the missing field; client_
    // has already fetched the default token in the calls above.
    res = Make(Config{"", server_.Host(), 0})->FindFlowTaskById(headers, "f", &result);
    EXPECT_EQ(res.Status, 400);
    ASSERT_TRUE(res.Err);
    EXPECT_EQ(res.Err->Text(), "redis: nil");
}

TEST_F(ApiClientTest, FindProjectQueryWithoutBaseTokenSendsNothing) {
    // The address refuses connections, so if the client did try to send, the call would end in an
    // error and not in the quiet success expected here.
    auto unreachable = Make(Config{"", "127.0.0.1:1", 0});
    Headers headers;
    util::json::Value result = "untouched";
    auto res = unreachable->FindProjectQuery(headers, std::chrono::seconds(1), queryA(), &result);
    // A missing base token is not an error for this operation: it returns 200 and leaves both the
    // destination and the headers as they were. A caller therefore can't tell from the status
    // alone that no request was made.
    EXPECT_EQ(res.Status, 200);
    EXPECT_FALSE(res.Err);
    EXPECT_EQ(result, "untouched");
    EXPECT_TRUE(headers.empty());

    // A store that fails is kept apart from a token that is missing: it gives 400 and the prefixed
    // error.
    redis_->FailWith("down");
    res = unreachable->FindProjectQuery(headers, std::chrono::seconds(1), queryA(), &result);
    EXPECT_EQ(res.Status, 400);
    ASSERT_TRUE(res.Err);
    EXPECT_EQ(res.Err->Text(), "token查询错误: down");
}

TEST_F(ApiClientTest, FindProjectQueryUsesTheBaseTokenAndOnlyTheCallersHeaders) {
    SetToken("baseToken", "Base", "platform", kFar);
    server_.SetReply("/spm/project", FakeReply{200, "application/json", R"([{"id":"p"}])", false});
    Headers headers{{"X-Trace", "t"}};
    util::json::Value result;
    auto res = client_->FindProjectQuery(headers, std::chrono::seconds(5), queryA(), &result);
    EXPECT_EQ(res.Status, 200);
    EXPECT_FALSE(res.Err);
    EXPECT_EQ(result, util::json::Value::parse(R"([{"id":"p"}])"));
    auto req = server_.Requests().at(0);
    EXPECT_EQ(req.Header("Authorization"), "Base platform");
    EXPECT_EQ(req.Header("X-Trace"), "t");
    // The project, Request-Type and Content-Type headers that other operations fill in must be
    // absent; just the token is added to what the caller passed.
    EXPECT_FALSE(req.HasHeader("x-request-project"));
    EXPECT_FALSE(req.HasHeader("Request-Type"));
    EXPECT_FALSE(req.HasHeader("Content-Type"));
    // Reading the single field baseToken shows that the project's own token is not looked up as
    // well.
    EXPECT_EQ(redis_->HGetFields(), std::vector<std::string>{"baseToken"});

    struct Case {
        FakeReply reply;
        int status;
        const char* error;
    };
    // For this operation 200 is the one successful status: even 201 is an error, with the trimmed
    // body as its text and no attempt to decode it. A 200 whose body can't be decoded is reported
    // as 500, where FindFlowTaskById reports 400.
    const Case cases[] = {
        {{201, "text/plain", " made \n", false}, 201, "made"},
        {{201, "application/json", " {bad \n", false}, 201, "{bad"},
        {{404, "application/json", "{", false}, 404, "{"},
        {{403, "text/plain", "denied", false}, 403, "denied"},
        {{200, "application/json", "{", false}, 500, "unexpected end of JSON input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Replaces the earlier reply for the same path. The headers map is reused across the
        // cases, since these checks look at the result and not at the request.
        server_.SetReply("/spm/project", c.reply);
        res = client_->FindProjectQuery(headers, std::chrono::seconds(5), queryA(), &result);
        EXPECT_EQ(res.Status, c.status);
        ASSERT_TRUE(res.Err);
        EXPECT_EQ(res.Err->Text(), c.error);
    }
}

TEST_F(ApiClientTest, FindProjectQueryKeepsItsOwnTimeLimit) {
    SetToken("baseToken", "Base", "platform", kFar);
    // The last field holds the answer back, so the call can end only through its own limit of 300
    // milliseconds.
    server_.SetReply("/spm/project", FakeReply{200, "application/json", "{}", true});
    Headers headers;
    auto res =
        client_->FindProjectQuery(headers, std::chrono::milliseconds(300), queryA(), nullptr);
    // Lets the held request finish as soon as the call has returned, before the checks, so that a
    // failing assertion can't leave it waiting.
    server_.Release();
    // Running out of time gives 500, not the 400 this operation uses when the query can't be
    // encoded or the token read fails.
    EXPECT_EQ(res.Status, 500);
    ASSERT_TRUE(res.Err);
    // Looks for a fragment, since the complete message also holds other details of the failed
    // request.
    EXPECT_NE(res.Err->Text().find("Client.Timeout exceeded"), std::string::npos)
        << res.Err->Text();
}

TEST_F(ApiClientTest, DataSourceProxyStatusRule) {
    struct Case {
        int status;
        const char* body;
        // Chooses between the two branches of the loop, so an empty string still means that an
        // error is expected.
        const char* error;  // nullptr: the response comes back
    };
    // The line runs between 399 and 400: whatever lies below comes back as a response, even an odd
    // status, and from 400 on the trimmed body becomes the error. For 502 without a body that text
    // is empty.
    const Case cases[] = {{200, "ok", nullptr},
                          {204, "", nullptr},
                          {399, "odd", nullptr},
                          {400, " bad request \n", "bad request"},
                          {502, "", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server_.SetReply("/ds/p/o", FakeReply{c.status, "application/json", c.body, false});
        Headers headers{{"Content-Type", "text/plain"}};
        auto res = client_->DataSourceProxy(headers, "o", Body("payload"));
        if (c.error == nullptr) {
            ASSERT_TRUE(res) << res.error().Text();
            EXPECT_EQ(res->status, c.status);
            EXPECT_EQ(res->body, c.body);
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().Text(), c.error);
        }
        // Requests pile up over the cases because the server isn't cleared, so the newest one
        // belongs to this case.
        auto req = server_.Requests().back();
        // The caller's Content-Type is kept here, unlike in DriverConfig, which overwrites it,
        // while the missing Request-Type is filled in.
        EXPECT_EQ(req.Header("Content-Type"), "text/plain");
        EXPECT_EQ(req.Header("Request-Type"), "service");
        EXPECT_EQ(req.Header("Authorization"), "Bearer tok-default");
        EXPECT_EQ(req.body, "payload");
    }
}

// Without a gateway each service is addressed at <service>:9000; the fake serves as the HTTP
// proxy so that it sees the absolute target.
TEST_F(ApiClientTest, WithoutHostEachServiceHasItsDefaultAddress) {
    // Because requests go to the proxy, names such as core or data-source never have to resolve on
    // the machine that runs the test.
    ProxyEnv proxy("http://" + server_.Host());
    // The empty host is what selects the separate service addresses; the schema is empty too, and
    // the expected targets show http in its place.
    auto client = Make(Config{"", "", 0});
    // Needed for the spm case alone, which would otherwise send no request.
    SetToken("baseToken", "Base", "b", kFar);
    struct Case {
        const char* name;
        std::function<void(Client&, Headers&)> call;
        const char* target;
    };
    // One operation stands for each service. The host doesn't always match the path: the project
    // query goes to spm, tables live on ext, and the proxy call under /ds/p goes to data-source.
    // An empty query object is still sent, as the encoded braces %7B%7D.
    const Case cases[] = {
        {"node", [](Client& c, Headers& h) { (void)c.FindNodeById(h, "n", nullptr); },
         "http://core:9000/core/node/_id/n"},
        {"table", [](Client& c, Headers& h) { (void)c.FindTableById(h, "t", nullptr); },
         "http://ext:9000/ext/table/t"},
        {"warning", [](Client& c, Headers& h) { (void)c.FindWarnById(h, "w", true, nullptr); },
         "http://warning:9000/warning/warning/w?archive=true"},
        {"event", [](Client& c, Headers& h) { (void)c.DelHandlerById(h, "x", nullptr); },
         "http://event:9000/event/eventHandler/x"},
        {"gateway", [](Client& c, Headers& h) { (void)c.FindGatewayById(h, "g", nullptr); },
         "http://gateway:9000/gateway/gateway/g"},
        {"flow", [](Client& c, Headers& h) { (void)c.FindFlowTaskById(h, "f", nullptr); },
         "http://flow:9000/flow/flowTask/f"},
        {"driver", [](Client& c, Headers& h) { (void)c.BatchCommand(h, Body("x"), nullptr); },
         "http://driver:9000/driver/driver/batchRun"},
        {"spm",
         [](Client& c, Headers& h) {
             (void)c.FindProjectQuery(h, std::chrono::seconds(5), Query::object(), nullptr);
         },
         "http://spm:9000/spm/project?query=%7B%7D"},
        {"data-source", [](Client& c, Headers& h) { (void)c.DataSourceProxy(h, "o", Body()); },
         "http://data-source:9000/ds/p/o"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.Clear();
        Headers headers;
        c.call(*client, headers);
        auto requests = server_.Requests();
        // Exactly one request per call also shows that the client doesn't try a second address.
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].target, c.target);
    }
}

TEST_F(ApiClientTest, ConfiguredSchemaIsUsed) {
    ProxyEnv proxy("http://" + server_.Host());
    // The host is not the fake's own address, so the request can reach the fake only through the
    // proxy set above.
    auto client = Make(Config{"http", "gw.example:8080", 30});
    Headers headers;
    ASSERT_TRUE(client->GetQuery(headers, Query::object(), nullptr));
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1U);
    // With a host configured, the target keeps its port 8080 and the service shows only in the
    // path, as /core, instead of in a host name with port 9000.
    EXPECT_EQ(requests[0].target, "http://gw.example:8080/core/data/query?query=%7B%7D");
}

}  // namespace
}  // namespace kestrune::api
