#include "net/http_loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/webhook_target.h"

namespace kestrune::net::http {
namespace {

using namespace std::chrono_literals;
using testing::WebhookTarget;

Request get(const std::string& url) {
    Request r;
    r.url = url;
    r.timeout = 20s;
    return r;
}

// Collects outcomes, and the threads they came on, from the loop's threads.
class Outcomes {
public:
    DoneFunc Add() {
        return [this](Result<Response> r) {
            std::scoped_lock lock(mutex_);
            results_.push_back(std::move(r));
            threads_.insert(std::this_thread::get_id());
            cv_.notify_all();
        };
    }
    std::size_t Threads() {
        std::scoped_lock lock(mutex_);
        return threads_.size();
    }
    bool WaitFor(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return results_.size() >= n; });
    }
    std::vector<Result<Response>> Take() {
        std::scoped_lock lock(mutex_);
        return std::move(results_);
    }

private:
    std::mutex mutex_;  // guards results_ and threads_
    std::condition_variable cv_;
    std::vector<Result<Response>> results_;
    std::set<std::thread::id> threads_;
};

// Every case runs with one loop thread and with three.
class HttpLoopTest : public ::testing::TestWithParam<std::size_t> {
protected:
    std::shared_ptr<Loop> start(std::size_t max_in_flight = Loop::kDefaultMaxInFlight) {
        auto loop = Loop::Start({}, max_in_flight, GetParam());
        EXPECT_TRUE(loop.has_value());
        return loop ? *loop : nullptr;
    }
};

// Answered normally once the target releases it.
testing::TargetReply slowReply() {
    testing::TargetReply reply;
    reply.hold = true;
    reply.answer_on_release = true;
    return reply;
}

// The exchanges are spread over the loop's threads in turn, and each thread runs many at once.
TEST_P(HttpLoopTest, RunsManyExchangesAtOnceOnItsThreads) {
    WebhookTarget target;
    target.SetReply("/slow", slowReply());
    auto loop = start();
    ASSERT_TRUE(loop);
    Outcomes outcomes;
    constexpr std::size_t kCalls = 40;
    for (std::size_t i = 0; i < kCalls; ++i) {
        loop->Submit(get(target.URL("/slow")), outcomes.Add());
    }
    // Every exchange reaches the target while none has been answered.
    for (int i = 0; i < 2000 && target.InFlight() < kCalls; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(target.InFlight(), kCalls);
    EXPECT_EQ(loop->InFlight(), kCalls);
    target.Release();
    ASSERT_TRUE(outcomes.WaitFor(kCalls));
    for (auto& r : outcomes.Take()) {
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_EQ(loop->InFlight(), 0U);
    EXPECT_EQ(outcomes.Threads(), GetParam());
}

// The limit holds across the loop's threads.
TEST_P(HttpLoopTest, RefusesBeyondItsLimitAndUnsendableRequestsAtOnce) {
    WebhookTarget target;
    target.SetReply("/slow", slowReply());
    auto loop = start(2);
    ASSERT_TRUE(loop);
    Outcomes held;
    loop->Submit(get(target.URL("/slow")), held.Add());
    loop->Submit(get(target.URL("/slow")), held.Add());

    const auto caller = std::this_thread::get_id();
    struct Case {
        Request request;
        std::string error;
    };
    Request bad_method = get(target.URL("/"));
    bad_method.method = "GE T";
    const Case cases[] = {
        {get(target.URL("/")), "http loop: too many exchanges in flight"},
        {bad_method, "net/http: invalid method \"GE T\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::thread::id ran_on;
        std::optional<Result<Response>> got;
        loop->Submit(c.request, [&](Result<Response> r) {
            ran_on = std::this_thread::get_id();
            got = std::move(r);
        });
        ASSERT_TRUE(got.has_value());  // answered before Submit returned
        EXPECT_EQ(ran_on, caller);
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().Text(), c.error);
    }
    EXPECT_EQ(loop->Refused(), 1U);
    target.Release();
    ASSERT_TRUE(held.WaitFor(2));
    // Room again once the held exchanges ended.
    Outcomes after;
    loop->Submit(get(target.URL("/")), after.Add());
    ASSERT_TRUE(after.WaitFor(1));
    EXPECT_TRUE(after.Take()[0].has_value());
}

TEST_P(HttpLoopTest, CloseDropsRunningExchangesAndReleasesTheirCallbacks) {
    WebhookTarget target;
    target.SetReply("/slow", testing::Held());
    auto loop = start();
    ASSERT_TRUE(loop);
    auto token = std::make_shared<int>(0);
    std::atomic<int> called{0};
    for (int i = 0; i < 5; ++i) {
        loop->Submit(get(target.URL("/slow")),
                     [token, &called](const Result<Response>&) { ++called; });
    }
    for (int i = 0; i < 2000 && target.InFlight() < 5; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(target.InFlight(), 5U);
    loop->Close();
    EXPECT_EQ(called.load(), 0);
    EXPECT_EQ(token.use_count(), 1);  // every callback released, none run
    loop->Submit(get(target.URL("/")), [&](const Result<Response>&) { ++called; });
    EXPECT_EQ(called.load(), 0);
    loop->Close();  // idempotent
}

TEST_P(HttpLoopTest, ClosedFromACompletionDoesNotDeadlock) {
    WebhookTarget target;
    std::shared_ptr<Loop> held = start();
    ASSERT_TRUE(held);
    std::promise<void> closed;
    held->Submit(get(target.URL("/")), [held, &closed](const Result<Response>&) {
        held->Close();
        closed.set_value();
    });
    ASSERT_EQ(closed.get_future().wait_for(20s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Threads, HttpLoopTest, ::testing::Values(1, 3));

}  // namespace
}  // namespace kestrune::net::http
