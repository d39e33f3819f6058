#include "web/engine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/web/web_test_support.h"

namespace kestrune::web {
namespace {

using testing::MakeRequest;
using testing::Serve;

TEST(EngineTest, RoutesOnlyExactPostAndRedirectsTrailingSlashBeforeMiddleware) {
    Engine engine;
    int middleware_runs = 0;
    engine.Use([&](Context& c) {
        ++middleware_runs;
        c.Next();
    });
    engine.NoRoute([](Context& c) { c.String(404, "none"); });
    engine.POST("/kestrune/test", [](Context& c) { c.String(200, "hit " + c.Path()); });

    auto hit = Serve(engine, MakeRequest("POST", "/kestrune/test?x=1"));
    EXPECT_EQ(hit.status, 200);
    EXPECT_EQ(hit.body, "hit /kestrune/test");
    EXPECT_EQ(middleware_runs, 1);

    auto redirect = Serve(engine, MakeRequest("POST", "/kestrune/test/?x=1"));
    EXPECT_EQ(redirect.status, 307);
    EXPECT_EQ(redirect.headers.Get("Location"), "/kestrune/test?x=1");
    EXPECT_EQ(middleware_runs, 1);

    for (const char* method : {"GET", "PUT", "OPTIONS"}) {
        SCOPED_TRACE(method);
        auto miss = Serve(engine, MakeRequest(method, "/kestrune/test/"));
        EXPECT_EQ(miss.status, 404);
        EXPECT_EQ(miss.body, "none");
    }
    EXPECT_EQ(Serve(engine, MakeRequest("GET", "/kestrune/test")).status, 404);
    EXPECT_EQ(middleware_runs, 5);
}

// Only small, plain requests to a route marked non-blocking may take an I/O thread.
TEST(EngineTest, ServesInlineOnlySmallPlainRequestsToNonBlockingRoutes) {
    Engine engine;
    engine.POSTNonBlocking("/kestrune/test", [](Context& c) { c.String(200, "quick"); });
    engine.POST("/kestrune/preview", [](Context& c) { c.String(200, "may wait"); });
    const std::string small(100, 'x');
    const std::string large(64 * 1024 + 1, 'x');
    struct Case {
        const char* name;
        Request req;
        bool inline_;
    };
    const Case cases[] = {
        {"plain", MakeRequest("POST", "/kestrune/test", small), true},
        {"with query", MakeRequest("POST", "/kestrune/test?x=1", small), true},
        {"blocking route", MakeRequest("POST", "/kestrune/preview", small), false},
        {"other method", MakeRequest("GET", "/kestrune/test"), false},
        {"unknown route", MakeRequest("POST", "/kestrune/other", small), false},
        {"large body", MakeRequest("POST", "/kestrune/test", large), false},
        {"compressed", MakeRequest("POST", "/kestrune/test", small, {{"Content-Encoding", "gzip"}}),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine.ServesInline(c.req), c.inline_) << c.name;
    }
    // Marked or not, the route is served the same way.
    EXPECT_EQ(Serve(engine, MakeRequest("POST", "/kestrune/test", small)).body, "quick");
}

TEST(EngineTest, AbortStopsLaterHandlersButEarlierMiddlewareFinish) {
    Engine engine;
    std::vector<std::string> seen;
    engine.Use([&](Context& c) {
        seen.push_back("outer-before");
        c.Next();
        seen.push_back("outer-after");
    });
    engine.Use([&](Context& c) {
        c.AbortWithStatus(204);
        seen.push_back("abort");
    });
    engine.POST("/p", [&](Context&) { seen.push_back("handler"); });
    auto res = Serve(engine, MakeRequest("POST", "/p"));
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.size, -1);
    EXPECT_EQ(seen, (std::vector<std::string>{"outer-before", "abort", "outer-after"}));
}

TEST(EngineTest, ModesAcceptedAndUnknownRefused) {
    Engine engine;
    for (const char* mode : {"debug", "release", "test"}) {
        EXPECT_TRUE(engine.SetMode(mode).has_value()) << mode;
        EXPECT_EQ(engine.Mode(), mode);
    }
    ASSERT_TRUE(engine.SetMode("").has_value());
    EXPECT_EQ(engine.Mode(), "debug");
    auto bad = engine.SetMode("prod");
    ASSERT_FALSE(bad.has_value());
    for (const char* word : {"prod", "debug", "release", "test"}) {
        EXPECT_NE(bad.error().Text().find(word), std::string::npos) << bad.error().Text();
    }
}

TEST(ContextTest, ClientIPPrefersForwardingHeaders) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string remote;
        std::string want;
    };
    const Case cases[] = {
        {{}, "10.0.0.9:1234", "10.0.0.9"},
        {{}, "[::1]:80", "::1"},
        {{{"X-Forwarded-For", " 1.2.3.4 , 5.6.7.8"}}, "10.0.0.9:1", "1.2.3.4"},
        {{{"X-Forwarded-For", "garbage"}, {"X-Real-IP", "9.9.9.9"}}, "10.0.0.9:1", "9.9.9.9"},
        {{{"X-Real-IP", " 2001:db8::1 "}}, "10.0.0.9:1", "2001:db8::1"},
        {{{"X-Real-IP", "nope"}}, "10.0.0.9:1", "10.0.0.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        Request req = MakeRequest("GET", "/", "", c.headers);
        req.remote_addr = c.remote;
        Response res;
        Context ctx(req, res, {});
        EXPECT_EQ(ctx.ClientIP(), c.want);
    }
}

TEST(ContextTest, ReplacedBodyRefusesReadsPastLimit) {
    Request req = MakeRequest("POST", "/a%20b?q=%20");
    Response res;
    Context ctx(req, res, {});
    EXPECT_EQ(ctx.Path(), "/a b");
    EXPECT_EQ(ctx.RawQuery(), "q=%20");

    ctx.SetBody("0123456789", 4);
    auto first = ctx.ReadBody();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().Text(), "http: request body too large");

    ctx.SetBody("0123", 4);
    auto exact = ctx.ReadBody();
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(*exact, "0123");
    auto again = ctx.ReadBody();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, "");
}

// The view reads the stored body itself, once, under the same limit as ReadBody.
TEST(ContextTest, BodyViewReadsTheStoredTextOnce) {
    Request req = MakeRequest("POST", "/");
    Response res;
    Context ctx(req, res, {});
    ctx.Set("service/req-body", std::string("{\"a\":1}"));
    ctx.SetBodyFromValue("service/req-body", 64);
    auto view = ctx.ReadBodyView();
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(*view, "{\"a\":1}");
    EXPECT_EQ(view->data(), ctx.GetAs<std::string>("service/req-body")->data());
    auto rest = ctx.ReadBodyView();
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(rest->empty());

    ctx.SetBody("0123456789", 4);
    auto over = ctx.ReadBodyView();
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().Text(), "http: request body too large");
}

TEST(ContextTest, ValueStoreTypedLookup) {
    Request req = MakeRequest("GET", "/");
    Response res;
    Context ctx(req, res, {});
    ctx.Set("service/user-id", 42);
    EXPECT_EQ(ctx.GetAs<std::string>("service/user-id"), nullptr);
    ctx.Set("service/user-id", std::string("u1"));
    ASSERT_NE(ctx.GetAs<std::string>("service/user-id"), nullptr);
    EXPECT_EQ(*ctx.GetAs<std::string>("service/user-id"), "u1");
    EXPECT_EQ(ctx.Get("missing"), nullptr);
}

}  // namespace
}  // namespace kestrune::web
