/*
 * Hands out turns for calls to limited hosts, from one bucket per rule. Wait gives a turn at once
 * when nobody is queued and the local budget allows it; otherwise it queues the callback and wakes
 * the thread, which expires late waits, grants due turns and sleeps until the next moment that
 * matters. One mutex guards the buckets; callbacks and hooks run with it released, since they may
 * call back in or drop a turn, whose deleter takes it. The thread and outstanding turns share
 * ownership of State. Buckets are added in Start only, so pointers to them stay valid.
 */
#include "net/host_limits.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/text.h"

namespace kestrune::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMsgNoHost = "host limit {}: no Host";
constexpr std::string_view kMsgTwice = "host limit {}: Host named twice";
constexpr std::string_view kMsgNegative =
    "host limit {}: Rate, Burst and MaxWait must not be negative";
constexpr std::string_view kMsgNoTurn = "host limit {}: no turn within {} ms";
constexpr std::string_view kMsgClosed = "host limit: closed";
constexpr std::string_view kAnyHost = "*";

// One queued call. since feeds the waited hook, and max_wait is kept beside deadline because the
// error text names the span, not the moment.
struct Waiter {
    HostLimits::TurnFunc done;
    Clock::time_point since;
    Clock::time_point deadline;
    std::chrono::milliseconds max_wait{0};
};

struct Bucket {
    HostLimitRule rule;
    double tokens = 0;
    Clock::time_point refilled;
    std::size_t in_flight = 0;
    std::deque<Waiter> waiting;
    // Once set it stays set: the rule then spends its own tokens, which are still full from Start.
    bool shared_lost = false;
    Clock::time_point shared_next{};  // the shared budget's next second
    bool granted = false;             // the shared budget gave one call that has not gone yet
};

}  // namespace

struct HostLimits::State {
    HostLimitHooks hooks;
    std::mutex mutex;  // guards buckets' counts, tokens and queues, and closed
    std::condition_variable wake;
    std::map<std::string, Bucket> buckets;  // by lower-cased rule host
    bool closed = false;
    std::thread thread;

    // Tries the most specific key first: for API.example.com on 8443 that is api.example.com:8443,
    // then api.example.com, then *. Called under mutex; null means no rule applies.
    Bucket* find(std::string_view host, int port) {
        const std::string lowered = util::ToLowerASCII(host);
        if (auto it = buckets.find(lowered + ":" + std::to_string(port)); it != buckets.end()) {
            return &it->second;
        }
        if (auto it = buckets.find(lowered); it != buckets.end()) {
            return &it->second;
        }
        if (auto it = buckets.find(std::string(kAnyHost)); it != buckets.end()) {
            return &it->second;
        }
        return nullptr;
    }

    // A place among the rule's calls in flight, freed when the last copy goes.
    Turn turnOf(const std::shared_ptr<State>& self, Bucket& bucket) {
        // Counted before the Turn exists, under the caller's lock. The deleter locks the same
        // non-recursive mutex, so a last copy must not go while it is held. self keeps the
        // bucket's State alive for turns that outlast HostLimits.
        ++bucket.in_flight;
        return Turn(static_cast<void*>(&bucket), [self](void* held) {
            {
                std::scoped_lock lock(self->mutex);
                auto* b = static_cast<Bucket*>(held);
                if (b->in_flight > 0) {
                    --b->in_flight;
                }
            }
            self->wake.notify_all();
        });
    }

    // Whether the bucket's next call may go now; otherwise when to look again (max: on a release).
    // Takes the call's token when it may. Called under mutex.
    bool mayGo(Bucket& bucket, Clock::time_point now, Clock::time_point& again) {
        // Looked at before the rate, so a call held back by concurrency spends no token or shared
        // grant.
        if (bucket.rule.concurrency > 0 && bucket.in_flight >= bucket.rule.concurrency) {
            return false;
        }
        if (bucket.rule.rate <= 0) {
            return true;
        }
        if (usesShared(bucket)) {
            // The store is asked by askShared, outside the lock.
            if (bucket.granted) {
                bucket.granted = false;
                return true;
            }
            again = std::min(again, bucket.shared_next);
            return false;
        }
        const double burst = bucket.rule.burst > 0 ? bucket.rule.burst : bucket.rule.rate;
        // Refills by the time passed, up to burst. At rate 2 with 0.5 tokens left, a look 0.1 s
        // later finds 0.7; the missing 0.3 takes 0.15 s, which goes into again.
        const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
        bucket.tokens = std::min(burst, bucket.tokens + elapsed * bucket.rule.rate);
        bucket.refilled = now;
        if (bucket.tokens >= 1) {
            bucket.tokens -= 1;
            return true;
        }
        const auto until = std::chrono::duration<double>((1 - bucket.tokens) / bucket.rule.rate);
        again = std::min(again, now + std::chrono::ceil<Clock::duration>(until));
        return false;
    }

    bool usesShared(const Bucket& bucket) const {
        return bucket.rule.shared && hooks.shared_take && !bucket.shared_lost;
    }

    // Asks the shared store for one call of the first bucket that needs it, with the lock let
    // go meanwhile: a slow store holds this thread, never the callers of Wait or other hosts'
    // bookkeeping. Whether it asked (the buckets may have changed meanwhile).
    bool askShared(std::unique_lock<std::mutex>& lock) {
        const auto now = Clock::now();
        for (auto& [name, bucket] : buckets) {
            const bool full =
                bucket.rule.concurrency > 0 && bucket.in_flight >= bucket.rule.concurrency;
            if (!usesShared(bucket) || bucket.rule.rate <= 0 || bucket.granted ||
                bucket.waiting.empty() || full || now < bucket.shared_next) {
                continue;
            }
            const std::string rule = bucket.rule.host;
            lock.unlock();
            // The store counts whole calls, so rate 0.5 is asked as 1 and rate 2.9 as 2.
            auto taken =
                hooks.shared_take(rule, static_cast<int64_t>(std::max(1.0, bucket.rule.rate)));
            if (!taken && hooks.shared_lost) {
                hooks.shared_lost(rule, taken.error());
            }
            lock.lock();
            if (!taken) {
                bucket.shared_lost = true;
            } else if (taken->count() <= 0) {
                bucket.granted = true;
            } else {
                bucket.shared_next = Clock::now() + *taken;
            }
            // One question per call: the lock was let go, so run starts over and sees a Close
            // before anything else.
            return true;
        }
        return false;
    }

    // Gives the turns that are due and fails the waits that ran out, in arrival order; the
    // callbacks are collected to run outside the lock.
    void pump(const std::shared_ptr<State>& self,
              Bucket& bucket,
              Clock::time_point now,
              std::vector<std::function<void()>>& ready,
              Clock::time_point& again) {
        // The whole queue is searched, because each call may bring its own max_wait and deadlines
        // need not follow arrival order. A deadline equal to now has run out. Expiring comes
        // before granting, so a late call takes no token.
        for (auto it = bucket.waiting.begin(); it != bucket.waiting.end();) {
            if (it->deadline > now) {
                again = std::min(again, it->deadline);
                ++it;
                continue;
            }
            ready.push_back(
                [self, rule = bucket.rule.host, done = std::move(it->done), waited = it->max_wait] {
                    if (self->hooks.rejected) {
                        self->hooks.rejected(rule);
                    }
                    done(tl::unexpected(Error::WithDetail(
                        fmt::format(kMsgNoTurn, rule, waited.count()), NoTurn{rule})));
                });
            it = bucket.waiting.erase(it);
        }
        while (!bucket.waiting.empty() && mayGo(bucket, now, again)) {
            Waiter waiter = std::move(bucket.waiting.front());
            bucket.waiting.pop_front();
            // The turn is taken here rather than in the callback, so the next mayGo already counts
            // it: with concurrency 2 and one call in flight, one waiter goes and the next stays.
            Turn turn = turnOf(self, bucket);
            ready.push_back([self, rule = bucket.rule.host, waiter = std::move(waiter),
                             turn = std::move(turn), now]() mutable {
                if (self->hooks.waited) {
                    self->hooks.waited(rule,
                                       std::chrono::duration<double>(now - waiter.since).count());
                }
                waiter.done(std::move(turn));
            });
        }
    }

    void run(const std::shared_ptr<State>& self) {
        std::unique_lock lock(mutex);
        while (!closed) {
            if (askShared(lock)) {
                continue;
            }
            const auto now = Clock::now();
            auto again = now + std::chrono::hours(1);
            std::vector<std::function<void()>> ready;
            for (auto& [name, bucket] : buckets) {
                pump(self, bucket, now, ready, again);
            }
            if (!ready.empty()) {
                lock.unlock();
                for (auto& fn : ready) {
                    fn();
                }
                // Cleared before locking again: destroying a callback may drop a turn it held, and
                // the deleter would block on this mutex. The next pass looks again before
                // sleeping, as a notification sent meanwhile found nobody waiting.
                ready.clear();
                lock.lock();
                continue;
            }
            wake.wait_until(lock, again);
        }
        // Closed: every wait ends with the closing error.
        std::vector<TurnFunc> dropped;
        // Wait refuses new calls once closed is set, so the queues emptied here stay empty.
        for (auto& [name, bucket] : buckets) {
            for (auto& waiter : bucket.waiting) {
                dropped.push_back(std::move(waiter.done));
            }
            bucket.waiting.clear();
        }
        lock.unlock();
        for (auto& done : dropped) {
            done(Fail(std::string(kMsgClosed)));
        }
    }
};

Result<std::shared_ptr<HostLimits>> HostLimits::Start(std::vector<HostLimitRule> rules,
                                                      HostLimitHooks hooks) {
    auto state = std::make_shared<State>();
    state->hooks = std::move(hooks);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        auto& rule = rules[i];
        if (util::TrimSpace(rule.host).empty()) {
            return Fail(fmt::format(kMsgNoHost, i));
        }
        if (rule.rate < 0 || rule.burst < 0 || rule.max_wait.count() < 0) {
            return Fail(fmt::format(kMsgNegative, rule.host));
        }
        // Trimmed and lower-cased for lookup; the rule keeps the configured spelling for hooks and
        // errors.
        const std::string key = util::ToLowerASCII(util::TrimSpace(rule.host));
        if (state->buckets.count(key) > 0) {
            return Fail(fmt::format(kMsgTwice, rule.host));
        }
        Bucket bucket;
        bucket.tokens = rule.burst > 0 ? rule.burst : rule.rate;
        bucket.refilled = now;
        bucket.rule = std::move(rule);
        state->buckets.emplace(key, std::move(bucket));
    }
    auto limits = std::make_shared<HostLimits>(state);
    // The thread holds its own reference to State, so run can finish after Close detached it.
    state->thread = std::thread([state] { state->run(state); });
    return limits;
}

HostLimits::HostLimits(std::shared_ptr<State> state) : state_(std::move(state)) {}

HostLimits::~HostLimits() {
    Close();
}

void HostLimits::Close() {
    {
        std::scoped_lock lock(state_->mutex);
        // Set under the mutex, so run cannot miss it between testing closed and going to sleep.
        state_->closed = true;
    }
    state_->wake.notify_all();
    // A callback on the limits' thread may drop the last HostLimits; a thread cannot join itself,
    // so it is detached and run ends by itself. A second Close finds nothing joinable.
    if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) {
        state_->thread.join();
    } else if (state_->thread.joinable()) {
        state_->thread.detach();
    }
}

std::optional<std::string> HostLimits::RuleFor(std::string_view host, int port) const {
    std::scoped_lock lock(state_->mutex);
    const Bucket* bucket = state_->find(host, port);
    if (bucket == nullptr) {
        return std::nullopt;
    }
    return bucket->rule.host;
}

void HostLimits::Wait(std::string_view host,
                      int port,
                      std::optional<std::chrono::milliseconds> max_wait,
                      TurnFunc done) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) {
        lock.unlock();
        done(Fail(std::string(kMsgClosed)));
        return;
    }
    Bucket* bucket = state_->find(host, port);
    if (bucket == nullptr) {
        lock.unlock();
        done(Turn());
        return;
    }
    const auto now = Clock::now();
    // Shared budgets are asked on the limits' thread only, never on a caller's.
    const bool shared = state_->usesShared(*bucket);
    auto again = Clock::time_point::max();
    // An earlier waiter keeps its place: a new call goes directly only when the queue is empty.
    // again is not used here, since the thread works out its own wake-up time.
    if (bucket->waiting.empty() && !shared && state_->mayGo(*bucket, now, again)) {
        Turn turn = state_->turnOf(state_, *bucket);
        const std::string rule = bucket->rule.host;
        lock.unlock();
        if (state_->hooks.waited) {
            state_->hooks.waited(rule, 0);
        }
        done(std::move(turn));
        return;
    }
    const auto wait = max_wait.value_or(bucket->rule.max_wait);
    bucket->waiting.push_back(Waiter{std::move(done), now, now + wait, wait});
    lock.unlock();
    // The thread may be asleep past this call's deadline or token, so it has to work out its sleep
    // again.
    state_->wake.notify_all();
}

}  // namespace kestrune::net
