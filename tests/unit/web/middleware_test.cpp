/*
 * Tests the engine's middleware by passing built requests straight to an engine and checking two
 * results: the response, and the log records kept in the fixture's sink_. The fixture's build
 * makes a fresh engine from the given HTTP and CORS settings, with routes that read the body,
 * throw, or fail to encode their answer. The sink outlives the engines of one test, so tests that
 * loop over cases count the records beforehand or look at the newest one. The prefix rule that
 * exempts paths from a middleware is also tested alone, on a bare Context.
 */
#include "web/middleware.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "errors/stack.h"
#include "support/gzip.h"
#include "unit/web/web_test_support.h"
#include "web/init_engine.h"
#include "web/webx.h"

namespace kestrune::web {
namespace {

using testing::MakeRequest;
using testing::Serve;

// The /kestrune/test handler captures this and writes to seen_body_, so an engine from build must
// not serve requests after the fixture is gone; the tests keep it in a local variable.
class MiddlewareTest : public testing::LogFixture {
protected:
    // The service's engine with a test route that echoes what the handler reads.
    std::shared_ptr<Engine> build(config::HTTP http = {}, config::CORS cors = {}) {
        auto engine = InitWebEngine("release", http, cors, [this](Engine& e) {
            e.POST("/kestrune/test", [this](Context& c) {
                auto body = c.ReadBody();
                // A failed read is stored with an "error:" prefix, so a test that expects an empty
                // body can tell it from a body that could not be read.
                seen_body_ = body ? *body : "error:" + body.error().Text();
                c.String(200, "ok");
            });
            e.POST("/kestrune/boom", [](Context&) { throw std::runtime_error("kaput"); });
            e.POST("/kestrune/raise", [](Context&) {
                // Keep the throw and __LINE__ on one line:
                // RecoveryStackStartsWhereTheFailureWasRaised compares the number in the message
                // with the line of the first stack frame.
                throw errors::RaisedFailure("raised at " + std::to_string(__LINE__));
            });
            e.POST("/kestrune/unencodable", [](Context& c) {
                // JSON has no form for NaN, so the failure is raised inside Context::JSON and not
                // by the handler's own code.
                c.JSON(200, util::json::Value(std::numeric_limits<double>::quiet_NaN()));
            });
        });
        // GoogleTest's ASSERT macros need a function returning void, so a failed set-up is
        // recorded with EXPECT and handed back as null.
        EXPECT_TRUE(engine.has_value());
        return engine ? *engine : nullptr;
    }

    // The request log's records so far in this test, over all engines built in it; panic records
    // start with "[panic]: " and are left out.
    std::vector<nlohmann::json> requestLines() const { return sink_->Prefixed("[http] "); }

    std::string seen_body_;
};

TEST_F(MiddlewareTest, TraceHeaderAndLogOnlyUnderPrefix) {
    config::HTTP http;
    http.MaxLoggerLength = 4096;
    auto engine = build(http);
    auto other = Serve(*engine, MakeRequest("GET", "/other"));
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, R"({"code":404,"message":"资源不存在"})");
    EXPECT_FALSE(other.headers.Has("X-Trace-Id"));
    EXPECT_TRUE(requestLines().empty());

    // The path is under the prefix but has a route for POST alone, so GET gets 404. Trace header
    // and log record appear all the same: they depend on the path, not on a route being found. A
    // given X-Request-Id becomes the trace id unchanged.
    auto given =
        Serve(*engine, MakeRequest("GET", "/kestrune/test", "", {{"X-Request-Id", "abc"}}));
    EXPECT_EQ(given.status, 404);
    EXPECT_EQ(given.headers.Get("X-Trace-Id"), "abc");
    auto lines = requestLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["trace_id"], "abc");
    EXPECT_EQ(lines[0]["tag"], "__request__");
    EXPECT_EQ(lines[0]["res_body"], R"({"code":404,"message":"资源不存在"})");

    auto generated = Serve(*engine, MakeRequest("POST", "/kestrune/test"));
    const std::string id = generated.headers.Get("X-Trace-Id");
    EXPECT_EQ(id.rfind("trace-id-", 0), 0u) << id;
    // Skips the 9 characters of "trace-id-"; the rest may hold digits, dots and dashes.
    EXPECT_TRUE(std::all_of(id.begin() + 9, id.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
    })) << id;
}

TEST_F(MiddlewareTest, RequestLogFields) {
    config::HTTP http;
    http.MaxLoggerLength = 4096;
    auto engine = build(http);
    // Header names come in mixed case on purpose: the log is expected to show them in canonical
    // form and to gather x-multi and X-Multi under one name, with their values in order of
    // arrival.
    Request req = MakeRequest("POST", "/kestrune/test?x=1", R"({"a":"b"})",
                              {{"content-type", "application/json"},
                               {"User-Agent", "ua/1"},
                               {"authorization", "Bearer secret"},
                               {"Cookie", "s=1"},
                               {"X-Forwarded-For", "7.7.7.7"},
                               {"x-multi", "1"},
                               {"X-Multi", "2"}});
    auto res = Serve(*engine, std::move(req));
    EXPECT_EQ(res.status, 200);
    auto lines = requestLines();
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    // rfind with position 0 matches at the start or not at all. The message names the path without
    // its query, while the url field keeps "?x=1"; what follows the opening bracket is left
    // unchecked.
    EXPECT_EQ(line["msg"].get<std::string>().rfind("[http] /kestrune/test-POST-7.7.7.7-200(", 0),
              0u)
        << line["msg"];
    EXPECT_EQ(line["level"], "info");
    // The address is taken from X-Forwarded-For.
    EXPECT_EQ(line["ip"], "7.7.7.7");
    EXPECT_EQ(line["method"], "POST");
    EXPECT_EQ(line["url"], "/kestrune/test?x=1");
    EXPECT_EQ(line["proto"], "HTTP/1.1");
    EXPECT_EQ(line["user_agent"], "ua/1");
    // The 9 bytes of {"a":"b"}; res_length below is the 2 bytes of "ok".
    EXPECT_EQ(line["content_length"], 9);
    EXPECT_EQ(line["body"], R"({"a":"b"})");
    EXPECT_EQ(line["res_status"], 200);
    EXPECT_EQ(line["res_length"], 2);
    // A 200 answer is logged by its length alone, unlike the 404 in the test above, whose body is
    // in the record.
    EXPECT_FALSE(line.contains("res_body"));
    EXPECT_EQ(line["user_id"], "");
    EXPECT_EQ(line["header"]["Authorization"], nlohmann::json::array({"***"}));
    EXPECT_EQ(line["header"]["Cookie"], nlohmann::json::array({"***"}));
    EXPECT_EQ(line["header"]["X-Multi"], nlohmann::json::array({"1", "2"}));
    EXPECT_EQ(line["header"]["Content-Type"], nlohmann::json::array({"application/json"}));
}

// The request log shows no credential: headers by name, URL passwords in any value, JSON members
// by name in the body, also when the copy was cut at the body limit inside a secret.
TEST_F(MiddlewareTest, RequestLogHidesSecrets) {
    struct Case {
        const char* name;
        int64_t max_content;
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {"json", 0, R"({"url":"http://u:pw1@h/x","headers":{"X-Api-Key":"k"},"n":1})",
         R"({"url":"http://u:***@h/x","headers":{"X-Api-Key":"***"},"n":1})"},
        {"json cut in a secret", 20, R"({"password":"hunter2-long-one"})", R"({"password":"***")"},
        {"text cut before the @", 20, "url=http://u:hunter2@h/", "url=http://u:***"},
        {"nothing secret", 0, "a=1&b=x y", "a=1&b=x y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::HTTP http;
        http.MaxLoggerLength = 4096;
        http.MaxContentLength = c.max_content;
        auto engine = build(http);
        Serve(*engine, MakeRequest("POST", "/kestrune/test", c.body,
                                   {{"X-Api-Key", "k1"},
                                    {"x-auth-token", "t1"},
                                    {"Proxy-Authorization", "Basic p1"},
                                    {"Referer", "http://u:pw2@h/"},
                                    {"Accept", "*/*"}}));
        auto lines = requestLines();
        ASSERT_FALSE(lines.empty());
        // Earlier cases left their records in the sink; the last one belongs to this request.
        const auto& line = lines.back();
        EXPECT_EQ(line["body"], c.want);
        const auto& header = line["header"];
        EXPECT_EQ(header["X-Api-Key"], nlohmann::json::array({"***"}));
        EXPECT_EQ(header["X-Auth-Token"], nlohmann::json::array({"***"}));
        EXPECT_EQ(header["Proxy-Authorization"], nlohmann::json::array({"***"}));
        // Referer is not masked by name: the password inside its URL is replaced and the rest
        // stays readable.
        EXPECT_EQ(header["Referer"], nlohmann::json::array({"http://u:***@h/"}));
        EXPECT_EQ(header["Accept"], nlohmann::json::array({"*/*"}));
    }
}

// Whether the body field is present depends on the method, the content type and the length. PUT
// and PATCH have no route here and still get a request record.
TEST_F(MiddlewareTest, BodyFieldRules) {
    struct Case {
        const char* name;
        int64_t max_log;
        std::string method;
        std::string content_type;
        bool logged;
    };
    // The body sent is 10 bytes long, so "exact" shows that the limit is inclusive: 10 is logged
    // at a limit of 10, while a limit of 5 drops the field altogether and does not shorten it.
    const Case cases[] = {
        {"fits", 4096, "POST", "application/json", true},
        {"too long", 5, "POST", "application/json", false},
        {"exact", 10, "PUT", "text/plain", true},
        {"patch", 4096, "PATCH", "application/json", false},
        {"multipart", 4096, "POST", "multipart/form-data; boundary=x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::HTTP http;
        http.MaxLoggerLength = c.max_log;
        auto engine = build(http);
        size_t before = requestLines().size();
        Serve(*engine, MakeRequest(c.method, "/kestrune/test", "0123456789",
                                   {{"Content-Type", c.content_type}}));
        auto lines = requestLines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back().contains("body"), c.logged);
    }
}

// The handler and the request log must see the same copy of the body, already decompressed and cut
// to MaxContentLength.
TEST_F(MiddlewareTest, BodyCopyLimitAndGzip) {
    struct Case {
        const char* name;
        int64_t max_content;
        std::string body;
        bool gzip;
        std::string want;
    };
    const std::string long_text(100, 'z');
    // The limit counts decompressed bytes: 100 z's under a limit of 16 give 16 z's. A body that is
    // not gzip despite its header passes through unchanged. The broken one keeps just the 10 bytes
    // of gzip's fixed header, with no data after it, and reads as empty without an error.
    const Case cases[] = {
        {"cut", 16, "01234567890123456789", false, "0123456789012345"},
        {"default limit", 0, "01234567890123456789", false, "01234567890123456789"},
        {"gzip", 0, kestrune::testing::Gzip("hello gzip"), true, "hello gzip"},
        {"gzip bounded", 16, kestrune::testing::Gzip(long_text), true, std::string(16, 'z')},
        {"claims gzip", 0, "not gzip at all", true, "not gzip at all"},
        {"broken gzip", 0, kestrune::testing::Gzip(long_text).substr(0, 10), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::HTTP http;
        http.MaxContentLength = c.max_content;
        // Must be larger than the bodies, or the body field checked below would be missing from
        // the record.
        http.MaxLoggerLength = 4096;
        auto engine = build(http);
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.gzip) {
            headers.emplace_back("Content-Encoding", "gzip");
        }
        // Cleared so that the previous case's body cannot pass for this one's.
        seen_body_.clear();
        auto res = Serve(*engine, MakeRequest("POST", "/kestrune/test", c.body, headers));
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(seen_body_, c.want);
        EXPECT_EQ(requestLines().back()["body"], c.want);
    }
}

TEST_F(MiddlewareTest, RecoveryAnswers500AndLogsPanicWithStack) {
    auto engine = build();
    auto res = Serve(*engine, MakeRequest("POST", "/kestrune/boom", "", {{"X-Request-Id", "r1"}}));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"code":500,"message":"服务器发生错误"})");
    auto panics = sink_->Prefixed("[panic]: ");
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0]["msg"], "[panic]: kaput");
    EXPECT_EQ(panics[0]["level"], "error");
    EXPECT_EQ(panics[0]["trace_id"], "r1");
    const std::string stack = panics[0]["stack"];
    // Every frame starts with "file:line (0xhex)"; frames of this test file show their source.
    const std::string first = stack.substr(0, stack.find('\n'));
    EXPECT_NE(first.find(':'), std::string::npos) << stack;
    EXPECT_NE(first.find(" (0x"), std::string::npos) << stack;
    EXPECT_EQ(first.back(), ')') << stack;
    EXPECT_NE(stack.find("\t"), std::string::npos) << stack;
    // The failed request still gets its request record, with the status that the recovery put in
    // the response.
    auto logged = requestLines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["res_status"], 500);
    // Counted in bytes: 25 of ASCII and 7 Chinese characters of 3 bytes in UTF-8, 25 + 21 = 46.
    EXPECT_EQ(logged[0]["res_length"], 46);
}

// A failure that carries its frames is logged from the raising handler outward, ahead of the
// guard's own frames.
TEST_F(MiddlewareTest, RecoveryStackStartsWhereTheFailureWasRaised) {
    auto engine = build();
    struct Case {
        const char* path;
        const char* message;
        const char* first_frame;  // the raising call: the handler itself, or Context::JSON in it
    };
    const Case cases[] = {
        {"/kestrune/raise", "[panic]: raised at ", "middleware_test.cpp:"},
        {"/kestrune/unencodable", "[panic]: json: unsupported value: NaN", "web/engine.h:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Panic records add up over the cases, so exactly one more is expected after this request.
        const size_t before = sink_->Prefixed("[panic]: ").size();
        auto res = Serve(*engine, MakeRequest("POST", c.path));
        EXPECT_EQ(res.status, 500);
        auto panics = sink_->Prefixed("[panic]: ");
        ASSERT_EQ(panics.size(), before + 1);
        const std::string msg = panics.back()["msg"];
        EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
        const std::string stack = panics.back()["stack"];
        const std::string first = stack.substr(0, stack.find('\n'));
        EXPECT_NE(first.find(c.first_frame), std::string::npos) << stack;
        // The guard's frames follow the handler's.
        EXPECT_NE(stack.find("web/middleware.cpp:"), std::string::npos) << stack;
    }
    // The first frame is the raising line itself; the handler put its number in the message.
    const auto raised = sink_->Prefixed("[panic]: raised at ").at(0);
    const std::string prefix = "[panic]: raised at ";
    // What follows the prefix is the line number as text: "[panic]: raised at 42" gives "42".
    const std::string line = std::string(raised["msg"]).substr(prefix.size());
    const std::string stack = raised["stack"];
    const std::string first = stack.substr(0, stack.find('\n'));
    EXPECT_NE(first.find("middleware_test.cpp:" + line + " (0x"), std::string::npos) << stack;
}

TEST_F(MiddlewareTest, Cors) {
    config::CORS cors;
    cors.Enable = true;
    // Methods and header names are configured in mixed case; the preflight answer must give them
    // as POST,GET and Content-Type.
    cors.AllowOrigins = std::vector<std::string>{"http://page.example"};
    cors.AllowMethods = std::vector<std::string>{"post", "GET"};
    cors.AllowHeaders = std::vector<std::string>{"content-type"};
    cors.AllowCredentials = true;
    cors.MaxAge = 600;
    auto engine = build({}, cors);

    // No OPTIONS route is registered, so the 204 comes from the CORS handling itself.
    auto preflight = Serve(*engine, MakeRequest("OPTIONS", "/kestrune/test", "",
                                                {{"Origin", "http://page.example"},
                                                 {"Access-Control-Request-Method", "POST"}}));
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.headers.Get("Access-Control-Allow-Origin"), "http://page.example");
    EXPECT_EQ(preflight.headers.Get("Access-Control-Allow-Methods"), "POST,GET");
    EXPECT_EQ(preflight.headers.Get("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(preflight.headers.Get("Access-Control-Max-Age"), "600");
    EXPECT_EQ(preflight.headers.Get("Access-Control-Allow-Credentials"), "true");

    // A foreign origin is refused whatever the method. GET has no route here and would otherwise
    // be 404, so the 403 shows that the origin is checked ahead of the route lookup.
    for (const char* method : {"POST", "OPTIONS", "GET"}) {
        SCOPED_TRACE(method);
        auto other = Serve(*engine, MakeRequest(method, "/kestrune/test", "",
                                                {{"Origin", "http://evil.example"}}));
        EXPECT_EQ(other.status, 403);
    }
    auto allowed = Serve(
        *engine, MakeRequest("POST", "/kestrune/test", "", {{"Origin", "http://page.example"}}));
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.headers.Get("Access-Control-Allow-Origin"), "http://page.example");

    // This origin is not in AllowOrigins, but its host and port equal the Host header, so the
    // request is not cross-origin: it is served without CORS headers. A request with no Origin is
    // served as well.
    auto same_host =
        Serve(*engine, MakeRequest("POST", "/kestrune/test", "",
                                   {{"Origin", "http://svc:8080"}, {"Host", "svc:8080"}}));
    EXPECT_EQ(same_host.status, 200);
    EXPECT_FALSE(same_host.headers.Has("Access-Control-Allow-Origin"));
    auto no_origin = Serve(*engine, MakeRequest("POST", "/kestrune/test"));
    EXPECT_EQ(no_origin.status, 200);
}

TEST_F(MiddlewareTest, StartRefusals) {
    config::CORS cors;
    cors.Enable = true;
    auto no_origins = InitWebEngine("", {}, cors, {});
    ASSERT_FALSE(no_origins.has_value());
    EXPECT_EQ(no_origins.error().Text(), "conflict settings: all origins disabled");
    // The same empty origin list is accepted once CORS is off; the last check then fails on the
    // mode "prod" alone.
    cors.Enable = false;
    EXPECT_TRUE(InitWebEngine("", {}, cors, {}).has_value());
    EXPECT_FALSE(InitWebEngine("prod", {}, cors, {}).has_value());
}

TEST(SkipperTest, PrefixRules) {
    struct Case {
        std::vector<std::string> prefixes;
        std::string path;
        // True when the path matches none of the prefixes, so that the middleware is passed over.
        bool skip;
    };
    // The match is on plain text, not on path segments, so /kestrunex counts as under /kestrune.
    // It is case-sensitive, one matching prefix is enough, and an empty list skips the path.
    const Case cases[] = {
        {{"/kestrune"}, "/kestrune/test", false},
        {{"/kestrune"}, "/kestrunex", false},
        {{"/kestrune"}, "/Kestrune/test", true},
        {{"/a", "/kestrune"}, "/kestrune", false},
        {{}, "/kestrune", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Request req = MakeRequest("GET", c.path);
        Response res;
        Context ctx(req, res, {});
        EXPECT_EQ(AllowPathPrefixNoSkipper(c.prefixes)(ctx), c.skip);
        // With a single skipper in the list, SkipHandler must give that skipper's own result.
        EXPECT_EQ(SkipHandler(ctx, {AllowPathPrefixNoSkipper(c.prefixes)}), c.skip);
    }
}

}  // namespace
}  // namespace kestrune::web
