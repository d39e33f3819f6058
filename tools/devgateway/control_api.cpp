#include "devgateway/control_api.h"

#include <sys/socket.h>

#include <charconv>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "devgateway/token_endpoint.h"

namespace kestrune::devgateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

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

constexpr int64_t kMaxCount = 1000000;
constexpr int64_t kMaxWaitMs = 600000;
constexpr uint64_t kBodyLimit = uint64_t{64} << 20;

json optionalMs(const std::optional<int64_t>& ms) {
    return ms ? json(*ms) : json(nullptr);
}

ControlReply reply(int status, const json& body) {
    return {status, body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

ControlReply problem(int status, std::string text) {
    return reply(status, json{{"error", std::move(text)}});
}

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
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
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
    if (it == body.end() || it->is_null()) {
        return std::string("{}");
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (!it->is_object()) {
        return Fail(fmt::format(kMsgBadDocument, name));
    }
    if (strings_only) {
        for (const auto& [key, value] : it->items()) {
            if (!value.is_string()) {
                return Fail(fmt::format(kMsgBadHeader, key));
            }
        }
    }
    return it->dump();
}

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
    if (!it->is_number_integer()) {
        return Fail(fmt::format(kMsgBadInteger, name));
    }
    return it->get<int64_t>();
}

ControlReply postJobs(JobStore& store, std::string_view text) {
    auto body = json::parse(text, nullptr, false);
    if (!body.is_object()) {
        return problem(400, std::string(kMsgBadBody));
    }
    JobSpec spec;
    auto type = body.find("type");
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
        bool until_failure =
            queryValue(query, "until") == std::optional<std::string_view>("failure");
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
    json failures = json::array();
    for (const auto& failure : job.failures) {
        failures.push_back({{"retries", failure.retries},
                            {"errorMessage", failure.error_message},
                            {"retryBackOff", failure.retry_back_off_ms},
                            {"failedAt", failure.failed_at_ms}});
    }
    return json{{"key", job.key},
                {"type", job.spec.type},
                {"bpmnProcessId", job.spec.bpmn_process_id},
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
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    constexpr std::string_view kJobPrefix = "/jobs/";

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
    return getJob(store, path.substr(kJobPrefix.size()), query, stop);
}

struct ControlServer::Impl {
    struct Connection {
        std::thread thread;
        int fd = -1;
        std::atomic<bool> done{false};
    };

    explicit Impl(JobStore& s) : store(s) {}

    JobStore& store;
    AuthState* auth = nullptr;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    uint16_t port = 0;
    std::thread accept_thread;
    std::atomic<bool> stop{false};

    std::mutex mu;  // guards the members below
    bool stopping = false;
    std::list<std::unique_ptr<Connection>> connections;

    void serve(tcp::socket& socket) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        while (!stop.load()) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kBodyLimit);
            http::read(socket, buffer, parser, ec);
            if (ec) {
                break;
            }
            const auto& req = parser.get();
            auto method = req.method_string();
            auto target = req.target();
            std::string_view method_text(method.data(), method.size());
            std::string_view target_text(target.data(), target.size());
            std::optional<ControlReply> auth_answer;
            if (auth != nullptr) {
                auth_answer = HandleAuthControl(*auth, method_text, target_text, req.body());
            }
            auto answer = auth_answer
                              ? std::move(*auth_answer)
                              : HandleControl(store, method_text, target_text, req.body(), &stop);
            http::response<http::string_body> res;
            res.result(static_cast<unsigned>(answer.status));
            res.version(req.version());
            res.set(http::field::content_type, "application/json");
            res.keep_alive(req.keep_alive());
            res.body() = std::move(answer.body);
            res.prepare_payload();
            http::write(socket, res, ec);
            if (ec || !req.keep_alive()) {
                break;
            }
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }

    // Joins the threads of connections that have ended.
    void reapLocked() {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    void acceptLoop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            std::scoped_lock lock(mu);
            if (stopping) {
                return;
            }
            reapLocked();
            if (ec) {
                // Out of descriptors and the like: keep serving the connections there are.
                continue;
            }
            auto conn = std::make_unique<Connection>();
            conn->fd = socket.native_handle();
            auto* raw = conn.get();
            raw->thread = std::thread([this, raw, s = std::move(socket)]() mutable {
                serve(s);
                {
                    // The descriptor must not be shut down by Stop once it may be reused.
                    std::scoped_lock conn_lock(mu);
                    raw->fd = -1;
                }
                beast::error_code close_ec;
                s.close(close_ec);
                raw->done.store(true);
            });
            connections.push_back(std::move(conn));
        }
    }
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ControlServer>> ControlServer::Start(JobStore& store,
                                                            const std::string& host,
                                                            uint16_t port,
                                                            AuthState* auth) {
    auto impl = std::make_unique<Impl>(store);
    impl->auth = auth;
    beast::error_code ec;
    auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    tcp::endpoint endpoint(address, port);
    if (!ec) {
        impl->acceptor.open(endpoint.protocol(), ec);
    }
    if (!ec) {
        impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        impl->acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return Fail(fmt::format(kMsgBind, host, port, ec.message()));
    }
    impl->port = impl->acceptor.local_endpoint().port();
    auto* raw = impl.get();
    raw->accept_thread = std::thread([raw] { raw->acceptLoop(); });
    return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

ControlServer::~ControlServer() {
    Stop();
}

uint16_t ControlServer::Port() const {
    return impl_->port;
}

void ControlServer::Stop() {
    {
        std::scoped_lock lock(impl_->mu);
        if (impl_->stopping) {
            return;
        }
        impl_->stopping = true;
        impl_->stop.store(true);
        // Wakes the blocking accept and reads; the threads then end on their own.
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        for (const auto& conn : impl_->connections) {
            if (conn->fd >= 0) {
                ::shutdown(conn->fd, SHUT_RDWR);
            }
        }
    }
    impl_->store.Wake();
    impl_->accept_thread.join();
    // No new connections now; the list is only read here.
    for (auto& conn : impl_->connections) {
        conn->thread.join();
    }
    impl_->connections.clear();
}

}  // namespace kestrune::devgateway
