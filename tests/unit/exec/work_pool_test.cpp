/*
 * Drives WorkPool through Start, Post and Close and checks task order, error reports, the queue
 * bound and shutdown. Where a test needs tasks to be busy at a known moment, they signal a promise
 * and then block on a Gate, so the test knows what is running and what is still queued before it
 * looks at counts. The tests' waits on promises and gates have time limits, so a stuck task shows
 * up as a failed check.
 */
#include "exec/work_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::exec {
namespace {

using namespace std::chrono_literals;

// A gate the tests open once: tasks that wait on it hold their thread until then.
class Gate {
public:
    // The predicate covers an Open that came before the Wait, as well as spurious wake-ups. After
    // 10 seconds the call returns even if the gate is still shut, so a failed test does not hold a
    // pool thread forever.
    void Wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 10s, [&] { return open_; });
    }
    void Open() {
        std::scoped_lock lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;  // guards open_
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts its live copies: a task's captures must be released exactly once, run or dropped.
struct Tracked {
    // The body counts through the member, because n has already been moved from.
    explicit Tracked(std::shared_ptr<std::atomic<int>> n) : live(std::move(n)) { ++*live; }
    // Declaring this constructor leaves the type without a move constructor, so a move also lands
    // here: it adds one, and the destructor of the source takes one off.
    Tracked(const Tracked& o) : live(o.live) { ++*live; }
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() { --*live; }
    std::shared_ptr<std::atomic<int>> live;
};

TEST(WorkPoolTest, RunsTasksInOrderOfArrivalAndReportsThrows) {
    std::vector<std::string> reports;
    std::mutex reports_mutex;
    auto pool = WorkPool::Start(1, [&](const std::string& text) {
        std::scoped_lock lock(reports_mutex);
        reports.push_back(text);
    });
    ASSERT_TRUE(pool.has_value());
    std::vector<int> order;  // touched by the pool's one thread only
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE((*pool)->Post([&order, i] { order.push_back(i); }));
    }
    ASSERT_TRUE((*pool)->Post([] { throw std::runtime_error("boom"); }));
    // With one thread and tasks taken in order, this promise is set only after the 50 numbers and
    // the throwing task. It also proves that the thread outlives an exception, and lets order be
    // read without a lock.
    std::promise<void> after;
    ASSERT_TRUE((*pool)->Post([&] { after.set_value(); }));
    ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(order.size(), 50U);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    }
    (*pool)->Close();
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0], "work pool: task error: boom");
}

TEST(WorkPoolTest, RefusesBeyondItsBoundAndCountsIt) {
    auto pool = WorkPool::Start(1, {}, 3);
    ASSERT_TRUE(pool.has_value());
    Gate gate;
    std::promise<void> started;
    ASSERT_TRUE((*pool)->Post([&] {
        started.set_value();
        gate.Wait();
    }));
    // The first task must have left the queue before more are posted. Otherwise it would take one
    // of the three places and the third Post below would be refused.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    std::atomic<int> ran{0};
    std::promise<void> drained;
    EXPECT_TRUE((*pool)->Post([&] { ++ran; }));
    EXPECT_TRUE((*pool)->Post([&] { ++ran; }));
    EXPECT_TRUE((*pool)->Post([&] {
        ++ran;
        drained.set_value();
    }));
    // Adding 100 makes a refused task that ran anyway stand out in the final count of 3.
    EXPECT_FALSE((*pool)->Post([&] { ran += 100; }));
    EXPECT_FALSE((*pool)->Post([&] { ran += 100; }));
    // Only waiting tasks count here; the one blocked on the gate does not.
    EXPECT_EQ((*pool)->Queued(), 3U);
    EXPECT_EQ((*pool)->Refused(), 2U);
    gate.Open();
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ran.load(), 3);
    // Room again once the queue drained.
    EXPECT_TRUE((*pool)->Post([] {}));
    (*pool)->Close();
}

TEST(WorkPoolTest, CloseLetsRunningTasksFinishDropsQueuedOnesAndJoins) {
    auto live = std::make_shared<std::atomic<int>>(0);
    auto pool = WorkPool::Start(2);
    ASSERT_TRUE(pool.has_value());
    Gate gate;
    std::atomic<int> finished{0};
    std::promise<void> both_started;
    std::atomic<int> started{0};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE((*pool)->Post([&, t = Tracked(live)] {
            // The atomic increment returns 2 to just one of the two tasks, so set_value is called
            // once; a second call would throw.
            if (++started == 2) {
                both_started.set_value();
            }
            gate.Wait();
            ++finished;
        }));
    }
    ASSERT_EQ(both_started.get_future().wait_for(10s), std::future_status::ready);
    std::atomic<int> queued_ran{0};
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE((*pool)->Post([&, t = Tracked(live)] { ++queued_ran; }));
    }
    // Two running tasks and ten queued ones hold one Tracked each.
    EXPECT_EQ(live->load(), 12);
    // Close blocks, so it runs on another thread while this one keeps the gate shut and later
    // opens it.
    auto closing = std::async(std::launch::async, [&] { (*pool)->Close(); });
    // Close waits for the running tasks: it cannot return before the gate opens.
    EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
    gate.Open();
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(queued_ran.load(), 0);
    EXPECT_EQ(live->load(), 0);  // every capture released, run or dropped
    EXPECT_FALSE((*pool)->Post([] {}));
    EXPECT_EQ((*pool)->Refused(), 0U);  // a closed pool refuses without counting it as full
    (*pool)->Close();                   // idempotent
}

TEST(WorkPoolTest, ClosedFromItsOwnTaskDoesNotDeadlock) {
    auto pool = WorkPool::Start(2);
    ASSERT_TRUE(pool.has_value());
    std::shared_ptr<WorkPool> held = *pool;
    std::promise<void> closed;
    // The task captures its own owner of the pool, so the pool stays alive while Close runs inside
    // one of its threads.
    ASSERT_TRUE(held->Post([&closed, held] {
        held->Close();
        closed.set_value();
    }));
    ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(held->Post([] {}));
}

}  // namespace
}  // namespace kestrune::exec
