#pragma once

// The development gateway's in-memory jobs: enqueued through the control API, activated,
// completed and failed through the gateway service. Thread-safe: every method may be called from
// any thread. Callbacks of waiting activations run on the thread that made jobs available (or on
// the store's timer thread), never while the store's lock is held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway.pb.h"
#include "util/result.h"

namespace kestrune::devgateway {

// kBackingOff: failed with retries left, activatable again once its retry back-off has passed.
// kError: ended by ThrowError.
enum class JobState { kActivatable, kActivated, kCompleted, kIncident, kBackingOff, kError };

// "activatable", "activated", "completed", "incident", "backingOff" or "error".
std::string_view StateName(JobState state);

// Why a job command was refused; carried as the error's detail.
enum class CommandFault { kNotFound, kInvalidArgument };

// The tenant of jobs enqueued without one, and the only one asked for by a worker that names
// none.
inline constexpr std::string_view kDefaultTenant = "<default>";

// The process instance key a job is handed out with: one instance per job.
int64_t ProcessInstanceKeyOf(int64_t job_key);

struct JobSpec {
    std::string type;
    std::string bpmn_process_id = "process";
    std::string element_id = "task";
    std::string custom_headers = "{}";  // JSON object text, handed out as it is
    std::string variables = "{}";       // JSON object text
    int32_t retries = 3;
    std::string tenant_id = std::string(kDefaultTenant);
};

struct JobFailure {
    int32_t retries = 0;
    std::string error_message;
    int64_t retry_back_off_ms = 0;
    int64_t failed_at_ms = 0;  // epoch ms when the failure arrived
};

// The BPMN error a job ended with.
struct JobError {
    std::string error_code;
    std::string error_message;
    nlohmann::json variables;  // null when none were given
};

struct JobSnapshot {
    int64_t key = 0;
    JobSpec spec;  // retries: as enqueued
    JobState state = JobState::kActivatable;
    int32_t retries = 0;  // retries left
    std::string worker;   // of the latest activation
    int64_t deadline_ms = 0;
    int64_t activations = 0;
    std::vector<JobFailure> failures;
    nlohmann::json completion_variables;  // null until completed with variables
    int64_t created_ms = 0;               // enqueued, epoch ms
    std::optional<int64_t> completed_ms;  // epoch ms
    std::optional<JobError> error;        // set once ended by ThrowError
    int64_t retry_at_ms = 0;              // kBackingOff: when it becomes activatable
};

struct ActivateParams {
    std::string type;
    std::string worker;
    int64_t timeout_ms = 0;
    int32_t max_jobs = 0;
    std::vector<std::string> fetch_variables;  // empty: all
    std::vector<std::string> tenant_ids;       // empty: the default tenant only
};

// One job handed to an activation. The lease tells this activation from later ones of the job,
// so that a late release cannot undo a newer activation.
struct Grant {
    gateway_protocol::ActivatedJob job;
    uint64_t lease = 0;
};

// An ActivateJobs request as received.
struct ActivationRecord {
    std::string type;
    std::string worker;
    int64_t timeout = 0;
    int32_t max_jobs_to_activate = 0;
    std::vector<std::string> fetch_variable;
    int64_t request_timeout = 0;
    std::vector<std::string> tenant_ids;
    int64_t received_ms = 0;
};

struct StoreStats {
    int64_t jobs = 0;
    std::map<JobState, int64_t> by_state;
    int64_t completions = 0;
    int64_t failures = 0;
    int64_t activate_requests = 0;
    int64_t waiting = 0;  // activations held open for jobs
    std::optional<int64_t> first_activation_ms;
    std::optional<int64_t> last_completion_ms;
    int64_t jobs_pushed = 0;  // handed to job streams
    int64_t jobs_polled = 0;  // handed out in ActivateJobs answers
    int64_t streams = 0;      // open job streams
};

class JobStore {
public:
    // Receives the jobs granted to a waiting activation, or none when its time has passed or the
    // store closed. Called exactly once per registered waiter.
    using WaitCallback = std::function<void(std::vector<Grant>)>;

    struct Poll {
        std::vector<Grant> grants;
        uint64_t waiter = 0;  // non-zero: registered; the callback will be called
    };

    static constexpr size_t kActivationHistory = 1000;
    static constexpr int64_t kFirstKey = 2251799813685249;  // keys look like a real partition's

    JobStore();
    ~JobStore();
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    // Adds count identical activatable jobs; returns their keys in enqueue order.
    std::vector<int64_t> Enqueue(const JobSpec& spec, int64_t count);

    // Activates up to params.max_jobs jobs now. When there are none and hold is positive, and
    // the store is open, registers a waiter that is served as soon as jobs of the type become
    // activatable, or called with none once hold has passed.
    Poll ActivateOrWait(const ActivateParams& params,
                        std::chrono::milliseconds hold,
                        WaitCallback callback);
    // Removes a waiter; false when its callback has been or is being called.
    bool CancelWait(uint64_t waiter);
    // Puts a granted job back when it could not be handed out (only while that lease holds).
    void Release(int64_t key, uint64_t lease);

    Result<void> Complete(int64_t key, std::string_view variables);
    // A job failed with retries left becomes activatable again after retry_back_off_ms.
    Result<void> Fail(int64_t key,
                      int32_t retries,
                      std::string error_message,
                      int64_t retry_back_off_ms = 0);
    // Ends the job in state error; variables is empty or a JSON object text.
    Result<void> ThrowError(int64_t key,
                            std::string error_code,
                            std::string error_message,
                            std::string_view variables);

    std::optional<JobSnapshot> Get(int64_t key);
    // Waits until the job is completed, in error or in incident (or, with until_failure, has failed
    // at least once), the time has passed, or stop is set and Wake called; answers the state then.
    std::optional<JobSnapshot> WaitFor(int64_t key,
                                       std::chrono::milliseconds limit,
                                       bool until_failure,
                                       const std::atomic<bool>* stop);
    // Wakes WaitFor callers so that they see their stop flag.
    void Wake();

    // Registers a job stream: each job of params.type (and tenants) that becomes activatable
    // from now on is activated and pushed to one open stream (in turn) before any ActivateJobs
    // call sees it. push gets one grant per call, or none once the store closes (the stream's
    // end); it is called without the store's lock and may still be called once after
    // CloseStream has returned.
    uint64_t OpenStream(const ActivateParams& params, WaitCallback push);
    void CloseStream(uint64_t stream);

    void RecordActivation(ActivationRecord record);
    std::vector<ActivationRecord> Activations();
    StoreStats Stats();

    // Answers every waiter with no jobs, refuses to hold later activations and stops the timer
    // thread. Idempotent.
    void Close();

private:
    struct Job {
        JobSpec spec;
        JobState state = JobState::kActivatable;
        int32_t retries = 0;
        std::string worker;
        int64_t deadline_ms = 0;
        uint64_t lease = 0;
        int64_t activations = 0;
        std::vector<JobFailure> failures;
        nlohmann::json completion_variables;
        int64_t created_ms = 0;
        std::optional<int64_t> completed_ms;
        std::optional<JobError> error;
        int64_t retry_at_ms = 0;
    };
    struct Waiter {
        ActivateParams params;
        WaitCallback callback;
        std::chrono::steady_clock::time_point until;
    };
    using Deliveries = std::vector<std::pair<WaitCallback, std::vector<Grant>>>;
    struct Stream {
        ActivateParams params;
        WaitCallback push;
    };

    static void deliver(Deliveries& out);
    void setState(Job& job, JobState state);
    std::vector<Grant> grantLocked(const ActivateParams& params, int64_t now_ms);
    void makeActivatableLocked(int64_t key, Job& job, Deliveries& out, int64_t now_ms);
    Grant grantJobLocked(int64_t key, Job& job, const ActivateParams& params, int64_t now_ms);
    bool pushLocked(int64_t key, Job& job, Deliveries& out, int64_t now_ms);
    void serveWaitersLocked(const std::string& type, Deliveries& out, int64_t now_ms);
    void expireLocksLocked(int64_t now_ms, Deliveries& out);
    void expireBackOffsLocked(int64_t now_ms, Deliveries& out);
    void expireWaitersLocked(std::chrono::steady_clock::time_point now, Deliveries& out);
    void pokeTimerLocked(std::chrono::steady_clock::time_point when);
    Job* activatedLocked(int64_t key);
    // Ends an activated job in state (its lock released); nullptr when key is not activated.
    Job* endActivatedLocked(int64_t key, JobState state);
    JobSnapshot snapshotLocked(int64_t key, const Job& job) const;
    void timerLoop();

    std::mutex mu_;  // guards everything below
    std::condition_variable timer_cv_;
    std::condition_variable changed_cv_;  // a job completed, failed or went into incident
    bool closed_ = false;
    int64_t next_key_ = kFirstKey;
    uint64_t next_lease_ = 1;
    uint64_t next_waiter_ = 1;
    std::unordered_map<int64_t, Job> jobs_;
    std::unordered_map<std::string, std::set<int64_t>> ready_;  // by type, in key order
    std::set<std::pair<int64_t, int64_t>> locks_;               // (deadline ms, key)
    std::set<std::pair<int64_t, int64_t>> back_offs_;           // (retry at ms, key)
    std::map<uint64_t, Waiter> waiters_;                        // in arrival order
    std::set<std::pair<std::chrono::steady_clock::time_point, uint64_t>> waiter_deadlines_;
    std::chrono::steady_clock::time_point timer_wake_ =
        std::chrono::steady_clock::time_point::max();
    std::map<JobState, int64_t> by_state_;
    int64_t completions_ = 0;
    int64_t failures_ = 0;
    int64_t activate_requests_ = 0;
    std::optional<int64_t> first_activation_ms_;
    std::optional<int64_t> last_completion_ms_;
    std::deque<ActivationRecord> activations_;
    std::map<uint64_t, Stream> streams_;
    uint64_t next_stream_ = 1;
    uint64_t last_pushed_stream_ = 0;  // streams take pushed jobs in turn
    int64_t jobs_pushed_ = 0;
    int64_t jobs_polled_ = 0;

    std::thread timer_;  // lock expiry and long-poll time-outs
};

}  // namespace kestrune::devgateway
