#include "devgateway/job_store.h"

#include <gtest/gtest.h>

namespace kestrune::devgateway {
namespace {

using std::chrono::milliseconds;

ActivateParams params(int32_t max_jobs = 10, int64_t timeout_ms = 60000) {
    ActivateParams p;
    p.type = "webhook";
    p.worker = "w";
    p.timeout_ms = timeout_ms;
    p.max_jobs = max_jobs;
    return p;
}

JobSpec spec() {
    JobSpec s;
    s.type = "webhook";
    return s;
}

TEST(JobStoreTest, ReleasePutsAnUnsentJobBackOnlyWhileItsLeaseHolds) {
    JobStore store;
    auto keys = store.Enqueue(spec(), 1);
    auto first = store.ActivateOrWait(params(10, 100), milliseconds(0), nullptr);
    ASSERT_EQ(first.grants.size(), 1U);
    store.Release(keys[0], first.grants[0].lease);
    auto after_release = store.Get(keys[0]);
    EXPECT_EQ(after_release->state, JobState::kActivatable);
    EXPECT_EQ(after_release->activations, 0);

    auto second = store.ActivateOrWait(params(), milliseconds(0), nullptr);
    ASSERT_EQ(second.grants.size(), 1U);
    // A late release from the earlier activation does not undo the newer one.
    store.Release(keys[0], first.grants[0].lease);
    EXPECT_EQ(store.Get(keys[0])->state, JobState::kActivated);
    EXPECT_EQ(store.Get(keys[0])->activations, 1);

    // Nor does a release after the job was completed.
    ASSERT_TRUE(store.Complete(keys[0], "{}"));
    store.Release(keys[0], second.grants[0].lease);
    EXPECT_EQ(store.Get(keys[0])->state, JobState::kCompleted);
}

TEST(JobStoreTest, ReleasedJobGoesToAWaitingActivation) {
    JobStore store;
    auto keys = store.Enqueue(spec(), 1);
    auto first = store.ActivateOrWait(params(), milliseconds(0), nullptr);
    ASSERT_EQ(first.grants.size(), 1U);

    std::vector<Grant> delivered;
    int calls = 0;
    auto waiting = store.ActivateOrWait(params(), milliseconds(60000), [&](std::vector<Grant> g) {
        ++calls;
        delivered = std::move(g);
    });
    ASSERT_NE(waiting.waiter, 0U);
    store.Release(keys[0], first.grants[0].lease);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(delivered.size(), 1U);
    EXPECT_EQ(delivered[0].job.key(), keys[0]);
    EXPECT_FALSE(store.CancelWait(waiting.waiter));
}

TEST(JobStoreTest, CancelledWaiterIsNeverCalled) {
    JobStore store;
    int calls = 0;
    auto waiting =
        store.ActivateOrWait(params(), milliseconds(60000), [&](std::vector<Grant>) { ++calls; });
    ASSERT_NE(waiting.waiter, 0U);
    EXPECT_TRUE(store.CancelWait(waiting.waiter));
    store.Enqueue(spec(), 1);
    store.Close();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(store.Stats().by_state[JobState::kActivatable], 1);
}

TEST(JobStoreTest, CloseAnswersWaitersWithNoJobsAndHoldsNoMore) {
    JobStore store;
    std::optional<size_t> answered;
    auto waiting = store.ActivateOrWait(params(), milliseconds(60000),
                                        [&](std::vector<Grant> g) { answered = g.size(); });
    ASSERT_NE(waiting.waiter, 0U);
    store.Close();
    EXPECT_EQ(answered, 0U);
    auto later = store.ActivateOrWait(params(), milliseconds(60000), [](std::vector<Grant>) {});
    EXPECT_EQ(later.waiter, 0U);
}

}  // namespace
}  // namespace kestrune::devgateway
