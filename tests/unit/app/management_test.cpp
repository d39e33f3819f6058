/*
 * Checks how health state turns into HTTP answers, first as a pure calculation and then with live
 * probe threads. The table feeds Readiness hand-made snapshots and a fixed time, so the limits are
 * tested without waiting. The second test starts Health with a PING held on a condition variable
 * and asks for readiness meanwhile; the PING has to be released before Stop.
 */
#include "app/management.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrune::app {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Readiness, FollowsTheWindowsOfEachCheck) {
    // An hour past the clock's zero point, so a default time_point, meaning no answer yet, lies
    // far outside both windows.
    const SteadyClock::time_point now = SteadyClock::time_point() + std::chrono::hours(1);
    // The healthy base for each case. The gateway answer is 1 s inside its 30 s window, and the
    // PING answer is exactly 5 s old, which shows that the limit itself still counts as up.
    HealthSnapshot fresh;
    fresh.zeebe_answer = now - seconds(29);
    fresh.redis_ok = true;
    fresh.redis_answer = now - seconds(5);

    struct Case {
        const char* name;
        std::function<void(HealthSnapshot&)> change;
        int status;
        json redis;
        json zeebe;
    };
    const json up = {{"status", "UP"}};
    const Case cases[] = {
        {"both fresh", [](HealthSnapshot&) {}, 200, up, up},
        {"gateway silent 31s",
         [&](HealthSnapshot& s) { s.zeebe_answer = now - seconds(31); },
         503,
         up,
         {{"status", "DOWN"}, {"error", "no answer from the gateway in the last 30s"}}},
        {"gateway never answered, Topology refused",
         [](HealthSnapshot& s) {
             // With an error text present, the answer carries that text and not the message about
             // the 30 s window.
             s.zeebe_answer = {};
             s.zeebe_error = "rpc error: code = Unavailable desc = failed to connect";
         },
         503,
         up,
         {{"status", "DOWN"}, {"error", "rpc error: code = Unavailable desc = failed to connect"}}},
        {"PING failed",
         [](HealthSnapshot& s) {
             // The last PING answer is still within 5 s here, so a failed PING takes the check
             // down at once without waiting for the window to pass.
             s.redis_ok = false;
             s.redis_error = "dial tcp 127.0.0.1:1: connect: connection refused";
         },
         503,
         {{"status", "DOWN"}, {"error", "dial tcp 127.0.0.1:1: connect: connection refused"}},
         up},
        {"PING answer 6s old",
         [&](HealthSnapshot& s) { s.redis_answer = now - seconds(6); },
         503,
         {{"status", "DOWN"}, {"error", "no PING answer in the last 5s"}},
         up},
        {"next PING on its way for 500ms",
         [&](HealthSnapshot& s) {
             // The answer is 5.5 s old, past the 5 s window, but the next PING began only 0.5 s
             // ago, so the check stays up. The case below has the same 5 s between answer and next
             // PING, yet after 2 s of waiting it is down.
             s.redis_answer = now - milliseconds(5500);
             s.redis_pinging = true;
             s.redis_ping_start = now - milliseconds(500);
         },
         200, up, up},
        {"next PING hanging for 2s",
         [&](HealthSnapshot& s) {
             s.redis_answer = now - seconds(7);
             s.redis_pinging = true;
             s.redis_ping_start = now - seconds(2);
         },
         503,
         {{"status", "DOWN"}, {"error", "no PING answer in the last 5s"}},
         up},
        {"error text not UTF-8",
         [](HealthSnapshot& s) {
             s.redis_ok = false;
             // The byte 0xff is never valid in UTF-8 and would make the body invalid JSON; the
             // expected text has U+FFFD, the bytes ef bf bd, in its place.
             s.redis_error = "bad \xff byte";
         },
         503,
         {{"status", "DOWN"}, {"error", "bad \xef\xbf\xbd byte"}},
         up},
        {"never pinged",
         [](HealthSnapshot& s) { s.redis_ok = false; },
         503,
         {{"status", "DOWN"}, {"error", "no PING answer in the last 5s"}},
         up},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HealthSnapshot s = fresh;
        c.change(s);
        const Verdict v = Readiness(s, now);
        EXPECT_EQ(v.status, c.status);
        // Parsed before comparing, so the order of the keys in the body does not matter.
        const json body = json::parse(v.body);
        EXPECT_EQ(body["status"], c.status == 200 ? "UP" : "DOWN");
        EXPECT_EQ(body["checks"]["redis"], c.redis);
        EXPECT_EQ(body["checks"]["zeebe"], c.zeebe);
        EXPECT_EQ(Liveness(s).status, 200);  // liveness does not follow the peers
    }

    // Both peers are healthy in this snapshot, so the shutdown flag alone causes the 503, for
    // liveness as well as readiness.
    HealthSnapshot stopping = fresh;
    stopping.shutting_down = true;
    EXPECT_EQ(Readiness(stopping, now).status, 503);
    EXPECT_EQ(Readiness(stopping, now).body, R"({"status":"DOWN","reason":"shutting down"})");
    EXPECT_EQ(Liveness(stopping).status, 503);
    EXPECT_EQ(Liveness(stopping).body, R"({"status":"DOWN","reason":"shutting down"})");
}

// The probes run on the health thread: a PING that hangs leaves the request path answering.
TEST(Health, AHangingPingNeverBlocksTheAnswer) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int pings = 0;
    bool ping_done = false;
    Health::Probes probes;
    probes.topology = []() -> Result<void> { return Fail(std::string("refused")); };
    probes.gateway_answer = [] { return SteadyClock::time_point(); };
    probes.ping = [&]() -> Result<void> {
        std::unique_lock lock(m);
        ++pings;
        cv.notify_all();
        // Waiting gives up the mutex, so the test thread can lock it while the PING hangs. The 10
        // s limit ends the PING even if it is never released.
        cv.wait_for(lock, seconds(10), [&] { return release; });
        ping_done = true;
        return {};
    };
    Health health(probes);
    health.Start();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return pings == 1; }));
    }
    // The Topology probe runs on its own thread: wait for its first answer too.
    auto snap = health.Snapshot();
    // This probe signals no condition variable, so the snapshot is polled, for 1000 rounds of 10
    // ms at most.
    for (int i = 0; i < 1000 && snap.zeebe_error.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        snap = health.Snapshot();
    }
    web::Request req;
    req.method = "GET";
    req.target = "/readyz";
    web::Response res;
    ServeManagement(health, req, res);
    {
        // Answered while the PING still hangs: the request did not wait for it.
        std::scoped_lock lock(m);
        EXPECT_FALSE(ping_done);
    }
    EXPECT_TRUE(snap.redis_pinging);
    EXPECT_EQ(snap.zeebe_error, "refused");
    // The refused Topology call is enough for 503, whatever the PING does.
    EXPECT_EQ(res.status, 503);
    {
        std::scoped_lock lock(m);
        // Set under the mutex so the waiting PING cannot miss it; otherwise the PING would sit out
        // the rest of its 10 s.
        release = true;
        cv.notify_all();
    }
    health.Stop();
}

}  // namespace
}  // namespace kestrune::app
