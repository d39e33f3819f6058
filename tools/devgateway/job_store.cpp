/*
 * Keeps jobs in memory and moves them from activatable to activated and on to completed, error or
 * incident, with lock timeouts and back-offs leading back to activatable. A job that becomes
 * activatable is offered to the open streams first, then joins the ready set of its type, from
 * which held polls are served. One mutex, mu_, guards this state, and methods ending in Locked
 * expect it held. They only collect callbacks in a Deliveries list, which deliver runs after the
 * lock is left. A timer thread handles whatever falls due between calls until Close stops it.
 */
#include "devgateway/job_store.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrune::devgateway {
namespace {

// The not-found texts take the job key; commandStatus in the gateway service passes them on as the
// gRPC status message.
constexpr std::string_view kMsgCompleteNotFound =
    "Command 'COMPLETE' rejected with code 'NOT_FOUND': Expected to complete job with key '{}', "
    "but no such job was found";
constexpr std::string_view kMsgFailNotFound =
    "Command 'FAIL' rejected with code 'NOT_FOUND': Expected to fail job with key '{}', but no "
    "such job was found";
constexpr std::string_view kMsgThrowNotFound =
    "Command 'THROW_ERROR' rejected with code 'NOT_FOUND': Expected to throw an error for job "
    "with key '{}', but no such job was found";
// The two variables texts quote the rejected input, not the job key, since parsing comes before
// the job is looked up.
constexpr std::string_view kMsgVariablesNotObject =
    "Property 'variables' is invalid: Expected document to be a root level object, but was '{}'";
constexpr std::string_view kMsgVariablesNotJson =
    "Property 'variables' is invalid: Expected document to be valid JSON, but it was not: '{}'";

// Every granted job reports this one definition key and version 1, whatever its BPMN process id.
constexpr int64_t kProcessDefinitionKey = 2251799813685248;
// Offsets that give every job its own process and element instance keys.
constexpr int64_t kProcessInstanceOffset = int64_t{1} << 40;
// Twice the process offset, so job keys and both derived ranges stay apart while job keys span
// less than 2^40. Job 7 gets process instance 2^40 + 7 and element instance 2^41 + 7.
constexpr int64_t kElementInstanceOffset = int64_t{2} << 40;

// Wall clock, because job deadlines are sent to workers as absolute times. Held polls use the
// steady clock instead, so a clock change does not stretch or cut them.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The kind travels as the error's detail; the gateway reads it back to choose between
// INVALID_ARGUMENT and NOT_FOUND.
tl::unexpected<Error> fault(CommandFault kind, std::string text) {
    return Fail(Error::WithDetail(std::move(text), kind));
}

// Also true for empty text, as all_of holds on an empty range.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The job's variables restricted to the requested names; the text as it is when it is not an
// object (the worker then sees what was enqueued).
std::string fetchVariables(const std::string& variables, const std::vector<std::string>& names) {
    // No names means no restriction: the worker gets all variables.
    if (names.empty()) {
        return variables;
    }
    // The false turns exceptions off: text that does not parse gives a discarded value, which is
    // not an object and so takes the return below.
    auto parsed = nlohmann::json::parse(variables, nullptr, false);
    if (!parsed.is_object()) {
        return variables;
    }
    nlohmann::json picked = nlohmann::json::object();
    // Names the job does not have are left out rather than set to null: {"a":1,"b":2} asked for b
    // and c gives {"b":2}.
    for (const auto& name : names) {
        auto it = parsed.find(name);
        if (it != parsed.end()) {
            picked[name] = *it;
        }
    }
    // By default dump throws on invalid UTF-8; the replace handler writes a replacement character
    // instead.
    return picked.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool tenantAsked(const std::vector<std::string>& tenant_ids, const std::string& tenant) {
    // An empty list asks for the default tenant alone, not for every tenant.
    if (tenant_ids.empty()) {
        return tenant == kDefaultTenant;
    }
    return std::find(tenant_ids.begin(), tenant_ids.end(), tenant) != tenant_ids.end();
}

}  // namespace

int64_t ProcessInstanceKeyOf(int64_t job_key) {
    return job_key + kProcessInstanceOffset;
}

std::string_view StateName(JobState state) {
    switch (state) {
        case JobState::kActivatable:
            return "activatable";
        case JobState::kActivated:
            return "activated";
        case JobState::kCompleted:
            return "completed";
        case JobState::kIncident:
            return "incident";
        case JobState::kBackingOff:
            return "backingOff";
        case JobState::kError:
            return "error";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new state is not handled.
    return "unknown";
}

// The thread may enter timerLoop before the constructor returns, so the mutex, the condition
// variable and the indexes it uses have to be initialised before timer_.
JobStore::JobStore() : timer_([this] { timerLoop(); }) {}

// Close joins the timer thread; destroying a std::thread that is still joinable would terminate
// the program.
JobStore::~JobStore() {
    Close();
}

// Call without mu_. Callbacks come back into the store (Fail, Release) and take reactor locks
// under which the gateway calls CancelWait and CloseStream, so running them with mu_ held would
// deadlock.
void JobStore::deliver(Deliveries& out) {
    for (auto& [callback, grants] : out) {
        callback(std::move(grants));
    }
    out.clear();
}

// All state changes of a stored job go through here, which keeps the counters in by_state_ equal
// to the number of jobs in each state.
void JobStore::setState(Job& job, JobState state) {
    --by_state_[job.state];
    ++by_state_[state];
    job.state = state;
}

std::vector<int64_t> JobStore::Enqueue(const JobSpec& spec, int64_t count) {
    std::vector<int64_t> keys;
    // A negative count would turn into a huge size_t; clamped to 0, it reserves nothing, and the
    // loop below adds no jobs.
    keys.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
    Deliveries out;
    {
        std::scoped_lock lock(mu_);
        auto& ready = ready_[spec.type];
        for (int64_t i = 0; i < count; ++i) {
            int64_t key = next_key_++;
            Job job;
            job.spec = spec;
            job.retries = spec.retries;
            job.created_ms = nowMs();
            jobs_.emplace(key, std::move(job));
            // Counted directly, because setState would also decrement a state in which this new
            // job was never counted.
            ++by_state_[JobState::kActivatable];
            keys.push_back(key);
        }
        // New jobs go to the open streams first; what they do not take waits for ActivateJobs.
        int64_t now_ms = nowMs();
        for (int64_t key : keys) {
            if (!pushLocked(key, jobs_.at(key), out, now_ms)) {
                // Keys only grow, so a new one belongs at the end.
                ready.insert(ready.end(), key);
            }
        }
        // Once for the whole batch, so that a held poll can take several of the new jobs in one
        // answer.
        serveWaitersLocked(spec.type, out, now_ms);
    }
    deliver(out);
    return keys;
}

// Takes jobs of the requested type out of the ready set until max_jobs is reached. With 5, 6 and 7
// ready and a maximum of 2, 5 and 6 are granted and 7 stays. May return nothing although jobs are
// ready, when they belong to tenants not asked for.
std::vector<Grant> JobStore::grantLocked(const ActivateParams& params, int64_t now_ms) {
    std::vector<Grant> grants;
    auto ready_it = ready_.find(params.type);
    if (ready_it == ready_.end()) {
        return grants;
    }
    auto& ready = ready_it->second;
    for (auto it = ready.begin(); it != ready.end() && std::ssize(grants) < params.max_jobs;) {
        int64_t key = *it;
        Job& job = jobs_.at(key);
        if (!tenantAsked(params.tenant_ids, job.spec.tenant_id)) {
            ++it;
            continue;
        }
        // A job leaves the ready set before it is granted, so that no second poll can find it
        // there.
        it = ready.erase(it);
        grants.push_back(grantJobLocked(key, job, params, now_ms));
        ++jobs_polled_;
    }
    if (!grants.empty()) {
        auto steady_now = std::chrono::steady_clock::now();
        // One poke is enough: all jobs of this grant share the same deadline.
        pokeTimerLocked(steady_now + std::chrono::milliseconds(params.timeout_ms));
    }
    return grants;
}

// The caller must have kept the job out of ready_ or removed it from there. Both ways of handing
// out a job, poll and push, end here, so lease, deadline and lock entry are set in one place.
Grant JobStore::grantJobLocked(int64_t key,
                               Job& job,
                               const ActivateParams& params,
                               int64_t now_ms) {
    setState(job, JobState::kActivated);
    // A fresh number for each grant lets Release tell this activation from an earlier one of the
    // same job.
    job.lease = next_lease_++;
    job.worker = params.worker;
    job.deadline_ms = now_ms + params.timeout_ms;
    ++job.activations;
    // The entry's key is the deadline itself, so later code must erase it before changing
    // deadline_ms.
    locks_.emplace(job.deadline_ms, key);
    if (!first_activation_ms_) {
        first_activation_ms_ = now_ms;
    }

    Grant grant;
    grant.lease = job.lease;
    auto& out = grant.job;
    out.set_key(key);
    out.set_type(job.spec.type);
    out.set_processinstancekey(ProcessInstanceKeyOf(key));
    out.set_bpmnprocessid(job.spec.bpmn_process_id);
    out.set_processdefinitionversion(1);
    out.set_processdefinitionkey(kProcessDefinitionKey);
    out.set_elementid(job.spec.element_id);
    out.set_elementinstancekey(key + kElementInstanceOffset);
    out.set_customheaders(job.spec.custom_headers);
    out.set_worker(job.worker);
    out.set_retries(job.retries);
    out.set_deadline(job.deadline_ms);
    out.set_variables(fetchVariables(job.spec.variables, params.fetch_variables));
    out.set_tenantid(job.spec.tenant_id);
    return grant;
}

// Activates an activatable job (not in ready_) for the next open stream that asks for its
// type and tenant; false when none does.
bool JobStore::pushLocked(int64_t key, Job& job, Deliveries& out, int64_t now_ms) {
    if (streams_.empty() || closed_) {
        return false;
    }
    // Round robin: the search starts after the stream served last and wraps at the end. With
    // streams 1 and 2 open and 1 served last, the next jobs go to 2, 1, 2. This works even if the
    // last one has been closed, since upper_bound needs only its id.
    auto start = streams_.upper_bound(last_pushed_stream_);
    for (size_t tried = 0; tried < streams_.size(); ++tried, ++start) {
        if (start == streams_.end()) {
            start = streams_.begin();
        }
        const auto& params = start->second.params;
        if (params.type != job.spec.type || !tenantAsked(params.tenant_ids, job.spec.tenant_id)) {
            continue;
        }
        last_pushed_stream_ = start->first;
        std::vector<Grant> grants;
        grants.push_back(grantJobLocked(key, job, params, now_ms));
        pokeTimerLocked(std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(params.timeout_ms));
        // The callback is copied, not moved, because the stream will take further jobs, and the
        // copy still works if CloseStream erases the stream before deliver runs.
        out.emplace_back(start->second.push, std::move(grants));
        ++jobs_pushed_;
        return true;
    }
    return false;
}

// Jobs already in ready_ are not pushed to the new stream; they wait for a poll. Only jobs that
// become activatable from now on reach it.
uint64_t JobStore::OpenStream(const ActivateParams& params, WaitCallback push) {
    std::scoped_lock lock(mu_);
    uint64_t id = next_stream_++;
    streams_.emplace(id, Stream{params, std::move(push)});
    return id;
}

// Runs no callback, as the gateway calls it with the stream's own lock held. Closing an unknown or
// already closed stream does nothing.
void JobStore::CloseStream(uint64_t stream) {
    std::scoped_lock lock(mu_);
    streams_.erase(stream);
}

void JobStore::serveWaitersLocked(const std::string& type, Deliveries& out, int64_t now_ms) {
    auto ready_it = ready_.find(type);
    if (ready_it == ready_.end()) {
        return;
    }
    for (auto it = waiters_.begin(); it != waiters_.end() && !ready_it->second.empty();) {
        if (it->second.params.type != type) {
            ++it;
            continue;
        }
        auto grants = grantLocked(it->second.params, now_ms);
        // Jobs are ready, but none for this waiter's tenants: it keeps waiting and the next one is
        // tried.
        if (grants.empty()) {
            ++it;
            continue;
        }
        // Needs the waiter's until, so it comes before the waiter is erased. Leaving waiters_
        // under the lock is what makes each callback run at most once.
        waiter_deadlines_.erase({it->second.until, it->first});
        out.emplace_back(std::move(it->second.callback), std::move(grants));
        it = waiters_.erase(it);
    }
}

// Takes a job that is activated or whose back-off entry the caller has already removed. An
// activated job's lock entry goes first, while deadline_ms still holds the value it was filed
// under.
void JobStore::makeActivatableLocked(int64_t key, Job& job, Deliveries& out, int64_t now_ms) {
    if (job.state == JobState::kActivated) {
        locks_.erase({job.deadline_ms, key});
    }
    setState(job, JobState::kActivatable);
    job.deadline_ms = 0;
    if (pushLocked(key, job, out, now_ms)) {
        return;
    }
    ready_[job.spec.type].insert(key);
    serveWaitersLocked(job.spec.type, out, now_ms);
}

// Jobs whose worker let the deadline pass become activatable again, with retries and the
// activation count unchanged. A job pushed at once gets a new lock at now_ms + timeout_ms, which
// is past now_ms for a positive timeout, so the loop ends.
void JobStore::expireLocksLocked(int64_t now_ms, Deliveries& out) {
    std::set<std::string> types;
    while (!locks_.empty() && locks_.begin()->first <= now_ms) {
        int64_t key = locks_.begin()->second;
        locks_.erase(locks_.begin());
        Job& job = jobs_.at(key);
        setState(job, JobState::kActivatable);
        job.deadline_ms = 0;
        if (pushLocked(key, job, out, now_ms)) {
            continue;
        }
        ready_[job.spec.type].insert(key);
        // Types are collected and their waiters served after the loop, so one held poll can
        // receive several expired jobs together.
        types.insert(job.spec.type);
    }
    for (const auto& type : types) {
        serveWaitersLocked(type, out, now_ms);
    }
}

void JobStore::expireBackOffsLocked(int64_t now_ms, Deliveries& out) {
    while (!back_offs_.empty() && back_offs_.begin()->first <= now_ms) {
        int64_t key = back_offs_.begin()->second;
        back_offs_.erase(back_offs_.begin());
        Job& job = jobs_.at(key);
        // The back_offs_ entry is already gone, so makeActivatableLocked finds a job that is in no
        // index.
        job.retry_at_ms = 0;
        makeActivatableLocked(key, job, out, now_ms);
    }
}

void JobStore::expireWaitersLocked(std::chrono::steady_clock::time_point now, Deliveries& out) {
    while (!waiter_deadlines_.empty() && waiter_deadlines_.begin()->first <= now) {
        uint64_t id = waiter_deadlines_.begin()->second;
        waiter_deadlines_.erase(waiter_deadlines_.begin());
        auto it = waiters_.find(id);
        if (it != waiters_.end()) {
            // An empty grant list tells the poll that its time is up; the gateway then finishes
            // the call with OK and no jobs.
            out.emplace_back(std::move(it->second.callback), std::vector<Grant>{});
            waiters_.erase(it);
        }
    }
}

// Wakes the timer only for a time earlier than the one it sleeps towards. If it sleeps for 30 s, a
// new wait of 10 s wakes it, and one of 20 s right after does not.
void JobStore::pokeTimerLocked(std::chrono::steady_clock::time_point when) {
    if (when < timer_wake_) {
        timer_wake_ = when;
        timer_cv_.notify_one();
    }
}

JobStore::Poll JobStore::ActivateOrWait(const ActivateParams& params,
                                        std::chrono::milliseconds hold,
                                        WaitCallback callback) {
    Poll poll;
    Deliveries out;
    {
        std::scoped_lock lock(mu_);
        int64_t now_ms = nowMs();
        // Overdue locks and back-offs are handled here too, so a poll need not wait for the timer
        // to find such jobs. Open streams and earlier waiters are still served before it.
        expireLocksLocked(now_ms, out);
        expireBackOffsLocked(now_ms, out);
        poll.grants = grantLocked(params, now_ms);
        // After Close the timer no longer runs and nothing would end a new wait, so the poll
        // returns empty at once. A hold of 0 or less also never waits.
        if (poll.grants.empty() && hold.count() > 0 && !closed_) {
            poll.waiter = next_waiter_++;
            auto until = std::chrono::steady_clock::now() + hold;
            waiters_.emplace(poll.waiter, Waiter{params, std::move(callback), until});
            waiter_deadlines_.emplace(until, poll.waiter);
            pokeTimerLocked(until);
        }
    }
    deliver(out);
    return poll;
}

// True means the callback will not run. False means the waiter has already been taken, so its
// callback has run or is about to, or that the id was never given out.
bool JobStore::CancelWait(uint64_t waiter) {
    std::scoped_lock lock(mu_);
    auto it = waiters_.find(waiter);
    if (it == waiters_.end()) {
        return false;
    }
    waiter_deadlines_.erase({it->second.until, waiter});
    waiters_.erase(it);
    return true;
}

void JobStore::Release(int64_t key, uint64_t lease) {
    Deliveries out;
    {
        std::scoped_lock lock(mu_);
        auto it = jobs_.find(key);
        // Only the activation that is handed back may be undone. If lease 4 expired and the job
        // was granted again as lease 9, releasing 4 changes nothing; nor does releasing a job that
        // has since been completed or failed.
        if (it == jobs_.end() || it->second.state != JobState::kActivated ||
            it->second.lease != lease) {
            return;
        }
        // The jobs were not delivered, so the activation does not count, unlike one that ends by
        // timeout.
        --it->second.activations;
        makeActivatableLocked(key, it->second, out, nowMs());
    }
    deliver(out);
}

// Commands match by key and state alone, without a lease. A job whose lock has expired and that
// nobody has taken since counts as not found.
JobStore::Job* JobStore::activatedLocked(int64_t key) {
    auto it = jobs_.find(key);
    if (it == jobs_.end() || it->second.state != JobState::kActivated) {
        return nullptr;
    }
    return &it->second;
}

JobStore::Job* JobStore::endActivatedLocked(int64_t key, JobState state) {
    Job* job = activatedLocked(key);
    if (job != nullptr) {
        // A lock left behind would later make expireLocksLocked turn a finished job activatable
        // again.
        locks_.erase({job->deadline_ms, key});
        setState(*job, state);
    }
    return job;
}

namespace {

// A command's variables: a JSON object, or null when none are given.
Result<nlohmann::json> parseVariables(std::string_view variables) {
    // Starts as JSON null, which is the result for blank text. The literal text null is rejected
    // below, since it is not an object.
    nlohmann::json parsed;
    if (!blank(variables)) {
        parsed = nlohmann::json::parse(variables, nullptr, false);
        if (parsed.is_discarded()) {
            return fault(CommandFault::kInvalidArgument,
                         fmt::format(kMsgVariablesNotJson, variables));
        }
        if (!parsed.is_object()) {
            return fault(CommandFault::kInvalidArgument,
                         fmt::format(kMsgVariablesNotObject, variables));
        }
    }
    return parsed;
}

}  // namespace

Result<void> JobStore::Complete(int64_t key, std::string_view variables) {
    // Parsed before the lock is taken: bad variables leave the job activated, so the worker can
    // send the command again, and large input does not hold up other calls.
    auto parsed = parseVariables(variables);
    if (!parsed) {
        return tl::unexpected(parsed.error());
    }
    {
        std::scoped_lock lock(mu_);
        Job* job = endActivatedLocked(key, JobState::kCompleted);
        if (job == nullptr) {
            return fault(CommandFault::kNotFound, fmt::format(kMsgCompleteNotFound, key));
        }
        job->completion_variables = std::move(*parsed);
        ++completions_;
        last_completion_ms_ = nowMs();
        job->completed_ms = last_completion_ms_;
    }
    changed_cv_.notify_all();
    return {};
}

Result<void> JobStore::Fail(int64_t key,
                            int32_t retries,
                            std::string error_message,
                            int64_t retry_back_off_ms) {
    Deliveries out;
    {
        std::scoped_lock lock(mu_);
        Job* job = activatedLocked(key);
        if (job == nullptr) {
            return fault(CommandFault::kNotFound, fmt::format(kMsgFailNotFound, key));
        }
        const int64_t now_ms = nowMs();
        job->failures.push_back(
            JobFailure{retries, std::move(error_message), retry_back_off_ms, now_ms});
        // Set before the branches, because makeActivatableLocked may push the job at once and the
        // message carries this count.
        job->retries = retries;
        ++failures_;
        // Three outcomes: retries 2 with a back-off of 500 ms waits in back_offs_ until now + 500,
        // retries 2 without one is activatable at once, and retries 0 or less is an incident,
        // whatever the back-off.
        if (retries > 0 && retry_back_off_ms > 0) {
            locks_.erase({job->deadline_ms, key});
            job->deadline_ms = 0;
            setState(*job, JobState::kBackingOff);
            job->retry_at_ms = now_ms + retry_back_off_ms;
            back_offs_.emplace(job->retry_at_ms, key);
            // One millisecond late, so that the time has surely passed on the wall clock.
            pokeTimerLocked(std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(retry_back_off_ms + 1));
        } else if (retries > 0) {
            // This branch does not erase the lock itself; makeActivatableLocked does so for an
            // activated job.
            makeActivatableLocked(key, *job, out, now_ms);
        } else {
            locks_.erase({job->deadline_ms, key});
            setState(*job, JobState::kIncident);
        }
    }
    changed_cv_.notify_all();
    deliver(out);
    return {};
}

Result<void> JobStore::ThrowError(int64_t key,
                                  std::string error_code,
                                  std::string error_message,
                                  std::string_view variables) {
    auto parsed = parseVariables(variables);
    if (!parsed) {
        return tl::unexpected(parsed.error());
    }
    {
        std::scoped_lock lock(mu_);
        // kError is final: no path leads out of it, and the error's own variables are kept with
        // it, apart from completion_variables.
        Job* job = endActivatedLocked(key, JobState::kError);
        if (job == nullptr) {
            return fault(CommandFault::kNotFound, fmt::format(kMsgThrowNotFound, key));
        }
        job->error = JobError{std::move(error_code), std::move(error_message), std::move(*parsed)};
    }
    changed_cv_.notify_all();
    return {};
}

// Copies the job, so the caller can read the result without the lock while the job moves on.
JobSnapshot JobStore::snapshotLocked(int64_t key, const Job& job) const {
    JobSnapshot snap;
    snap.key = key;
    snap.spec = job.spec;
    snap.state = job.state;
    snap.retries = job.retries;
    snap.worker = job.worker;
    snap.deadline_ms = job.deadline_ms;
    snap.activations = job.activations;
    snap.failures = job.failures;
    snap.completion_variables = job.completion_variables;
    snap.created_ms = job.created_ms;
    snap.completed_ms = job.completed_ms;
    snap.error = job.error;
    snap.retry_at_ms = job.retry_at_ms;
    return snap;
}

std::optional<JobSnapshot> JobStore::Get(int64_t key) {
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(key);
    if (it == jobs_.end()) {
        return std::nullopt;
    }
    return snapshotLocked(key, it->second);
}

// Returns a snapshot on timeout, close or stop as well, so callers must check its state. An empty
// result means only that the key is unknown.
std::optional<JobSnapshot> JobStore::WaitFor(int64_t key,
                                             std::chrono::milliseconds limit,
                                             bool until_failure,
                                             const std::atomic<bool>* stop) {
    std::unique_lock lock(mu_);
    auto it = jobs_.find(key);
    if (it == jobs_.end()) {
        return std::nullopt;
    }
    // Jobs are never removed, so the reference stays valid across the waits.
    const Job& job = it->second;
    changed_cv_.wait_for(lock, limit, [&] {
        // failures is never cleared, so a caller waiting for a failure sees it even if the job has
        // been handed out again before this thread wakes.
        return job.state == JobState::kCompleted || job.state == JobState::kIncident ||
               job.state == JobState::kError || (until_failure && !job.failures.empty()) ||
               closed_ || (stop != nullptr && stop->load());
    });
    return snapshotLocked(key, job);
}

// Call after setting a stop flag passed to WaitFor. The flag is not guarded by mu_; taking the
// lock briefly ensures that a thread which has just read the old value is already asleep and
// receives the notification.
void JobStore::Wake() {
    { std::scoped_lock lock(mu_); }
    changed_cv_.notify_all();
}

void JobStore::RecordActivation(ActivationRecord record) {
    std::scoped_lock lock(mu_);
    record.received_ms = nowMs();
    activations_.push_back(std::move(record));
    // Drops the oldest records beyond the limit, while activate_requests_ goes on counting all of
    // them.
    while (activations_.size() > kActivationHistory) {
        activations_.pop_front();
    }
    ++activate_requests_;
}

std::vector<ActivationRecord> JobStore::Activations() {
    std::scoped_lock lock(mu_);
    return {activations_.begin(), activations_.end()};
}

StoreStats JobStore::Stats() {
    std::scoped_lock lock(mu_);
    StoreStats stats;
    stats.jobs = static_cast<int64_t>(jobs_.size());
    // Lists each state, so that those without jobs appear as 0 in the result.
    for (auto state : {JobState::kActivatable, JobState::kActivated, JobState::kCompleted,
                       JobState::kIncident, JobState::kBackingOff, JobState::kError}) {
        auto it = by_state_.find(state);
        stats.by_state[state] = it == by_state_.end() ? 0 : it->second;
    }
    stats.completions = completions_;
    stats.failures = failures_;
    stats.activate_requests = activate_requests_;
    stats.waiting = static_cast<int64_t>(waiters_.size());
    stats.first_activation_ms = first_activation_ms_;
    stats.last_completion_ms = last_completion_ms_;
    stats.jobs_pushed = jobs_pushed_;
    stats.jobs_polled = jobs_polled_;
    stats.streams = static_cast<int64_t>(streams_.size());
    return stats;
}

// May be called again: the callbacks are collected only the first time, and a joined thread is no
// longer joinable. The empty grants end held polls and streams alike.
void JobStore::Close() {
    Deliveries out;
    {
        std::scoped_lock lock(mu_);
        if (!closed_) {
            closed_ = true;
            for (auto& [id, waiter] : waiters_) {
                out.emplace_back(std::move(waiter.callback), std::vector<Grant>{});
            }
            waiters_.clear();
            waiter_deadlines_.clear();
            // No grants: the streams end.
            for (auto& [id, stream] : streams_) {
                out.emplace_back(std::move(stream.push), std::vector<Grant>{});
            }
            streams_.clear();
        }
    }
    timer_cv_.notify_all();
    changed_cv_.notify_all();
    deliver(out);
    // A callback run by the timer thread may itself call Close; a thread cannot join itself, so
    // the join is left to a later call.
    if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) {
        timer_.join();
    }
}

void JobStore::timerLoop() {
    std::unique_lock lock(mu_);
    while (!closed_) {
        Deliveries out;
        // Both clocks are read together, so that a distance measured on the wall clock can be
        // added to the steady time below.
        auto steady_now = std::chrono::steady_clock::now();
        int64_t now_ms = nowMs();
        expireLocksLocked(now_ms, out);
        expireBackOffsLocked(now_ms, out);
        expireWaitersLocked(steady_now, out);
        if (!out.empty()) {
            lock.unlock();
            deliver(out);
            lock.lock();
            // Other threads may have changed everything while the lock was open, so the scan
            // starts again with fresh times and a new look at closed_.
            continue;
        }
        auto wake = std::chrono::steady_clock::time_point::max();
        if (!locks_.empty()) {
            // One millisecond late, so that the deadline has surely passed on the wall clock.
            wake = steady_now + std::chrono::milliseconds(locks_.begin()->first - now_ms + 1);
        }
        if (!back_offs_.empty()) {
            wake = std::min(wake, steady_now + std::chrono::milliseconds(back_offs_.begin()->first -
                                                                         now_ms + 1));
        }
        if (!waiter_deadlines_.empty()) {
            wake = std::min(wake, waiter_deadlines_.begin()->first);
        }
        // Set under the lock that the wait gives up, so a poke either comes before the scan or
        // finds this value and wakes the thread.
        timer_wake_ = wake;
        if (wake == std::chrono::steady_clock::time_point::max()) {
            // Nothing is due, so only a poke or Close ends this wait. An early or spurious wake-up
            // merely causes another scan.
            timer_cv_.wait(lock);
        } else {
            timer_cv_.wait_until(lock, wake);
        }
        timer_wake_ = std::chrono::steady_clock::time_point::max();
    }
}

}  // namespace kestrune::devgateway
