// The HTTP side of the built binary against clients that break the rules: huge and malformed
// requests, slow and idle connections, too many connections for the descriptor limit, and
// request bodies that must not cost more than twice their size in memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/service.h"
#include "support/gzip.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/raw_conn.h"
#include "support/redis_server.h"
#include "support/webhook_target.h"

namespace kestrune::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Starts the built service and talks to it mostly over raw sockets, sending what a proper HTTP
// client would not, then checks the exact status line, the close and that a normal client is still
// served. Service ties Redis, the config and the process together: a test builds one, asserts
// Ready() and then uses its port or pid. The normal client is Status(), whose 404 from an unrouted
// path shows that a request was read and answered. Thread and memory figures come from the
// process's status file under /proc, so those tests need Linux.
long procStatus(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the match, so a key does not match a longer one that begins with
        // it.
        if (line.rfind(key + ":", 0) == 0) {
            // stol skips the blanks before the number and stops at the unit, so "VmRSS:   1234 kB"
            // gives 1234.
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return -1;
}

// Raises the soft descriptor limit to the hard one, which needs no privilege. Child processes
// inherit it, so call it before building a Service that has to hold many connections too.
void raiseOwnFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The binary with Redis on loopback and the given extra HTTP settings (YAML flow members).
class Service {
public:
    // http_extra is added to settings that are already there, so it begins with a comma. A
    // shell_prefix is a shell command run before the binary in the same process, for limits the
    // binary should inherit.
    explicit Service(const std::string& http_extra = "", const std::string& shell_prefix = "") {
        port_ = FreeLoopbackPort();
        ServiceConfig config;
        config.http_port = port_;
        config.http_extra = http_extra;
        config.redis = redis_.Addr();
        if (shell_prefix.empty()) {
            p_ = StartService(dir_, config);
        } else {
            dir_.Write("config.yaml", config.YAML());
            // exec replaces the shell, so Pid(), the signals and the /proc lookups concern the
            // binary itself. With && a failing prefix means that the binary never starts and
            // Ready() is false. The relative config path works because the process runs in dir_.
            p_ = std::make_unique<Process>(
                "/bin/sh", Process::Options{{"-c", shell_prefix + " && exec " KESTRUNE_BINARY
                                                                  " -c ./config.yaml"},
                                            {},
                                            dir_.Path()});
        }
        running_ = Serving(*p_, port_);
    }
    // Asks the process to stop and gives it 10 s while Redis and the directory still exist. p_ is
    // declared after them, so it is also destroyed before them.
    ~Service() {
        p_->Signal(SIGTERM);
        p_->Wait(seconds(10));
    }

    bool Ready() const { return redis_.Ready() && running_; }
    int Port() const { return port_; }
    Process& Proc() { return *p_; }

    // A normal request on a fresh connection, retried while the listener is not up yet.
    int Status(milliseconds limit = seconds(10)) {
        // 0 stands for no answer and is what the caller gets when the limit runs out. Any HTTP
        // status ends the retries, an error status included.
        int status = 0;
        Eventually(
            [&] {
                HttpTestClient client(static_cast<uint16_t>(port_));
                status = client.Do("POST", "/kestrune/other", {}, "{}").status;
                return status != 0;
            },
            limit);
        return status;
    }

private:
    RedisServer redis_;
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> p_;
    bool running_ = false;
};

// Builds a POST with the two-byte body "{}". Each line in extra_headers must bring its own CRLF,
// since the Content-Length line follows directly.
std::string request(const std::string& extra_headers,
                    const std::string& target = "/kestrune/test") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
           "Content-Length: 2\r\n\r\n{}";
}

TEST(HostileClient, HugeHeadersGet431AndTheServiceGoesOn) {
    Service svc;
    ASSERT_TRUE(svc.Ready()) << svc.Proc().Stdout();
    const struct {
        const char* name;
        std::string headers;
    } cases[] = {
        {"64 KiB value", "X-A: " + std::string(64 * 1024, 'a') + "\r\n"},
        {"64 KiB name", std::string(64 * 1024, 'n') + ": a\r\n"},
        {"2 MiB value", "X-A: " + std::string(2 << 20, 'a') + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs a fresh connection, as the service closes it after the 431.
        RawConn conn(svc.Port());
        ASSERT_TRUE(conn.Ok());
        conn.Send(request(c.headers));
        bool closed = false;
        EXPECT_THAT(conn.ReadUntilClose(seconds(10), &closed),
                    StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
        EXPECT_TRUE(closed);
        EXPECT_EQ(svc.Status(), 404);
    }
    // Signal 0 delivers nothing and only tests that the pid still exists.
    EXPECT_EQ(::kill(svc.Proc().Pid(), 0), 0);
}

TEST(HostileClient, MalformedRequestsGetTheirStatusLineBeforeTheClose) {
    Service svc;
    ASSERT_TRUE(svc.Ready()) << svc.Proc().Stdout();
    std::string many_fields;
    // Many small fields instead of one large one: each value has 1000 bytes, far below the limit
    // for a single field, so only the block as a whole is too big. The loop ends after 1,039
    // fields with 1,049,319 bytes, just above 1 MiB.
    for (int i = 0; many_fields.size() <= (1 << 20); ++i) {
        many_fields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    }
    // The target with a NUL passes its length explicitly, because a string built from a plain
    // literal would end at that byte. The long value with a control character is 65,534 + 1 =
    // 65,535 bytes, a size that is still served, so its 400 comes from the character and not from
    // the length.
    const struct {
        const char* name;
        std::string raw;
        std::string status_line;
    } cases[] = {
        {"bad request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"HTTP/9.9", "GET / HTTP/9.9\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"NUL in target", std::string("GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n", 31),
         "HTTP/1.1 400 Bad Request\r\n"},
        {"negative Content-Length",
         "POST /kestrune/test HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"duplicated Content-Length",
         "POST /kestrune/test HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n"
         "\r\n{}",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"Content-Length with Transfer-Encoding",
         "POST /kestrune/test HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"bad chunk size",
         "POST /kestrune/test HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n"
         "0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"bare-LF lines", "POST /kestrune/test HTTP/1.1\nHost: a\nContent-Length: 2\n\n{}",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"2 MiB target", "GET /" + std::string(2 << 20, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 414 URI Too Long\r\n"},
        {"oversized header block", request(many_fields),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"HTTP/1.1 without Host", "GET /kestrune/other HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"two Host fields", "GET /kestrune/other HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"two Host fields in HTTP/1.0",
         "GET /kestrune/other HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"obs-fold", "GET /kestrune/other HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n 2\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"obs-fold with a tab", "GET /kestrune/other HTTP/1.1\r\nX-A: 1\r\n\t2\r\nHost: a\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"long value with a control character",
         "GET /kestrune/other HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(65534, 'v') +
             std::string(1, '\x01') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"long Content-Length", request("Content-Length: " + std::string(65534, '1') + "\r\n"),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConn conn(svc.Port());
        ASSERT_TRUE(conn.Ok());
        conn.Send(c.raw);
        bool closed = false;
        std::string got = conn.ReadUntilClose(seconds(10), &closed);
        EXPECT_THAT(got, StartsWith(c.status_line));
        // The client is also told of the close in the header, so it does not try to reuse the
        // connection.
        EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(svc.Status(), 404);
}

// The 431 limit is on a field name or value alone (the value without the blanks around it):
// 65,535 bytes of either are served, one more is not; an HTTP/1.0 request without Host is
// served.
TEST(HostileClient, FieldLimitsCountANameOrAValueAlone) {
    Service svc;
    ASSERT_TRUE(svc.Ready()) << svc.Proc().Stdout();
    const std::string max(65535, 'v');
    const std::string name(65535, 'n');
    // A served HTTP/1.1 connection stays open by default, and ReadUntilClose would then wait for
    // the idle time-out. The HTTP/1.0 case needs no such header, since closing is its default.
    const std::string close = "Connection: close\r\n";
    // Name and value of 65,535 bytes each make 131,070 in one field and pass, as do two X-A values
    // of 65,534: neither sum counts. One more "v" or "n" makes 65,536 and gets the 431. Served
    // means a 404 here, as the path has no route.
    const struct {
        const char* name;
        std::string raw;
        std::string status_line;
    } cases[] = {
        {"65535-byte value", request("X-A: " + max + "\r\n" + close, "/kestrune/other"),
         "HTTP/1.1 404 Not Found\r\n"},
        {"65535-byte value between blanks",
         request("X-A: \t " + max + " \r\n" + close, "/kestrune/other"),
         "HTTP/1.1 404 Not Found\r\n"},
        {"65535-byte name", request(name + ": a\r\n" + close, "/kestrune/other"),
         "HTTP/1.1 404 Not Found\r\n"},
        {"65535-byte name and value",
         request(name + ": " + max + "\r\n" + close, "/kestrune/other"),
         "HTTP/1.1 404 Not Found\r\n"},
        {"65534-byte values twice",
         request("X-A: " + max.substr(1) + "\r\nX-A: " + max.substr(1) + "\r\n" + close,
                 "/kestrune/other"),
         "HTTP/1.1 404 Not Found\r\n"},
        {"65536-byte value", request("X-A: " + max + "v\r\n" + close, "/kestrune/other"),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"65536-byte name", request(name + "n: a\r\n" + close, "/kestrune/other"),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"HTTP/1.0 without Host", "GET /kestrune/other HTTP/1.0\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConn conn(svc.Port());
        ASSERT_TRUE(conn.Ok());
        conn.Send(c.raw);
        EXPECT_THAT(conn.ReadUntilClose(seconds(10)), StartsWith(c.status_line));
    }
    EXPECT_EQ(svc.Status(), 404);
}

// 2,000 connections that have sent part of a header hold no thread each: a normal client is
// answered at once while they wait.
TEST(HostileClient, SlowConnectionsDoNotStarveOthers) {
    // Must come before the Service, so that both ends of the 2,000 connections have enough
    // descriptors.
    raiseOwnFileLimit();
    Service svc;
    ASSERT_TRUE(svc.Ready()) << svc.Proc().Stdout();
    // Taken before the first slow connection as the baseline for the comparison below.
    const long idle_threads = procStatus(svc.Proc().Pid(), "Threads");
    std::vector<std::unique_ptr<RawConn>> slow;
    // Caps the set-up at 30 s; if it runs out, the size check below fails instead of testing with
    // fewer connections.
    const auto until = Clock::now() + seconds(30);
    for (int i = 0; i < 2000 && Clock::now() < until; ++i) {
        auto conn = std::make_unique<RawConn>(svc.Port());
        ASSERT_TRUE(conn->Ok()) << "connection " << i;
        // Ends in the middle of a field, so the service has to keep waiting for the rest of the
        // header.
        ASSERT_TRUE(conn->Send("POST /kestrune/test HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
        slow.push_back(std::move(conn));
    }
    ASSERT_EQ(slow.size(), 2000U);
    const auto start = Clock::now();
    // The client would wait 30 s, much longer than the 1 s allowed below, so a late answer shows
    // up as a failed time check and not as a missing status.
    HttpTestClient client(static_cast<uint16_t>(svc.Port()), seconds(30));
    EXPECT_EQ(client.Do("POST", "/kestrune/other", {}, "{}").status, 404);
    EXPECT_LT(Clock::now() - start, seconds(1));
    const long held_threads = procStatus(svc.Proc().Pid(), "Threads");
    std::cout << "threads idle: " << idle_threads << ", with 2000 slow clients: " << held_threads
              << "\n";
    EXPECT_LT(held_threads, idle_threads + 70);  // at most the handler pool grows
    // They are still open: one more byte each is taken.
    for (int i = 0; i < 2000; i += 250) {
        EXPECT_TRUE(slow[i]->Send("a"));
    }
}

TEST(HostileClient, AcceptSurvivesTheDescriptorLimit) {
    // The limit applies to the shell and passes to the binary through exec; the test process keeps
    // its own.
    Service svc("", "ulimit -n 256");
    ASSERT_TRUE(svc.Ready()) << svc.Proc().Stdout();
    {
        std::vector<std::unique_ptr<RawConn>> conns;
        // 400 connections are more than 256 descriptors can serve. Ok() is not checked, because
        // the test is about the service's side and not about each connection.
        for (int i = 0; i < 400; ++i) {
            conns.push_back(std::make_unique<RawConn>(svc.Port()));
        }
        // Waits until accept has really failed for want of descriptors; otherwise the recovery
        // below would prove nothing.
        EXPECT_TRUE(svc.Proc().WaitForStdout([](const std::string& s) {
            return s.find("accept: Too many open files; retrying in 10ms") != std::string::npos;
        }));
        EXPECT_EQ(::kill(svc.Proc().Pid(), 0), 0);
    }
    // The block above has closed all the connections, so descriptors become free again and the
    // same process must go back to accepting.
    EXPECT_EQ(svc.Status(seconds(20)), 404);
    EXPECT_EQ(::kill(svc.Proc().Pid(), 0), 0);
}

TEST(HostileClient, HeaderAndIdleTimeOuts) {
    Service svc(", ReadHeaderTimeout: 1, IdleTimeout: 1");
    ASSERT_TRUE(svc.Ready()) << svc.Proc().Stdout();
    {
        SCOPED_TRACE("header begun, never ended");
        RawConn conn(svc.Port());
        conn.Send("POST /kestrune/test HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        bool closed = false;
        // A request had begun, so the client gets a 408 before the close.
        EXPECT_THAT(conn.ReadUntilClose(seconds(10), &closed),
                    StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
        EXPECT_TRUE(closed);
    }
    {
        SCOPED_TRACE("nothing sent");
        RawConn conn(svc.Port());
        bool closed = false;
        // Without a single byte there is no request to answer, so the connection closes silently.
        EXPECT_EQ(conn.ReadUntilClose(seconds(10), &closed), "");
        EXPECT_TRUE(closed);
    }
    {
        SCOPED_TRACE("keep-alive connection left idle");
        RawConn conn(svc.Port());
        conn.Send(request(""));
        bool closed = false;
        std::string got = conn.ReadUntilClose(seconds(10), &closed);
        // Any status will do, since only what follows the answer matters.
        EXPECT_THAT(got, StartsWith("HTTP/1.1 "));
        // Reads the whole output up to the close: the idle time-out must not add a 408 after the
        // finished answer.
        EXPECT_THAT(got, Not(HasSubstr("408")));
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(svc.Status(), 404);
}

// Every member of a multi-member gzip body is read: the description only parses whole.
TEST(HostileClient, GzipBodyIsReadToTheEndOfTheStream) {
    WebhookTarget target;
    target.SetReply("/x", Answer(200, "application/json", R"({"a":1})"));
    Service svc;
    ASSERT_TRUE(svc.Ready()) << svc.Proc().Stdout();
    const std::string config = R"({"url":")" + target.URL("/x") + R"(","method":"GET"})";
    // The first member holds only the first ten bytes, {"url":" and two characters of the address.
    // A reader that stopped after it would have broken JSON and could not answer 200.
    const std::string body = Gzip(config.substr(0, 10)) + Gzip(config.substr(10));
    HttpTestClient client(static_cast<uint16_t>(svc.Port()));
    auto reply = client.Do("POST", "/kestrune/test", {{"Content-Encoding", "gzip"}}, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(target.Requests().size(), 1U);
}

// Peak memory of one request above the idle process: at most twice the body, gzip included; a
// body that is not a description is held once.
TEST(HostileClient, RequestBodyCostsAtMostTwiceItsSize) {
    Service svc;
    ASSERT_TRUE(svc.Ready()) << svc.Proc().Stdout();
    const pid_t pid = svc.Proc().Pid();
    // Makes the service do its one-time allocations now, so that they count as idle memory and not
    // as the cost of the first body.
    ASSERT_EQ(svc.Status(), 404);  // warm
    // 48 MiB, or 50,331,648 bytes: large enough for the body to outweigh the small allocations
    // around it.
    constexpr size_t kSize = size_t{48} << 20;
    const std::string plain(kSize, 'x');
    // A run of one letter compresses to very little, so the two gzip cases measure the memory for
    // the unpacked body and hardly that for the bytes sent.
    const struct {
        const char* name;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    } cases[] = {
        {"plain", plain, {}},
        {"gzip", Gzip(plain), {{"Content-Encoding", "gzip"}}},
        {"gzip, two members",
         Gzip(plain.substr(0, kSize / 2)) + Gzip(plain.substr(kSize / 2)),
         {{"Content-Encoding", "gzip"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writing 5 resets the peak (VmHWM) to the current resident size. Without it a case would
        // also see the peak of the one before. The temporary stream is flushed and closed at the
        // end of this statement, before the request goes out.
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
        const long idle_kb = procStatus(pid, "VmRSS");
        HttpTestClient client(static_cast<uint16_t>(svc.Port()), seconds(30));
        auto reply = client.Do("POST", "/kestrune/test", c.headers, c.body);
        EXPECT_EQ(reply.status, 400);  // not a description
        const long peak_kb = procStatus(pid, "VmHWM");
        // Both figures are in kB, hence the 1024. With 20,000 kB idle and a peak of 69,152 kB the
        // difference is 49,152 kB, exactly 48 MiB, and the ratio is 1.0.
        const double ratio = static_cast<double>(peak_kb - idle_kb) * 1024 / kSize;
        std::cout << c.name << ": idle " << idle_kb / 1024 << " MB, peak " << peak_kb / 1024
                  << " MB, " << ratio << "x the body\n";
        // 1.5 allows 72 MiB above idle; a second full copy of the body would bring the ratio to
        // about 2 and fail.
        EXPECT_LE(ratio, 1.5);  // the body is held once; its parsed form is small here
    }
}

}  // namespace
}  // namespace kestrune::testing
