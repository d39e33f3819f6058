/*
 * Checks how a handler's JSON answer reaches the response, the log and the context. The fixture's
 * helper runs one callable in a fresh context that carries trace id t-1, and the table test
 * compares status, body, content type and log lines case by case. The other tests build their own
 * Context, one to watch a second handler and the stored body, the other to read the user id from
 * values of different types.
 */
#include "web/webx.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "errors/errors.h"
#include "unit/web/web_test_support.h"

namespace kestrune::web {
namespace {

using testing::MakeRequest;

class WebxTest : public testing::LogFixture {
protected:
    // Runs fn as the only handler and returns the answer.
    template <class F>
    Response run(F fn) {
        Request req = MakeRequest("GET", "/");
        Response res;
        HandlerFunc handler = fn;
        // The context is given a pointer to handler, so handler must stay alive until Next has
        // returned.
        Context c(req, res, {&handler});
        c.SetLogContext(logger::NewTraceIDContext({}, "t-1"));
        c.Next();
        return res;
    }
};

TEST_F(WebxTest, ErrorAnswersAndTheirLogLines) {
    struct Case {
        const char* name;
        std::function<void(Context&)> answer;
        // HTTP status, which can differ from the code in the body: a plain error answered with 503
        // still has code 400 in its JSON.
        int status;
        std::string body;
        std::string level;  // empty: nothing logged
    };
    const Case cases[] = {
        {"none", [](Context& c) { ResError(c, std::nullopt); }, 500,
         R"({"code":500,"message":"服务器发生错误"})", ""},
        {"not found", [](Context& c) { ResError(c, errors::ToError(errors::ErrNotFound())); }, 404,
         R"({"code":404,"message":"资源不存在"})", ""},
        {"plain", [](Context& c) { ResError(c, Error("boom 100%s")); }, 400,
         R"({"code":400,"message":"boom 100%s"})", "warning"},
        {"plain 503", [](Context& c) { ResError(c, Error("down"), 503); }, 503,
         R"({"code":400,"message":"down"})", "error"},
        {"not found 410", [](Context& c) { ResError(c, errors::ErrNotFound(), 410); }, 410,
         R"({"code":404,"message":"资源不存在"})", ""},
        {"key",
         [](Context& c) {
             auto err = errors::NewResponse(409, 409, std::string("taken"));
             // With Key set the body is just that name with the message as its value; code and
             // message members are gone.
             err.Key = "name";
             ResError(c, errors::ToError(err));
         },
         409, R"({"name":"taken"})", ""},
        {"html",
         [](Context& c) {
             ResJSON(c, 201, util::json::Value{{"a", "<&>"}});
         },
         201, R"({"a":"\u003c\u0026\u003e"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture keeps growing from case to case, so each is judged by the lines it adds.
        size_t before = sink_->Records().size();
        Response res = run(c.answer);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
        auto lines = sink_->Records();
        if (c.level.empty()) {
            EXPECT_EQ(lines.size(), before);
            continue;
        }
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back()["level"], c.level);
        EXPECT_EQ(lines.back()["trace_id"], "t-1");
        // Of the two levels seen here only error brings a stack; the 400 warning has none.
        EXPECT_EQ(lines.back().contains("stack"), c.level == "error");
    }
    // The predefined records are untouched by the answers above.
    Response plain = run([](Context& c) { ResError(c, errors::ToError(errors::ErrBadRequest())); });
    EXPECT_EQ(plain.body, R"({"code":400,"message":"请求发生错误"})");
    Response again = run([](Context& c) { ResError(c, errors::ErrNotFound()); });
    EXPECT_EQ(again.status, 404);
}

TEST_F(WebxTest, ResJSONStoresBodyAndStopsChain) {
    Request req = MakeRequest("GET", "/");
    Response res;
    bool later = false;
    HandlerFunc first = [](Context& c) { ResJSON(c, 200, std::vector<int>{1, 2}); };
    HandlerFunc second = [&](Context&) { later = true; };
    Context c(req, res, {&first, &second});
    c.Next();
    EXPECT_FALSE(later);
    ASSERT_NE(c.GetAs<std::string>("service/res-body"), nullptr);
    EXPECT_EQ(*c.GetAs<std::string>("service/res-body"), "[1,2]");
    // The five bytes of [1,2].
    EXPECT_EQ(res.size, 5);
}

TEST_F(WebxTest, UserIDOnlyWhenText) {
    Request req = MakeRequest("GET", "/");
    Response res;
    Context c(req, res, {});
    EXPECT_EQ(GetUserID(c), "");
    // A number under the key counts as no user id: the result is empty, not "7".
    c.Set("service/user-id", 7);
    EXPECT_EQ(GetUserID(c), "");
    c.Set("service/user-id", std::string("u-9"));
    EXPECT_EQ(GetUserID(c), "u-9");
}

}  // namespace
}  // namespace kestrune::web
