#include "webhook/playground.h"

#include <zlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/records.h"
#include "web/engine.h"
#include "web/init_engine.h"
#include "webhook/server.h"

namespace kestrune::webhook {
namespace {

struct Reply {
    int status = 0;
    web::Headers headers;
    std::string body;
};

Reply get(const web::Engine& engine,
          const std::string& target,
          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    web::Request req;
    req.method = "GET";
    req.target = target;
    for (const auto& [name, value] : headers) {
        req.headers.Add(name, value);
    }
    web::Response res;
    engine.ServeHTTP(req, res);
    return {res.status, res.headers, res.body};
}

std::string gunzip(const std::string& in) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

std::shared_ptr<web::Engine> playgroundEngine() {
    auto engine = web::InitWebEngine("release", config::HTTP{}, config::CORS{},
                                     [](web::Engine& e) { AddPlaygroundRoutes(e); });
    EXPECT_TRUE(engine.has_value());
    return *engine;
}

TEST(Playground, AssetsCarryPolicyTypeAndValidator) {
    auto engine = playgroundEngine();
    struct Case {
        std::string path;
        std::string type;
        std::string contains;
    };
    const Case cases[] = {
        {"/kestrune/playground", "text/html; charset=utf-8", "id=\"config\""},
        {"/kestrune/playground/app.js", "text/javascript; charset=utf-8", "/kestrune/preview"},
        {"/kestrune/playground/style.css", "text/css; charset=utf-8", "#history"},
        {"/kestrune/playground/icon.svg", "image/svg+xml", "<svg"},
    };
    std::size_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Reply reply = get(*engine, c.path);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.Get("Content-Type"), c.type);
        EXPECT_EQ(reply.headers.Get("Content-Security-Policy").rfind("default-src 'self'", 0), 0U);
        EXPECT_EQ(reply.headers.Get("Content-Security-Policy").find("unsafe"), std::string::npos);
        EXPECT_EQ(reply.headers.Get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply.headers.Get("Vary"), "Accept-Encoding");
        EXPECT_FALSE(reply.headers.Has("Content-Encoding"));
        EXPECT_NE(reply.body.find(c.contains), std::string::npos);
        const std::string etag = reply.headers.Get("ETag");
        ASSERT_FALSE(etag.empty());
        total += reply.body.size();

        Reply again = get(*engine, c.path, {{"If-None-Match", "\"other\", " + etag}});
        EXPECT_EQ(again.status, 304);
        EXPECT_TRUE(again.body.empty());
        EXPECT_EQ(again.headers.Get("ETag"), etag);
        EXPECT_EQ(get(*engine, c.path, {{"If-None-Match", "\"other\""}}).status, 200);
    }
    EXPECT_LE(total, 400U * 1024U);
}

TEST(Playground, GzipWhenAccepted) {
    auto engine = playgroundEngine();
    const std::string plain = get(*engine, "/kestrune/playground/app.js").body;
    struct Case {
        std::string accept;
        bool gzip;
    };
    const Case cases[] = {
        {"gzip", true},         {"deflate, gzip;q=0.5", true}, {"*", true},
        {"GZIP", true},         {"gzip;q=0", false},           {"*;q=0", false},
        {"deflate, br", false}, {"gzip;q=0, *", false},        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept);
        Reply reply = get(*engine, "/kestrune/playground/app.js", {{"Accept-Encoding", c.accept}});
        ASSERT_EQ(reply.status, 200);
        if (!c.gzip) {
            EXPECT_FALSE(reply.headers.Has("Content-Encoding"));
            EXPECT_EQ(reply.body, plain);
            continue;
        }
        EXPECT_EQ(reply.headers.Get("Content-Encoding"), "gzip");
        EXPECT_LT(reply.body.size(), plain.size());
        EXPECT_EQ(gunzip(reply.body), plain);
        // The compressed form has its own validator.
        const std::string etag = reply.headers.Get("ETag");
        EXPECT_NE(etag, get(*engine, "/kestrune/playground/app.js").headers.Get("ETag"));
        EXPECT_EQ(get(*engine, "/kestrune/playground/app.js",
                      {{"Accept-Encoding", c.accept}, {"If-None-Match", "W/" + etag}})
                      .status,
                  304);
    }
}

TEST(Playground, AbsentWithoutThePreview) {
    auto engine = InitWebEngine("release", config::HTTP{}, config::CORS{});
    ASSERT_TRUE(engine.has_value());
    for (const std::string path : {"/kestrune/playground", "/kestrune/playground/app.js"}) {
        Reply reply = get(**engine, path);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_FALSE(reply.headers.Has("Content-Security-Policy"));
    }
}

TEST(Playground, OnlyGetAndExactPaths) {
    auto engine = playgroundEngine();
    EXPECT_EQ(get(*engine, "/kestrune/playground/").status, 404);
    EXPECT_EQ(get(*engine, "/kestrune/playground/other.js").status, 404);
    web::Request req;
    req.method = "POST";
    req.target = "/kestrune/playground";
    web::Response res;
    engine->ServeHTTP(req, res);
    EXPECT_EQ(res.status, 404);
}

}  // namespace
}  // namespace kestrune::webhook
