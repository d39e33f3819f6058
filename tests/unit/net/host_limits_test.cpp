/*
 * Tests the per-host limiter: rule lookup, rate and burst, concurrency, the longest wait, a shared
 * budget and closing. Each test starts a limiter and calls Wait with a callback from Turns::For,
 * which receives either a turn or an error, possibly on another thread. Turns collects both under
 * its mutex, and Reach blocks until enough have arrived. A collected turn keeps its place occupied
 * until it is dropped, which is how the tests control concurrency.
 */
#include "net/host_limits.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::net {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What the callbacks of Wait received, in the order they came.
struct Turns {
    std::mutex mutex;  // guards the members below
    std::condition_variable changed;
    std::vector<int> order;
    // Keeping a copy here is what holds the place: the callback's own copy ends with the call, but
    // the turn is free again only after ReleaseFirst drops this one.
    std::vector<HostLimits::Turn> held;
    std::vector<std::string> errors;
    std::vector<Clock::time_point> at;

    // The callback keeps a pointer to this object, so the Turns must outlive every call that is
    // still waiting.
    HostLimits::TurnFunc For(int id) {
        return [this, id](Result<HostLimits::Turn> turn) {
            std::scoped_lock lock(mutex);
            if (turn) {
                order.push_back(id);
                held.push_back(*turn);
                at.push_back(Clock::now());
            } else {
                errors.push_back(turn.error().Text());
            }
            changed.notify_all();
        };
    }

    // Waits (at most 10 s) until n turns or errors came in all.
    bool Reach(std::size_t n) {
        std::unique_lock lock(mutex);
        // The condition is checked under the mutex before sleeping, so callbacks that ran earlier
        // are not missed. The result is false if the time runs out.
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return order.size() + errors.size() >= n; });
    }

    std::size_t Given() {
        std::scoped_lock lock(mutex);
        return order.size();
    }

    // Needs at least one held turn. The turn is dropped while the mutex is locked, and the next
    // caller's callback locks the same mutex, so the limiter must run that callback on another
    // thread; on this one it would deadlock.
    void ReleaseFirst() {
        std::scoped_lock lock(mutex);
        held.erase(held.begin());
    }
};

// Uses EXPECT because ASSERT works only in functions that return void. If the rules are refused,
// the test is marked as failed and the result is null.
std::shared_ptr<HostLimits> started(std::vector<HostLimitRule> rules, HostLimitHooks hooks = {}) {
    auto limits = HostLimits::Start(std::move(rules), std::move(hooks));
    EXPECT_TRUE(limits) << limits.error().Text();
    return limits ? *limits : nullptr;
}

TEST(HostLimits, RulesMatchHostAndPortThenHostThenAny) {
    auto limits = started({HostLimitRule{"api.example.com", 5},
                           HostLimitRule{"api.example.com:8443", 5}, HostLimitRule{"*", 5}});
    struct Case {
        const char* host;
        int port;
        const char* want;
    };
    // The rule naming the port beats the one with the host alone, and "*" takes what is left. Host
    // names are compared without regard to case, and the answer is the rule's name as written in
    // the rules.
    const Case cases[] = {
        {"api.example.com", 443, "api.example.com"},
        {"API.Example.com", 80, "api.example.com"},
        {"api.example.com", 8443, "api.example.com:8443"},
        {"other.example.com", 443, "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(limits->RuleFor(c.host, c.port), std::optional<std::string>(c.want));
    }
    auto narrow = started({HostLimitRule{"api.example.com", 5}});
    // Without a "*" rule, an unlisted host has no rule and the result is empty.
    EXPECT_FALSE(narrow->RuleFor("other.example.com", 443));
    // A host without a rule is not held at all.
    Turns turns;
    narrow->Wait("other.example.com", 443, std::nullopt, turns.For(1));
    // Given is read without Reach, so this also checks that the callback ran before Wait returned.
    EXPECT_EQ(turns.Given(), 1U);
}

TEST(HostLimits, MalformedRulesAreRefused) {
    struct Case {
        std::vector<HostLimitRule> rules;
        const char* want;
    };
    // A rule with a blank host has no name to report, so the message gives its index. "A" repeats
    // "a" because case does not count, and the error shows the second spelling.
    const Case cases[] = {
        {{HostLimitRule{" ", 1}}, "host limit 0: no Host"},
        {{HostLimitRule{"a", 1}, HostLimitRule{"A", 2}}, "host limit A: Host named twice"},
        {{HostLimitRule{"a", -1}}, "host limit a: Rate, Burst and MaxWait must not be negative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto limits = HostLimits::Start(c.rules);
        ASSERT_FALSE(limits);
        EXPECT_EQ(limits.error().Text(), c.want);
    }
}

TEST(HostLimits, BurstGoesAtOnceThenTheRateInOrder) {
    std::mutex waits_mutex;  // guards waits
    std::vector<double> waits;
    HostLimitHooks hooks;
    hooks.waited = [&](const std::string& rule, double seconds) {
        EXPECT_EQ(rule, "h");
        // Later turns are given on another thread, so the hook can run while the test thread is
        // busy.
        std::scoped_lock lock(waits_mutex);
        waits.push_back(seconds);
    };
    // The second value is the rate, 20 turns per second. With a burst of 5, calls 0 to 4 go at
    // once and the other ten follow about 50 ms apart.
    HostLimitRule rule{"h", 20};
    rule.burst = 5;
    auto limits = started({rule}, hooks);
    Turns turns;
    const auto start = Clock::now();
    for (int i = 0; i < 15; ++i) {
        limits->Wait("h", 80, std::nullopt, turns.For(i));
    }
    // The burst is given on the calling thread (a token or two may have come back meanwhile).
    EXPECT_GE(turns.Given(), 5U);
    EXPECT_LE(turns.Given(), 7U);
    ASSERT_TRUE(turns.Reach(15));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // Ten more at 20 per second: about half a second; an upper bound with room for a busy machine.
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 5.0);
    std::vector<int> want;
    for (int i = 0; i < 15; ++i) {
        want.push_back(i);
    }
    // All callbacks have run by now, so order can be read without the mutex. Callers are served in
    // the order they asked.
    EXPECT_EQ(turns.order, want);
    std::scoped_lock lock(waits_mutex);
    // The hook reports every turn, including the five that did not have to wait. Reach waits only
    // for the callbacks, so this count needs the hook to run before the turn is handed over.
    EXPECT_EQ(waits.size(), 15U);
}

TEST(HostLimits, ConcurrencyHoldsTheRestUntilATurnIsFreed) {
    // No rate is given, so only the concurrency set below holds calls back.
    HostLimitRule rule{"h"};
    rule.concurrency = 2;
    auto limits = started({rule, HostLimitRule{"other"}});
    Turns turns;
    for (int i = 0; i < 4; ++i) {
        limits->Wait("h", 80, std::nullopt, turns.For(i));
    }
    EXPECT_EQ(turns.Given(), 2U);
    // Another host is not held up.
    Turns others;
    limits->Wait("other", 80, std::nullopt, others.For(9));
    EXPECT_EQ(others.Given(), 1U);

    // Each release lets in exactly one caller, first id 2 and then id 3. The test must wait for
    // each, because the turn arrives on another thread.
    turns.ReleaseFirst();
    ASSERT_TRUE(turns.Reach(3));
    turns.ReleaseFirst();
    ASSERT_TRUE(turns.Reach(4));
    EXPECT_EQ(turns.order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(HostLimits, AWaitPastItsLongestIsRefusedAndCounted) {
    std::mutex mutex;  // guards rejected
    std::vector<std::string> rejected;
    HostLimitHooks hooks;
    hooks.rejected = [&](const std::string& rule) {
        std::scoped_lock lock(mutex);
        rejected.push_back(rule);
    };
    HostLimitRule rule{"h"};
    rule.concurrency = 1;
    auto limits = started({rule}, hooks);
    Turns turns;
    limits->Wait("h", 80, std::nullopt, turns.For(0));
    // Call 0 never gives up the only place, so this call cannot succeed and must end with an error
    // after its 100 ms.
    limits->Wait("h", 80, milliseconds(100), turns.For(1));
    ASSERT_TRUE(turns.Reach(2));
    ASSERT_EQ(turns.errors.size(), 1U);
    EXPECT_EQ(turns.errors[0], "host limit h: no turn within 100 ms");
    // As Reach waits only for the error callback, the hook must have been called before it.
    std::scoped_lock lock(mutex);
    EXPECT_EQ(rejected, std::vector<std::string>{"h"});
}

TEST(HostLimits, SharedBudgetFallsBackToTheOwnBucketOnce) {
    std::mutex mutex;  // guards the counts below
    int takes = 0;
    int lost = 0;
    HostLimitHooks hooks;
    // The hook gets the rule's name as the key and its rate, and answers how long to wait; zero
    // means the turn may go now. It succeeds on the first call and fails from then on.
    hooks.shared_take = [&](const std::string& key, int64_t per_second) -> Result<milliseconds> {
        EXPECT_EQ(key, "h");
        EXPECT_EQ(per_second, 2);
        std::scoped_lock lock(mutex);
        if (++takes == 1) {
            return milliseconds(0);
        }
        return Fail(std::string("connection refused"));
    };
    hooks.shared_lost = [&](const std::string& rule, const Error& error) {
        EXPECT_EQ(rule, "h");
        EXPECT_EQ(error.Text(), "connection refused");
        std::scoped_lock lock(mutex);
        ++lost;
    };
    HostLimitRule rule{"h", 2};
    rule.shared = true;
    auto limits = started({rule}, hooks);
    Turns turns;
    // Call 0 takes from the shared budget. Call 1 asks too, fails, reports the loss once and falls
    // back to the own bucket. Call 2 uses that bucket without asking again, hence two takes and
    // one loss.
    for (int i = 0; i < 3; ++i) {
        limits->Wait("h", 80, std::nullopt, turns.For(i));
    }
    // One from the shared budget, two from the own bucket of 2.
    ASSERT_TRUE(turns.Reach(3));
    EXPECT_TRUE(turns.errors.empty());
    std::scoped_lock lock(mutex);
    EXPECT_EQ(takes, 2);
    EXPECT_EQ(lost, 1);
}

// The shared store is asked without the limits' lock: while it hangs, callers of Wait return at
// once and other hosts get their turns; the shared host's call goes once the store answers.
TEST(HostLimits, AHangingSharedStoreHoldsOnlyItsOwnHost) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> asked;
    std::atomic<int> takes{0};
    HostLimitHooks hooks;
    hooks.shared_take = [&, released](const std::string&, int64_t) -> Result<milliseconds> {
        // Only the first take signals, because setting a promise twice throws.
        if (takes++ == 0) {
            asked.set_value();
        }
        // Blocks until the test releases the store. The future stays ready after that, so later
        // takes return at once.
        released.wait();
        return milliseconds(0);
    };
    HostLimitRule shared{"h", 5};
    shared.shared = true;
    auto limits = started({shared, HostLimitRule{"o", 100}}, hooks);
    Turns turns;
    limits->Wait("h", 80, std::nullopt, turns.For(0));
    // Makes sure the store is really hanging before the other calls are made; otherwise the test
    // could pass without testing anything.
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // On another thread, so that a Wait held up by the store fails the check instead of hanging.
    auto waits = std::async(std::launch::async, [&] {
        limits->Wait("h", 80, std::nullopt, turns.For(1));  // queued behind the first
        limits->Wait("o", 80, std::nullopt, turns.For(2));
    });
    // This must stay an EXPECT. An ASSERT would return early, and the destructor of waits would
    // then block on a task that may itself be waiting for the store, which is released only below.
    EXPECT_EQ(waits.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(turns.Reach(1));
    EXPECT_EQ(turns.Given(), 1U);  // o's turn; h's wait for the store

    release.set_value();
    waits.wait();
    ASSERT_TRUE(turns.Reach(3));
    // Host o goes first although it asked last, and the two calls for h keep their own order.
    EXPECT_EQ(turns.order, (std::vector<int>{2, 0, 1}));
}

TEST(HostLimits, CloseEndsTheWaits) {
    HostLimitRule rule{"h"};
    rule.concurrency = 1;
    auto limits = started({rule});
    Turns turns;
    limits->Wait("h", 80, std::nullopt, turns.For(0));
    limits->Wait("h", 80, std::nullopt, turns.For(1));
    // Call 0 holds the only place and call 1 is queued. Closing ends just the queued one with an
    // error, so Reach(2) counts one turn and one error.
    limits->Close();
    ASSERT_TRUE(turns.Reach(2));
    EXPECT_EQ(turns.errors, std::vector<std::string>{"host limit: closed"});
    // A Wait after Close still gets its callback, with an error, so no caller is left without an
    // answer.
    limits->Wait("h", 80, std::nullopt, turns.For(2));
    ASSERT_TRUE(turns.Reach(3));
    EXPECT_EQ(turns.errors.size(), 2U);
}

}  // namespace
}  // namespace kestrune::net
