/*
 * Turns HTTP requests into calls on a shared JobStore and renders the results as JSON.
 * HandleControl picks a route from path and method, then hands over to postJobs, getJob or one of
 * the JSON views; the handlers report bad input as a ControlReply with an error text.
 * ControlServer wraps this in a background HTTP server whose handler threads run Impl::serve,
 * which offers each request to the token routes first when an AuthState is set. Store, auth state
 * and stop flag are shared by those threads, so the store and auth state must outlive the server.
 * Stopping raises the flag, wakes the store's waiters and then stops the server, in that order.
 */
#include "devgateway/control_api.h"

#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "devgateway/token_endpoint.h"
#include "web/httpserver.h"

namespace kestrune::devgateway {
namespace {

using nlohmann::json;

// Most of these are fmt format strings, so their {} fields must match the arguments at each use.
// kMsgBadBody and kMsgNoType are sent as they stand, so a brace in them would reach the client
// literally.
constexpr std::string_view kMsgNoRoute = "no such resource: {}";
constexpr std::string_view kMsgBadMethod = "method {} is not allowed on {}";
constexpr std::string_view kMsgBadBody = "the body is not a JSON object";
constexpr std::string_view kMsgNoType = "\"type\" must be a non-empty text";
constexpr std::string_view kMsgBadText = "\"{}\" must be a text";
constexpr std::string_view kMsgBadDocument = "\"{}\" must be an object or a JSON text";
constexpr std::string_view kMsgBadHeader = "custom header \"{}\" must be a text";
constexpr std::string_view kMsgBadInteger = "\"{}\" must be an integer";
constexpr std::string_view kMsgBadCount = "\"count\" must be between 1 and {}";
constexpr std::string_view kMsgBadKey = "bad job key: {}";
constexpr std::string_view kMsgBadWait = "bad wait: {}";
constexpr std::string_view kMsgNoJob = "job {} not found";
constexpr std::string_view kMsgBind = "cannot listen on {}:{}: {}";
constexpr std::string_view kMsgBindWrap = "cannot listen on {}:{}:";

constexpr int64_t kMaxCount = 1000000;
// Ten minutes. A longer wait is cut down to this, not refused, whereas a count above kMaxCount is
// an error.
constexpr int64_t kMaxWaitMs = 600000;
constexpr int64_t kBodyLimit = int64_t{64} << 20;
constexpr std::chrono::seconds kStopGrace{2};

// Gives an unset time as null, so the key is still present in the answer.
json optionalMs(const std::optional<int64_t>& ms) {
    return ms ? json(*ms) : json(nullptr);
}

// The replace handler turns invalid UTF-8 into the replacement character. The default handler
// would throw, and replies can quote raw request bytes such as the path or the job key.
ControlReply reply(int status, const json& body) {
    return {status, body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

ControlReply problem(int status, std::string text) {
    return reply(status, json{{"error", std::move(text)}});
}

// Accepts a whole decimal number and nothing else: "12" and "-5" parse, while "", "+5", " 5",
// "12x" and values beyond 64 bits give nullopt. The ptr != end test is what refuses "12x", since
// from_chars alone would stop after 12 and report success.
std::optional<int64_t> parseInt(std::string_view text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The value of name in a query string without percent-escapes (numbers and words only).
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
    // Takes one pair per turn. For "wait=500&until=failure" and the name "until", the first pair
    // is "wait=500" with the & at 8, so 9 characters are dropped and the next pair yields
    // "failure". The first match wins when a name is repeated, and the result is a view into the
    // query, valid as long as the query text is.
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            // A name without "=" counts as present with an empty value, so "?wait" is answered as
            // a bad wait instead of being read as no wait.
            return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// A JSON object member that may be given as an object or as JSON text (kept verbatim, so that
// tests can hand the worker malformed documents too).
Result<std::string> documentField(const json& body, const char* name, bool strings_only) {
    auto it = body.find(name);
    // An absent member and an explicit null both mean an empty document.
    if (it == body.end() || it->is_null()) {
        return std::string("{}");
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (!it->is_object()) {
        return Fail(fmt::format(kMsgBadDocument, name));
    }
    // Checks the object form only. Headers given as JSON text have already been returned above
    // without a look at their content.
    if (strings_only) {
        for (const auto& [key, value] : it->items()) {
            if (!value.is_string()) {
                return Fail(fmt::format(kMsgBadHeader, key));
            }
        }
    }
    // The strict dump cannot throw on bad UTF-8 here, because the parser has already refused such
    // input.
    return it->dump();
}

// Leaves dst untouched when the member is absent or null, so the default in the caller's struct
// stands.
Result<void> textField(const json& body, const char* name, std::string& dst) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        return Fail(fmt::format(kMsgBadText, name));
    }
    dst = it->get<std::string>();
    return {};
}

Result<int64_t> integerField(const json& body, const char* name, int64_t fallback) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) {
        return fallback;
    }
    // The test is on the JSON type, not the value: 3 passes, while 3.0 and "3" are refused.
    if (!it->is_number_integer()) {
        return Fail(fmt::format(kMsgBadInteger, name));
    }
    return it->get<int64_t>();
}

// Checks every field before the single Enqueue call at the end, so a request answered with 400
// adds no jobs. The first bad field decides the error text.
ControlReply postJobs(JobStore& store, std::string_view text) {
    // With exceptions off, malformed text gives a discarded value. That is not an object either,
    // so one test covers both syntax errors and JSON of another kind.
    auto body = json::parse(text, nullptr, false);
    if (!body.is_object()) {
        return problem(400, std::string(kMsgBadBody));
    }
    JobSpec spec;
    auto type = body.find("type");
    // The order matters: the iterator must be checked before it is followed, and get<std::string>
    // would throw on a value that is not a string.
    if (type == body.end() || !type->is_string() || type->get<std::string>().empty()) {
        return problem(400, std::string(kMsgNoType));
    }
    spec.type = type->get<std::string>();
    for (auto [name, dst] :
         {std::pair{"bpmnProcessId", &spec.bpmn_process_id},
          std::pair{"elementId", &spec.element_id}, std::pair{"tenantId", &spec.tenant_id}}) {
        if (auto ok = textField(body, name, *dst); !ok) {
            return problem(400, ok.error().Text());
        }
    }
    auto headers = documentField(body, "customHeaders", true);
    if (!headers) {
        return problem(400, headers.error().Text());
    }
    spec.custom_headers = std::move(*headers);
    auto variables = documentField(body, "variables", false);
    if (!variables) {
        return problem(400, variables.error().Text());
    }
    spec.variables = std::move(*variables);
    auto retries = integerField(body, "retries", 3);
    if (!retries) {
        return problem(400, retries.error().Text());
    }
    // Out-of-range values are pulled to the nearest int32 limit, so 3000000000 becomes 2147483647;
    // a bare cast would turn it into a negative number. Negative and zero retries are let through.
    spec.retries = static_cast<int32_t>(std::clamp<int64_t>(*retries, INT32_MIN, INT32_MAX));
    auto count = integerField(body, "count", 1);
    if (!count) {
        return problem(400, count.error().Text());
    }
    if (*count < 1 || *count > kMaxCount) {
        return problem(400, fmt::format(kMsgBadCount, kMaxCount));
    }
    return reply(200, json{{"keys", store.Enqueue(spec, *count)}});
}

// Without "wait" the job is read once; with it the calling thread may block in WaitFor. A key that
// is not a number gives 400, an unknown one 404. "until" is looked at only together with "wait".
ControlReply getJob(JobStore& store,
                    std::string_view key_text,
                    std::string_view query,
                    const std::atomic<bool>* stop) {
    auto key = parseInt(key_text);
    if (!key) {
        return problem(400, fmt::format(kMsgBadKey, key_text));
    }
    std::optional<JobSnapshot> job;
    if (auto wait = queryValue(query, "wait")) {
        auto ms = parseInt(*wait);
        if (!ms || *ms < 0) {
            return problem(400, fmt::format(kMsgBadWait, *wait));
        }
        // An absent "until" is an empty optional, which compares unequal to "failure", so no
        // separate test is needed.
        bool until_failure =
            queryValue(query, "until") == std::optional<std::string_view>("failure");
        // A wait of 900000 is cut to 600000 ms here. The stop flag goes along so that a server
        // shutting down can end the wait.
        job = store.WaitFor(*key, std::chrono::milliseconds(std::min(*ms, kMaxWaitMs)),
                            until_failure, stop);
    } else {
        job = store.Get(*key);
    }
    if (!job) {
        return problem(404, fmt::format(kMsgNoJob, *key));
    }
    return reply(200, JobJson(*job));
}

}  // namespace

json JobJson(const JobSnapshot& job) {
    // Starts as an explicit array so that a job without failures shows [] and not null.
    json failures = json::array();
    for (const auto& failure : job.failures) {
        failures.push_back({{"retries", failure.retries},
                            {"errorMessage", failure.error_message},
                            {"retryBackOff", failure.retry_back_off_ms},
                            {"failedAt", failure.failed_at_ms}});
    }
    // The keys are part of the API: RunEnqueue reads "state", "variables", "error" and "failures"
    // by name. Absent outcomes appear as null instead of being left out.
    return json{{"key", job.key},
                {"type", job.spec.type},
                {"bpmnProcessId", job.spec.bpmn_process_id},
                {"processInstanceKey", ProcessInstanceKeyOf(job.key)},
                {"elementId", job.spec.element_id},
                {"customHeaders", job.spec.custom_headers},
                {"state", StateName(job.state)},
                {"retries", job.retries},
                {"worker", job.worker},
                {"deadline", job.deadline_ms},
                {"variables", job.completion_variables},
                {"failures", std::move(failures)},
                {"activations", job.activations},
                {"tenantId", job.spec.tenant_id},
                {"createdMs", job.created_ms},
                {"completedMs", optionalMs(job.completed_ms)},
                {"retryAt", job.retry_at_ms},
                {"error", job.error ? json{{"errorCode", job.error->error_code},
                                           {"errorMessage", job.error->error_message},
                                           {"variables", job.error->variables}}
                                    : json()}};
}

json ActivationJson(const ActivationRecord& record) {
    return json{{"type", record.type},
                {"worker", record.worker},
                {"timeout", record.timeout},
                {"maxJobsToActivate", record.max_jobs_to_activate},
                {"fetchVariable", record.fetch_variable},
                {"requestTimeout", record.request_timeout},
                {"tenantIds", record.tenant_ids},
                {"receivedMs", record.received_ms}};
}

json StatsJson(const StoreStats& stats) {
    json out{{"jobs", stats.jobs},
             {"completions", stats.completions},
             {"failures", stats.failures},
             {"activateRequests", stats.activate_requests},
             {"waiting", stats.waiting},
             {"firstActivationMs", optionalMs(stats.first_activation_ms)},
             {"lastCompletionMs", optionalMs(stats.last_completion_ms)},
             {"jobsPushed", stats.jobs_pushed},
             {"jobsPolled", stats.jobs_polled},
             {"streams", stats.streams}};
    // The counts per state sit beside the fixed keys in the same object, so a state name equal to
    // one of those keys would overwrite it. States that are not in by_state do not appear.
    for (const auto& [state, count] : stats.by_state) {
        out[std::string(StateName(state))] = count;
    }
    return out;
}

ControlReply HandleControl(JobStore& store,
                           std::string_view method,
                           std::string_view target,
                           std::string_view body,
                           const std::atomic<bool>* stop) {
    // For "/jobs/12?wait=500" the ? is at 8, which gives the path "/jobs/12" and the query
    // "wait=500". Without a ? the position is npos and substr takes the whole target as the path.
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    constexpr std::string_view kJobPrefix = "/jobs/";

    // The path is judged before the method, so an unknown path is 404 whatever the method, and 405
    // is kept for known paths. A new route needs an entry here as well as a branch below.
    std::string_view allowed;
    if (path == "/jobs") {
        allowed = "POST";
    } else if (path == "/activations" || path == "/stats" ||
               (path.starts_with(kJobPrefix) && path.size() > kJobPrefix.size())) {
        allowed = "GET";
    } else {
        return problem(404, fmt::format(kMsgNoRoute, path));
    }
    if (method != allowed) {
        return problem(405, fmt::format(kMsgBadMethod, method, path));
    }
    if (path == "/jobs") {
        return postJobs(store, body);
    }
    if (path == "/stats") {
        return reply(200, StatsJson(store.Stats()));
    }
    if (path == "/activations") {
        json list = json::array();
        for (const auto& record : store.Activations()) {
            list.push_back(ActivationJson(record));
        }
        return reply(200, list);
    }
    // The checks above leave only "/jobs/{key}" here, which is why the prefix can be cut off
    // without another test.
    return getJob(store, path.substr(kJobPrefix.size()), query, stop);
}

// State that the handler threads reach through a raw pointer. It lives on the heap, so its address
// stays the same when the owning unique_ptr is moved. The server is declared last and therefore
// destroyed first, before the flag its handlers read.
struct ControlServer::Impl {
    explicit Impl(JobStore& s) : store(s) {}

    JobStore& store;
    AuthState* auth = nullptr;
    std::atomic<bool> stop{false};  // ends long-polls
    std::unique_ptr<web::BackgroundServer> server;

    void serve(web::Request& req, web::Response& res) {
        std::optional<ControlReply> auth_answer;
        // An empty answer from HandleAuthControl means the request goes on to the job routes.
        // Without an AuthState the token paths end up there as well and get 404.
        if (auth != nullptr) {
            auth_answer = HandleAuthControl(*auth, req.method, req.target, req.body);
        }
        auto answer = auth_answer ? std::move(*auth_answer)
                                  : HandleControl(store, req.method, req.target, req.body, &stop);
        res.status = answer.status;
        res.headers.Set("Content-Type", "application/json");
        res.body = std::move(answer.body);
    }
};

// Reached from Start once the server is running, so Port and Stop can use impl_->server without a
// null check.
ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ControlServer>> ControlServer::Start(JobStore& store,
                                                            const std::string& host,
                                                            uint16_t port,
                                                            AuthState* auth) {
    // A literal address only: a name could resolve to another family than the caller expects.
    boost::system::error_code ec;
    // "localhost" is the one name accepted and means IPv4 loopback. IPv6 literals come without
    // brackets, as "::1", which is how SplitHostPort hands them over.
    auto address = boost::asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) {
        return Fail(fmt::format(kMsgBind, host, port, ec.message()));
    }
    auto impl = std::make_unique<Impl>(store);
    // Set before the server starts, because handler threads read it without a lock.
    impl->auth = auth;
    web::Server::Options opts;
    opts.host = address.to_string();
    opts.port = port;
    opts.body_keep_limit = kBodyLimit;
    opts.io_threads = 2;
    // Long-polls each keep a handler thread for up to their wait; benchmarks poll many jobs.
    opts.handler_threads = 1024;
    opts.handler_queue = 4096;
    // Benchmarks and tests open a connection and keep it, between requests and before the
    // first, as long as they like.
    opts.read_header_timeout = std::chrono::hours(1);
    opts.idle_timeout = std::chrono::hours(1);
    auto server = web::BackgroundServer::Start(
        std::move(opts),
        [raw = impl.get()](web::Request& req, web::Response& res) { raw->serve(req, res); });
    if (!server) {
        return Wrap(fmt::format(kMsgBindWrap, host, port), " ", server.error());
    }
    impl->server = std::move(*server);
    return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

ControlServer::~ControlServer() {
    Stop();
}

uint16_t ControlServer::Port() const {
    return impl_->server->Port();
}

void ControlServer::Stop() {
    // The flag goes up before the wake-up. A waiter woken first could still see false and go back
    // to sleep.
    impl_->stop.store(true);
    impl_->store.Wake();
    // The long-polls answer at once now; the rest of the requests are short.
    impl_->server->Stop(kStopGrace);
}

}  // namespace kestrune::devgateway
