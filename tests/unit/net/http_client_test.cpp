#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/webhook_target.h"

namespace kestrune::net::http {
namespace {

using std::chrono::milliseconds;
using testing::Answer;
using testing::Dropped;
using testing::Held;
using testing::Redirect;
using testing::WebhookTarget;

Request get(std::string url) {
    Request r;
    r.method = "GET";
    r.url = std::move(url);
    r.timeout = milliseconds(5000);
    return r;
}

TEST(HttpClient, EveryStatusIsAResponse) {
    WebhookTarget target;
    const int statuses[] = {200, 204, 301, 404, 500, 503};
    for (int status : statuses) {
        SCOPED_TRACE(status);
        std::string path = "/s" + std::to_string(status);
        auto reply = Answer(status, "text/plain", status == 204 ? "" : "body");
        reply.headers = {{"X-Multi", "1"}, {"x-multi", "2"}};
        target.SetReply(path, reply);
        auto res = Do(get(target.URL(path)));
        ASSERT_TRUE(res) << res.error().Text();
        EXPECT_EQ(res->status, status);
        EXPECT_EQ(res->body, status == 204 ? "" : "body");
        ASSERT_NE(res->Header("x-MULTI"), nullptr);
        EXPECT_EQ(*res->Header("x-MULTI"), "1");
        EXPECT_EQ(res->Header("X-Absent"), nullptr);
    }
}

TEST(HttpClient, SendsOnlyWhatTheCallerSets) {
    WebhookTarget target;
    Request r;
    r.method = "POST";
    r.url = target.URL("/p?q=1");
    r.headers = {{"X-Empty", ""}, {"X-A", "one"}, {"X-A", "two"}};
    r.body = std::string(2048, 'b');  // large enough that curl would otherwise ask to continue
    auto res = Do(r);
    ASSERT_TRUE(res) << res.error().Text();
    auto reqs = target.Requests();
    ASSERT_EQ(reqs.size(), 1U);
    const auto& got = reqs[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/p?q=1");
    EXPECT_EQ(got.body, r.body);
    EXPECT_EQ(got.HeaderCount("X-A"), 2U);
    ASSERT_NE(got.Header("X-Empty"), nullptr);
    EXPECT_EQ(*got.Header("X-Empty"), "");
    EXPECT_EQ(got.Header("Content-Type"), nullptr);
    EXPECT_EQ(got.Header("Accept"), nullptr);
    EXPECT_EQ(got.Header("Expect"), nullptr);
    EXPECT_EQ(got.Header("Cookie"), nullptr);
}

TEST(HttpClient, OtherMethodsCarryTheirBody) {
    WebhookTarget target;
    for (const char* method : {"PUT", "DELETE", "PATCH"}) {
        SCOPED_TRACE(method);
        Request r = get(target.URL("/m"));
        r.method = method;
        r.body = R"({"a":1})";
        auto res = Do(r);
        ASSERT_TRUE(res) << res.error().Text();
    }
    auto reqs = target.Requests();
    ASSERT_EQ(reqs.size(), 3U);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[2].method, "PATCH");
    EXPECT_EQ(reqs[1].body, R"({"a":1})");
}

TEST(HttpClient, FollowsRedirectsUpToTen) {
    WebhookTarget target;
    target.SetReply("/a", Redirect(302, "/b"));
    target.SetReply("/b", Answer(200, "application/json", R"({"ok":true})"));
    auto res = Do(get(target.URL("/a")));
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"ok":true})");
    EXPECT_EQ(target.RequestCount(), 2U);

    target.SetReply("/loop", Redirect(302, "/loop"));
    auto loop = Do(get(target.URL("/loop")));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().Text(),
              "Get \"" + target.URL("/loop") + "\": stopped after 10 redirects");
    EXPECT_EQ(target.RequestCount(), 2U + 11U);
}

// The redirect judge sees every hop resolved against the current URL (relative, absolute and
// scheme-relative forms); a refused hop is never dialled and its query is left out of the error.
TEST(HttpClient, RedirectJudgeStopsARefusedHopBeforeItIsDialled) {
    WebhookTarget target;
    const std::string other = "localhost:" + std::to_string(target.Port());
    target.SetReply("/rel", Redirect(302, "/ok"));
    target.SetReply("/abs", Redirect(307, "http://" + other + "/ok?key=s3cret"));
    target.SetReply("/scheme-rel", Redirect(301, "//" + other + "/ok"));
    target.SetReply("/ok", Answer(200, "application/json", "{}"));
    std::vector<std::string> judged;
    auto judged_get = [&judged](const std::string& address) {
        Request request = get(address);
        request.redirect_allowed = [&judged](const net::url::URL& hop) {
            judged.push_back(hop.String());
            return hop.Hostname() == "127.0.0.1";
        };
        return Do(request);
    };

    auto relative = judged_get(target.URL("/rel"));
    ASSERT_TRUE(relative) << relative.error().Text();
    EXPECT_EQ(relative->status, 200);
    EXPECT_EQ(judged, std::vector<std::string>{target.URL("/ok")});

    for (const char* path : {"/abs", "/scheme-rel"}) {
        SCOPED_TRACE(path);
        auto refused = judged_get(target.URL(path));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Text(), "Get \"" + target.URL(path) +
                                              "\": redirect to \"http://" + other +
                                              "/ok\" refused: host outside the allowed hosts");
    }
    EXPECT_EQ(target.RequestCount(), 4U);  // /rel, /ok, /abs, /scheme-rel
}

TEST(HttpClient, TransportErrorsReadLikeGo) {
    WebhookTarget target;
    target.SetReply("/drop", Dropped());
    struct Case {
        Request request;
        std::string want;
    };
    Request bad_header = get(target.URL("/h"));
    bad_header.headers = {{"X-A", "v\r\nX-Evil: 1"}};
    Request bad_name = get(target.URL("/h"));
    bad_name.headers = {{"X A", "v"}};
    Request post_refused = get("http://127.0.0.1:1/x");
    post_refused.method = "POST";
    const Case cases[] = {
        {get("http://127.0.0.1:1/x"),
         R"(Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused)"},
        {post_refused,
         R"(Post "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused)"},
        {get("http://u:secret@127.0.0.1:1/"),
         R"(Get "http://u:***@127.0.0.1:1/": dial tcp 127.0.0.1:1: connect: connection refused)"},
        {get("ftp://x/"), R"(Get "ftp://x/": unsupported protocol scheme "ftp")"},
        {get("x/y"), R"(Get "x/y": unsupported protocol scheme "")"},
        {get("http:///y"), R"(Get "http:///y": http: no Host in request URL)"},
        {get(target.URL("/drop")), "Get \"" + target.URL("/drop") + "\": EOF"},
        {bad_header,
         "Get \"" + target.URL("/h") + R"(": net/http: invalid header field value for "X-A")"},
        {bad_name, "Get \"" + target.URL("/h") + R"(": net/http: invalid header field name "X A")"},
        {get("http://nosuch.invalid/"),
         R"(Get "http://nosuch.invalid/": dial tcp: lookup nosuch.invalid: no such host)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.url);
        auto res = Do(c.request);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().Text(), c.want);
    }
    // Nothing reached the target for the refused headers.
    EXPECT_EQ(target.RequestCount(), 1U);
}

TEST(HttpClient, TimeLimitCoversWaitingForTheAnswer) {
    WebhookTarget target;
    target.SetReply("/slow", Held());
    Request r = get(target.URL("/slow"));
    r.method = "POST";
    r.timeout = milliseconds(200);
    auto started = std::chrono::steady_clock::now();
    auto res = Do(r);
    auto took = std::chrono::steady_clock::now() - started;
    target.Release();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(),
              "Post \"" + target.URL("/slow") +
                  "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(HttpClient, ConcurrentCallsDoNotShareState) {
    WebhookTarget target;
    target.SetReply("", Answer(200, "text/plain", "same"));
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::vector<int> statuses(kThreads, 0);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto res = Do(get(target.URL("/c" + std::to_string(i))));
            statuses[static_cast<std::size_t>(i)] = res ? res->status : -1;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(statuses, std::vector<int>(kThreads, 200));
    EXPECT_EQ(target.RequestCount(), static_cast<std::size_t>(kThreads));
}

// Requests made one after another on one thread each open their own connection, even when the
// peer would keep one open: the client keeps no pool. The peer answers one request per
// connection and keeps the connection open, so a reused connection would go unanswered.
TEST(HttpClient, EveryRequestOpensItsOwnConnection) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    constexpr int kRequests = 3;
    std::atomic<int> accepted{0};
    std::vector<int> open;
    std::thread peer([&] {
        for (int i = 0; i < kRequests; ++i) {
            int conn = ::accept(listener, nullptr, nullptr);
            if (conn < 0) {
                return;
            }
            ++accepted;
            open.push_back(conn);
            char buf[4096];
            std::string got;
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(conn, buf, sizeof(buf));
                if (n <= 0) {
                    break;
                }
                got.append(buf, static_cast<size_t>(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            (void)!::write(conn, answer.data(), answer.size());
        }
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    for (int i = 0; i < kRequests; ++i) {
        Request r = get(url);
        r.timeout = milliseconds(2000);
        auto res = Do(r);
        EXPECT_TRUE(res && res->body == "ok") << "request " << i;
    }
    ::shutdown(listener, SHUT_RDWR);  // ends a peer still waiting for a connection
    peer.join();
    EXPECT_EQ(accepted.load(), kRequests);
    for (int conn : open) {
        ::close(conn);
    }
    ::close(listener);
}

}  // namespace
}  // namespace kestrune::net::http
