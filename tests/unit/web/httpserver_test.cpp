#include "web/httpserver.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
// GCC 12 under the sanitizers misreads Beast's parser as using an unset optional.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include "support/http_test_client.h"
#include "unit/web/web_test_support.h"
#include "web/init_engine.h"

namespace kestrune::web {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using kestrune::testing::HttpReply;
using kestrune::testing::HttpTestClient;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A handler that blocks until released, reporting when it has been entered.
struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

class ServerTest : public testing::LogFixture {
protected:
    void start(config::HTTP http = {}, Server::Options opts = {}) {
        auto engine = InitWebEngine("test", http, {}, [this](Engine& e) {
            e.POST("/kestrune/test", [](Context& c) { c.String(200, "ok"); });
            e.POST("/kestrune/thread", [](Context& c) {
                c.String(200,
                         std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
            });
            // Answered later, by the test, from its own thread.
            e.POST("/kestrune/later", [this](Context& c) { later_.set_value(c.Defer()); });
            // Deferred, and the answer dropped without being given.
            e.POST("/kestrune/dropped", [](Context& c) { (void)c.Defer(); });
            e.POST("/kestrune/slow", [this](Context& c) {
                gate_.entered.set_value();
                // Bounded: a test that forgets to release still ends.
                gate_.released.wait_for(seconds(20));
                c.String(200, "slow done");
            });
        });
        ASSERT_TRUE(engine.has_value());
        engine_ = *engine;
        opts.host = "127.0.0.1";
        opts.port = 0;
        server_ = std::make_unique<Server>(
            opts, [engine = engine_](Request& q, Response& r) { engine->ServeHTTP(q, r); });
        auto listening = server_->Listen();
        ASSERT_TRUE(listening.has_value()) << listening.error().Text();
        serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    }

    void TearDown() override {
        if (server_) {
            released();
            server_->Shutdown(steady_clock::now() + seconds(5));
            if (serving_.valid()) {
                ASSERT_EQ(serving_.wait_for(seconds(5)), std::future_status::ready);
                EXPECT_TRUE(serving_.get().has_value());
            }
        }
        LogFixture::TearDown();
    }

    void released() {
        if (!gate_released_) {
            gate_released_ = true;
            gate_.release.set_value();
        }
    }

    uint16_t port() const { return server_->Port(); }

    // A request to the route answered later, by the test through later_.
    std::future<HttpReply> askLater() {
        return std::async(std::launch::async, [this] {
            HttpTestClient client(port(), seconds(10));
            return client.Do("POST", "/kestrune/later", {}, "{}");
        });
    }
    // The answer of askLater's request, to be given by the test; empty when it never came.
    Responder heldAnswer() {
        auto later = later_.get_future();
        if (later.wait_for(seconds(5)) != std::future_status::ready) {
            return {};
        }
        return later.get();
    }

    Gate gate_;
    std::promise<Responder> later_;
    bool gate_released_ = false;
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<Server> server_;
    std::future<Result<void>> serving_;
};

TEST_F(ServerTest, ServesRoutesOverKeepAlive) {
    start();
    HttpTestClient client(port());
    ASSERT_TRUE(client.Connected());
    auto ok = client.Do("POST", "/kestrune/test", {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "ok");
    EXPECT_TRUE(ok.keep_alive);
    EXPECT_FALSE(ok.Header("X-Trace-Id").empty());

    auto redirect = client.Do("POST", "/kestrune/test/", {}, "{}");
    EXPECT_EQ(redirect.status, 307);
    EXPECT_EQ(redirect.Header("Location"), "/kestrune/test");
    EXPECT_FALSE(redirect.HasHeader("X-Trace-Id"));

    auto other = client.Do("GET", "/other");
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, R"({"code":404,"message":"资源不存在"})");
    EXPECT_FALSE(other.HasHeader("X-Trace-Id"));

    auto chunked = client.Do("POST", "/kestrune/test", {}, "{\"a\":1}", true);
    EXPECT_EQ(chunked.status, 200);
    auto lines = sink_->Prefixed("[http] ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["content_length"], 2);
    EXPECT_EQ(lines[1]["content_length"], -1);
    EXPECT_EQ(lines[1]["body"], nullptr);  // MaxLoggerLength 0: only empty bodies
    EXPECT_EQ(lines[1]["ip"], "127.0.0.1");
}

// A deferred answer holds no handler thread: with one thread, other requests are served while
// it is pending; the request log sees the answer given later.
TEST_F(ServerTest, DeferredAnswerFreesTheHandlerThread) {
    Server::Options opts;
    opts.handler_threads = 1;
    start({}, opts);
    auto pending = askLater();
    Responder responder = heldAnswer();
    ASSERT_TRUE(responder);

    HttpTestClient other(port());
    EXPECT_EQ(other.Do("POST", "/kestrune/test", {}, "{}").status, 200);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    std::thread([responder] {
        responder.Answer([](Context& c) { c.String(202, "later"); });
        responder.Answer([](Context& c) { c.String(200, "twice"); });  // the first one counts
    }).join();
    responder = Responder{};
    auto reply = pending.get();
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body, "later");
    EXPECT_TRUE(reply.keep_alive);

    HttpTestClient dropped(port());
    EXPECT_EQ(dropped.Do("POST", "/kestrune/dropped", {}, "{}").status, 500);

    std::vector<int> statuses;
    for (const auto& line : sink_->Prefixed("[http] ")) {
        statuses.push_back(line["res_status"].get<int>());
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 202, 500}));
}

// An answer given on the server's thread is built there, not on the thread that gives it, and
// is written and logged as any other.
TEST_F(ServerTest, AnswerOnServerBuildsTheAnswerOnTheConnectionsThread) {
    start();
    auto pending = askLater();
    Responder responder = heldAnswer();
    ASSERT_TRUE(responder);

    std::thread::id giver;
    std::promise<std::thread::id> builder;
    std::thread([responder, &giver, &builder] {
        giver = std::this_thread::get_id();
        responder.AnswerOnServer([&builder](Context& c) {
            builder.set_value(std::this_thread::get_id());
            c.String(201, "built");
        });
        responder.Answer([](Context& c) { c.String(200, "twice"); });  // the first one counts
    }).join();
    responder = Responder{};
    auto reply = pending.get();
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "built");
    EXPECT_TRUE(reply.keep_alive);
    auto built_on = builder.get_future();
    ASSERT_EQ(built_on.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_NE(built_on.get(), giver);
    auto lines = sink_->Prefixed("[http] ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["res_status"], 201);
}

TEST_F(ServerTest, LongBodyIsCutNotRejected) {
    config::HTTP http;
    http.MaxContentLength = 16;
    Server::Options opts;
    opts.body_keep_limit = 16;
    start(http, opts);
    HttpTestClient client(port());
    auto res = client.Do("POST", "/kestrune/test", {}, std::string(100000, 'x'));
    EXPECT_EQ(res.status, 200);
    auto again = client.Do("POST", "/kestrune/test", {}, "{}");
    EXPECT_EQ(again.status, 200);
}

TEST_F(ServerTest, SlowHandlerDoesNotBlockOtherConnections) {
    start();
    auto slow = std::async(std::launch::async, [this] {
        HttpTestClient client(port());
        return client.Do("POST", "/kestrune/slow");
    });
    ASSERT_EQ(gate_.entered.get_future().wait_for(seconds(5)), std::future_status::ready);
    HttpTestClient other(port());
    EXPECT_EQ(other.Do("POST", "/kestrune/test").status, 200);
    released();
    EXPECT_EQ(slow.get().body, "slow done");
}

// Short connections one after another reuse the handler threads, while a connection kept open
// (waiting for its next request) holds none.
TEST_F(ServerTest, WorkersAreReusedButNeverShared) {
    start();
    HttpTestClient kept(port());
    ASSERT_EQ(kept.Do("POST", "/kestrune/test").status, 200);
    std::set<std::string> threads;
    constexpr int kConnections = 40;
    for (int i = 0; i < kConnections; ++i) {
        HttpTestClient client(port());
        auto res = client.Do("POST", "/kestrune/thread", {{"Connection", "close"}});
        ASSERT_EQ(res.status, 200) << "connection " << i;
        EXPECT_FALSE(res.keep_alive);
        threads.insert(res.body);
    }
    EXPECT_LT(threads.size(), kConnections / 2);
    EXPECT_EQ(kept.Do("POST", "/kestrune/test").status, 200);
}

// With every handler thread busy and no room in the queue, a request is answered 503 at once
// and its connection stays usable; one the server may serve inline needs no handler thread.
TEST_F(ServerTest, FullHandlerPoolAnswers503ButServesInlineRequests) {
    Server::Options opts;
    opts.handler_threads = 1;
    opts.handler_queue = 0;
    opts.runs_inline = [](const Request& req) { return req.target == "/kestrune/thread"; };
    start({}, opts);
    auto slow = std::async(std::launch::async, [this] {
        HttpTestClient client(port());
        return client.Do("POST", "/kestrune/slow");
    });
    ASSERT_EQ(gate_.entered.get_future().wait_for(seconds(5)), std::future_status::ready);
    HttpTestClient other(port());
    auto busy = other.Do("POST", "/kestrune/test");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"code":503,"message":"服务器繁忙"})");
    EXPECT_EQ(busy.Header("Retry-After"), "1");
    EXPECT_EQ(busy.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(busy.keep_alive);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(other.Do("POST", "/kestrune/thread").status, 200) << i;
    }
    released();
    EXPECT_EQ(slow.get().body, "slow done");
    EXPECT_EQ(other.Do("POST", "/kestrune/test").status, 200);
}

// At the cap the oldest idle keep-alive connection makes room; with none idle the newcomer is
// closed at once and one warning is logged.
TEST_F(ServerTest, ConnectionCapClosesIdleFirstThenRefuses) {
    Server::Options opts;
    opts.max_connections = 1;
    start({}, opts);
    HttpTestClient first(port());
    ASSERT_EQ(first.Do("POST", "/kestrune/test").status, 200);
    // The server counts the first connection idle once its answer's write has completed, which
    // may come just after the client has read the answer: a newcomer refused in that moment
    // tries again.
    auto entered = gate_.entered.get_future();
    std::future<HttpReply> slow;
    for (int attempt = 0; attempt < 20; ++attempt) {
        slow = std::async(std::launch::async, [this] {
            HttpTestClient client(port());
            return client.Do("POST", "/kestrune/slow");
        });
        for (int i = 0; i < 100 && entered.wait_for(milliseconds(50)) != std::future_status::ready;
             ++i) {
            if (slow.wait_for(milliseconds(0)) == std::future_status::ready) {
                break;  // refused
            }
        }
        if (entered.wait_for(milliseconds(0)) == std::future_status::ready) {
            break;
        }
    }
    ASSERT_EQ(entered.wait_for(milliseconds(0)), std::future_status::ready);
    EXPECT_TRUE(first.ServerClosed());
    for (int i = 0; i < 3; ++i) {
        HttpTestClient refused(port());
        EXPECT_EQ(refused.Do("POST", "/kestrune/test").status, 0);
    }
    released();
    EXPECT_EQ(slow.get().status, 200);
    int warnings = 0;
    for (const auto& line : sink_->Records()) {
        if (line["msg"] == "http: 1 connections open, the limit: new connections are closed") {
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 1);
}

// Short limits: a begun header block gets 408, a connection that sends nothing is closed
// silently, and so is a keep-alive connection left idle.
TEST_F(ServerTest, HeaderAndIdleTimeOuts) {
    Server::Options opts;
    opts.read_header_timeout = std::chrono::milliseconds(200);
    opts.idle_timeout = std::chrono::milliseconds(200);
    start({}, opts);
    asio::io_context ioc;
    auto readAll = [&](std::string_view send) {
        asio::ip::tcp::socket socket(ioc);
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);
        timeval tv{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        asio::write(socket, asio::buffer(send), ec);
        std::string got;
        char buf[4096];
        while (true) {
            size_t n = socket.read_some(asio::buffer(buf), ec);
            got.append(buf, n);
            if (ec) {
                // Closed by the server, not the 5 s receive limit.
                EXPECT_EQ(ec, asio::error::eof);
                return got;
            }
        }
    };
    EXPECT_EQ(readAll("POST /kestrune/test HTTP/1.1\r\nHost: a").substr(0, 30),
              "HTTP/1.1 408 Request Timeout\r\n");
    EXPECT_EQ(readAll(""), "");
    auto idle = readAll("POST /kestrune/test HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(idle.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(idle.find("408"), std::string::npos);
}

// The deadline follows the connection: a body that stalls is cut at the (shorter) read limit
// although the header limit was armed first, and a connection kept busy with requests spaced
// under the idle limit outlives that limit many times over.
TEST_F(ServerTest, DeadlinesFollowTheConnectionsProgress) {
    Server::Options opts;
    opts.read_header_timeout = std::chrono::seconds(20);
    opts.read_timeout = std::chrono::milliseconds(300);
    opts.idle_timeout = std::chrono::milliseconds(300);
    start({}, opts);

    asio::io_context ioc;
    asio::ip::tcp::socket stalled(ioc);
    stalled.connect({asio::ip::make_address("127.0.0.1"), port()});
    timeval tv{10, 0};
    ::setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    asio::write(stalled,
                asio::buffer(std::string_view(
                    "POST /kestrune/test HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n")));
    const auto sent = steady_clock::now();
    char buf[256];
    boost::system::error_code ec;
    while (!ec) {
        stalled.read_some(asio::buffer(buf), ec);
    }
    EXPECT_NE(ec, asio::error::would_block);  // not the 10 s receive limit
    EXPECT_LT(steady_clock::now() - sent, seconds(5));

    HttpTestClient busy(port());
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(busy.Do("POST", "/kestrune/test").status, 200) << "request " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(busy.ServerClosed());  // and once left idle, it is closed
}

TEST_F(ServerTest, GracefulStopWaitsForActiveRequestAndClosesIdle) {
    start();
    HttpTestClient idle(port());
    ASSERT_EQ(idle.Do("POST", "/kestrune/test").status, 200);
    auto active = std::async(std::launch::async, [this] {
        HttpTestClient client(port());
        return client.Do("POST", "/kestrune/slow");
    });
    ASSERT_EQ(gate_.entered.get_future().wait_for(seconds(5)), std::future_status::ready);

    auto stopping = std::async(std::launch::async, [this] {
        return server_->Shutdown(steady_clock::now() + seconds(10));
    });
    EXPECT_TRUE(idle.ServerClosed());
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    released();
    auto reply = active.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.keep_alive);
    ASSERT_EQ(stopping.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_TRUE(stopping.get().has_value());
    HttpTestClient late(port());
    EXPECT_FALSE(late.Connected());
}

TEST_F(ServerTest, StopPastDeadlineReportsAndLeavesRequestRunning) {
    start();
    auto active = std::async(std::launch::async, [this] {
        HttpTestClient client(port());
        return client.Do("POST", "/kestrune/slow");
    });
    ASSERT_EQ(gate_.entered.get_future().wait_for(seconds(5)), std::future_status::ready);
    auto stopped = server_->Shutdown(steady_clock::now());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().Text(), "context deadline exceeded");
    released();
    EXPECT_EQ(active.get().status, 200);
}

// Self-signed certificate and key for 127.0.0.1 in a temporary directory.
class TLSFiles {
public:
    TLSFiles() {
        char tmpl[] = "/tmp/kestrune-web-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        EVP_PKEY* key = EVP_EC_gen("prime256v1");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        FILE* f = std::fopen(Cert().c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen(Key().c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~TLSFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Cert() const { return dir_ + "/cert.pem"; }
    std::string Key() const { return dir_ + "/key.pem"; }

private:
    std::string dir_;
};

// Handshakes with the given highest protocol version; the status of one request, 0 on failure.
int tlsRequest(uint16_t port, int max_version) {
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    SSL_CTX_set_cipher_list(ctx.native_handle(), "DEFAULT:@SECLEVEL=0");
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> stream(ioc, ctx);
    boost::system::error_code ec;
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) {
        return 0;
    }
    timeval tv{5, 0};
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
        return 0;
    }
    http::request<http::string_body> req{http::verb::post, "/kestrune/test", 11};
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(false);
    req.prepare_payload();
    http::write(stream, req, ec);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    if (ec && ec != http::error::end_of_stream) {
        return 0;
    }
    return static_cast<int>(res.result_int());
}

TEST_F(ServerTest, TlsTwelveAcceptedElevenRefused) {
    TLSFiles files;
    Server::Options opts;
    opts.cert_file = files.Cert();
    opts.key_file = files.Key();
    start({}, opts);
    EXPECT_EQ(tlsRequest(port(), TLS1_2_VERSION), 200);
    EXPECT_EQ(tlsRequest(port(), TLS1_3_VERSION), 200);
    EXPECT_EQ(tlsRequest(port(), TLS1_1_VERSION), 0);
    EXPECT_EQ(tlsRequest(port(), TLS1_VERSION), 0);
}

TEST_F(ServerTest, OnlyOneTlsFileServesPlainHttp) {
    TLSFiles files;
    Server::Options opts;
    opts.cert_file = files.Cert();
    start({}, opts);
    HttpTestClient client(port());
    EXPECT_EQ(client.Do("POST", "/kestrune/test").status, 200);
}

TEST(ServerListenTest, UnreadableKeyFails) {
    Server::Options opts;
    opts.host = "127.0.0.1";
    opts.cert_file = "/nonexistent/cert.pem";
    opts.key_file = "/nonexistent/key.pem";
    Server server(opts, [](Request&, Response&) {});
    EXPECT_FALSE(server.Listen().has_value());
}

// An empty host is every interface, IPv4 and IPv6 alike, on one socket.
TEST(ServerListenTest, EmptyHostServesIPv4AndIPv6) {
    Server::Options opts;
    Server server(opts, [](Request&, Response& res) { res.body = "ok"; });
    ASSERT_TRUE(server.Listen().has_value());
    auto serving = std::async(std::launch::async, [&server] { return server.Serve(); });
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        asio::io_context ioc;
        asio::ip::tcp::socket socket(ioc);
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address(address), server.Port()}, ec);
        ASSERT_FALSE(ec) << ec.message();
        timeval tv{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        http::request<http::string_body> req{http::verb::get, "/", 11};
        req.set(http::field::host, address);
        req.keep_alive(false);
        http::write(socket, req, ec);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res, ec);
        EXPECT_EQ(res.body(), "ok");
    }
    ASSERT_TRUE(server.Shutdown(steady_clock::now() + seconds(5)).has_value());
    ASSERT_EQ(serving.wait_for(seconds(5)), std::future_status::ready);
}

// A stop while the listener is being set up on another thread (a signal at start-up): Serve
// returns at once either way, and the server closes cleanly.
TEST(ServerListenTest, ShutdownDuringListenIsSafe) {
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        Server::Options opts;
        opts.host = "127.0.0.1";
        Server server(opts, [](Request&, Response& res) { res.body = "ok"; });
        auto listening = std::async(std::launch::async, [&server] { return server.Listen(); });
        EXPECT_TRUE(server.Shutdown(steady_clock::now() + seconds(5)).has_value());
        ASSERT_TRUE(listening.get().has_value());
        auto serving = std::async(std::launch::async, [&server] { return server.Serve(); });
        ASSERT_EQ(serving.wait_for(seconds(5)), std::future_status::ready);
        EXPECT_TRUE(serving.get().has_value());
    }
}

// A handler may close its connection without an answer; the connection counts as finished, so a
// graceful stop does not wait for it, and other connections are served as before.
TEST(ServerListenTest, CloseWithoutAnswerSendsNothing) {
    Server::Options opts;
    opts.host = "127.0.0.1";
    Server server(opts, [](Request& req, Response& res) {
        res.close_without_answer = req.target == "/vanish";
        res.body = "ok";
    });
    ASSERT_TRUE(server.Listen().has_value());
    auto serving = std::async(std::launch::async, [&server] { return server.Serve(); });
    HttpTestClient kept(server.Port());
    ASSERT_EQ(kept.Do("POST", "/").body, "ok");
    for (const bool keep_alive : {true, false}) {
        SCOPED_TRACE(keep_alive);
        asio::io_context ioc;
        asio::ip::tcp::socket socket(ioc);
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), server.Port()}, ec);
        ASSERT_FALSE(ec) << ec.message();
        timeval tv{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        http::request<http::string_body> req{http::verb::post, "/vanish", 11};
        req.set(http::field::host, "127.0.0.1");
        req.keep_alive(keep_alive);
        req.body() = "{}";
        req.prepare_payload();
        http::write(socket, req, ec);
        ASSERT_FALSE(ec) << ec.message();
        // End of stream with not one byte: a time-out would be another error.
        char byte = 0;
        const size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
    EXPECT_EQ(kept.Do("POST", "/").body, "ok");
    ASSERT_TRUE(server.Shutdown(steady_clock::now() + seconds(5)).has_value());
    ASSERT_EQ(serving.wait_for(seconds(5)), std::future_status::ready);
}

// A background server serves from its start to its stop; a port in use fails the start.
TEST(BackgroundServerTest, ServesUntilStoppedAndRefusesAPortInUse) {
    Server::Options opts;
    opts.host = "127.0.0.1";
    auto server = BackgroundServer::Start(opts, [](Request&, Response& res) { res.body = "ok"; });
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    const uint16_t port = (*server)->Port();
    {
        HttpTestClient client(port);
        EXPECT_EQ(client.Do("POST", "/").body, "ok");
    }
    opts.port = port;
    auto taken = BackgroundServer::Start(opts, [](Request&, Response&) {});
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().Text(),
              "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    (*server)->Stop(seconds(5));
    (*server)->Stop();
    EXPECT_FALSE(HttpTestClient(port).Connected());
}

class InitHTTPServerTest : public testing::LogFixture {};

TEST_F(InitHTTPServerTest, StopWithoutRequestsLogsNothing) {
    config::HTTP http;
    http.Host = "127.0.0.1";
    http.Port = 0;
    auto stop = InitHTTPServer({}, http, [](Request&, Response&) {});
    stop();
    auto lines = sink_->Records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["msg"], "HTTP server is running at 127.0.0.1:0.");
    EXPECT_EQ(lines[0]["level"], "info");
}

TEST(InitHTTPServerDeathTest, PortInUseEndsProcess) {
    // The child runs the test again from the start, so it takes a port of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    asio::io_context ioc;
    asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const auto used = taken.local_endpoint().port();
    EXPECT_EXIT(
        {
            config::HTTP http;
            http.Host = "127.0.0.1";
            http.Port = used;
            auto stop = InitHTTPServer({}, http, [](Request&, Response&) {});
            std::this_thread::sleep_for(
                seconds(10));  // the listening thread ends the process first
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "HTTP server is running at 127\\.0\\.0\\.1:[0-9]+\\.");
}

}  // namespace
}  // namespace kestrune::web
