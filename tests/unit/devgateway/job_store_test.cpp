/*
 * Exercises the job store directly, without a network. ActivateOrWait either returns grants at
 * once or registers a waiter, whose callback later gets them; a stream's callback gets new jobs as
 * they are enqueued. The tests read the results straight after the call that causes them, so they
 * depend on callbacks having run by the time Enqueue, Release, Fail or Close returns. Each grant
 * carries a lease that ties a later release to that one activation.
 */
#include "devgateway/job_store.h"

#include <gtest/gtest.h>

namespace kestrune::devgateway {
namespace {

using std::chrono::milliseconds;

// Matches the type set by spec(), so every job built there can be handed to an activation built
// here.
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
    // With a wait of 0 nothing is registered, so no callback is needed and the answer is in the
    // returned grants.
    auto first = store.ActivateOrWait(params(10, 100), milliseconds(0), nullptr);
    ASSERT_EQ(first.grants.size(), 1U);
    store.Release(keys[0], first.grants[0].lease);
    auto after_release = store.Get(keys[0]);
    EXPECT_EQ(after_release->state, JobState::kActivatable);
    // A release means the job never reached a worker, so its activation is taken off the count
    // again: from 1 back to 0.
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
    // Takes the only job, so that the next activation has to wait.
    auto first = store.ActivateOrWait(params(), milliseconds(0), nullptr);
    ASSERT_EQ(first.grants.size(), 1U);

    std::vector<Grant> delivered;
    int calls = 0;
    auto waiting = store.ActivateOrWait(params(), milliseconds(60000), [&](std::vector<Grant> g) {
        ++calls;
        delivered = std::move(g);
    });
    // A waiter id other than 0 means that the call was registered; 0 means there is nothing to
    // wait for or cancel.
    ASSERT_NE(waiting.waiter, 0U);
    store.Release(keys[0], first.grants[0].lease);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(delivered.size(), 1U);
    EXPECT_EQ(delivered[0].job.key(), keys[0]);
    // The waiter was used up by the delivery, so there is nothing left to cancel.
    EXPECT_FALSE(store.CancelWait(waiting.waiter));
}

TEST(JobStoreTest, CancelledWaiterIsNeverCalled) {
    JobStore store;
    int calls = 0;
    auto waiting =
        store.ActivateOrWait(params(), milliseconds(60000), [&](std::vector<Grant>) { ++calls; });
    ASSERT_NE(waiting.waiter, 0U);
    EXPECT_TRUE(store.CancelWait(waiting.waiter));
    // Both events that could call a waiter follow the cancellation: a matching job and the closing
    // of the store. The job must stay activatable instead of being granted to the cancelled
    // waiter.
    store.Enqueue(spec(), 1);
    store.Close();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(store.Stats().by_state[JobState::kActivatable], 1);
}

TEST(JobStoreTest, CloseAnswersWaitersWithNoJobsAndHoldsNoMore) {
    JobStore store;
    // Being optional, it tells a callback that was never called from one called with an empty
    // list.
    std::optional<size_t> answered;
    auto waiting = store.ActivateOrWait(params(), milliseconds(60000),
                                        [&](std::vector<Grant> g) { answered = g.size(); });
    ASSERT_NE(waiting.waiter, 0U);
    store.Close();
    EXPECT_EQ(answered, 0U);
    auto later = store.ActivateOrWait(params(), milliseconds(60000), [](std::vector<Grant>) {});
    // After closing, a new call is not held even though it asks for 60 s.
    EXPECT_EQ(later.waiter, 0U);
}

}  // namespace
}  // namespace kestrune::devgateway

namespace kestrune::devgateway {
namespace {

TEST(JobStoreStreams, NewJobsArePushedInTurnBeforeAnyActivationSeesThem) {
    JobStore store;
    auto old_keys = store.Enqueue(spec(), 1);  // activatable before the streams: not pushed
    std::vector<std::vector<int64_t>> pushed(2);
    uint64_t streams[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop variable is gone by the time jobs are
        // pushed.
        streams[i] = store.OpenStream(params(), [&pushed, i](std::vector<Grant> grants) {
            for (const auto& g : grants) {
                pushed[static_cast<size_t>(i)].push_back(g.job.key());
            }
        });
    }
    auto keys = store.Enqueue(spec(), 4);
    EXPECT_EQ(pushed[0].size() + pushed[1].size(), 4U);
    // Four jobs shared in turn by two streams make two each.
    EXPECT_EQ(pushed[0].size(), 2U);
    // The four new jobs went to the streams, so polling finds just the one enqueued before they
    // were opened.
    auto polled = store.ActivateOrWait(params(), milliseconds(0), nullptr);
    ASSERT_EQ(polled.grants.size(), 1U);
    EXPECT_EQ(polled.grants[0].job.key(), old_keys[0]);
    auto stats = store.Stats();
    EXPECT_EQ(stats.jobs_pushed, 4);
    EXPECT_EQ(stats.jobs_polled, 1);
    EXPECT_EQ(stats.streams, 2);

    // A job failed back with retries left is pushed again; once the streams are gone it waits
    // for an activation.
    ASSERT_TRUE(store.Fail(keys[0], 3, "full"));
    // Either stream may get the returned job, so the total is checked: 4 + 1 = 5.
    EXPECT_EQ(pushed[0].size() + pushed[1].size(), 5U);
    store.CloseStream(streams[0]);
    store.CloseStream(streams[1]);
    ASSERT_TRUE(store.Fail(keys[1], 3, "full"));
    // Still 5, since no stream is left to take the second failed job. Fail was accepted without
    // any poll, so a pushed job counts as activated.
    EXPECT_EQ(pushed[0].size() + pushed[1].size(), 5U);
    EXPECT_EQ(store.Get(keys[1])->state, JobState::kActivatable);
}

TEST(JobStoreStreams, ClosingTheStoreEndsTheStreamsWithNoGrants) {
    JobStore store;
    int ends = 0;
    store.OpenStream(params(), [&](std::vector<Grant> grants) {
        // An empty list is the signal that the stream is over.
        if (grants.empty()) {
            ++ends;
        }
    });
    store.Close();
    EXPECT_EQ(ends, 1);
    store.Enqueue(spec(), 1);
    EXPECT_EQ(store.Stats().jobs_pushed, 0);
}

TEST(JobStoreTenants, JobsGoOnlyToActivationsAndStreamsAskingForTheirTenant) {
    struct Case {
        // Lists the tenants asked for, the job's tenant (empty to leave it unset) and whether the
        // job should be handed over. Asking for no tenant matches just the default one, and asking
        // for t1 alone leaves the default one out.
        std::vector<std::string> asked;
        std::string tenant;
        bool handed;
    };
    const Case cases[] = {
        {{}, "", true},  // enqueued without a tenant: the default one
        {{}, "t1", false},   {{"t1"}, "t1", true},      {{"t1", "t2"}, "t2", true},
        {{"t1"}, "", false}, {{"<default>"}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tenant);
        auto asked = params();
        asked.tenant_ids = c.asked;
        auto job = spec();
        // An unset tenant keeps the value JobSpec starts with, which a request for <default> must
        // match.
        if (!c.tenant.empty()) {
            job.tenant_id = c.tenant;
        }
        {
            // Polling and streaming use separate stores, because a job taken one way would no
            // longer be there for the other.
            JobStore store;
            store.Enqueue(job, 1);
            auto polled = store.ActivateOrWait(asked, milliseconds(0), nullptr);
            EXPECT_EQ(polled.grants.size(), c.handed ? 1U : 0U);
            if (c.handed) {
                EXPECT_EQ(polled.grants[0].job.tenantid(), job.tenant_id);
            }
        }
        {
            JobStore store;
            int pushed = 0;
            // Opened before the enqueue, since jobs that are already activatable are not pushed.
            store.OpenStream(asked, [&](std::vector<Grant> grants) {
                pushed += static_cast<int>(grants.size());
            });
            store.Enqueue(job, 1);
            EXPECT_EQ(pushed, c.handed ? 1 : 0);
        }
    }
}

}  // namespace
}  // namespace kestrune::devgateway
