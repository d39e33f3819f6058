/*
 * Runs the gateway binary as a child process and talks to its HTTP control API. Start launches it,
 * reads the real ports from its output and stores them, so GrpcAddress and the HTTP calls are only
 * meaningful once Ready is true. Each HTTP call opens a client of its own on the stored control
 * port, so nothing stays connected across a Stop and Start.
 */
#include "support/dev_gateway_process.h"

#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include "support/http_test_client.h"

namespace kestrune::testing {

DevGatewayProcess::DevGatewayProcess(std::string binary, int grpc_port, int http_port)
    : binary_(std::move(binary)), grpc_port_(grpc_port), http_port_(http_port) {
    Start();
}

DevGatewayProcess::DevGatewayProcess(std::string binary, std::vector<std::string> serve_args)
    : binary_(std::move(binary)), grpc_port_(0), http_port_(0), serve_args_(std::move(serve_args)) {
    Start();
}

DevGatewayProcess::~DevGatewayProcess() {
    Stop();
}

void DevGatewayProcess::Stop() {
    if (!process_) {
        return;
    }
    // The process gets 10 s to end by itself before it is killed. The ports are kept, so that a
    // later Start asks for the same ones.
    process_->Signal(SIGTERM);
    if (!process_->Wait(std::chrono::seconds(10))) {
        process_->Signal(SIGKILL);
        process_->Wait(std::chrono::seconds(5));
    }
    process_.reset();
    ready_ = false;
}

bool DevGatewayProcess::Start() {
    Stop();
    std::vector<std::string> args{"serve", "--grpc", "127.0.0.1:" + std::to_string(grpc_port_),
                                  "--http", "127.0.0.1:" + std::to_string(http_port_)};
    args.insert(args.end(), serve_args_.begin(), serve_args_.end());
    process_ = std::make_unique<Process>(binary_, Process::Options{args, {}, {}});
    // The line end in the pattern matters because output may arrive in pieces: without it, a port
    // 40123 read halfway could match as 401.
    static const std::regex kLine(R"(grpc 127\.0\.0\.1:(\d+) http 127\.0\.0\.1:(\d+)\n)");
    std::smatch m;
    ready_ = process_->WaitForStdout(
        [&](const std::string& out) { return std::regex_search(out, m, kLine); },
        std::chrono::seconds(20));
    if (ready_) {
        std::string out = process_->Stdout();
        // The search is repeated on a local copy because the match holds iterators into the string
        // it searched, and the one given to the lambda may be gone by now.
        std::regex_search(out, m, kLine);
        grpc_port_ = std::stoi(m[1].str());
        http_port_ = std::stoi(m[2].str());
    }
    return ready_;
}

std::vector<int64_t> DevGatewayProcess::Enqueue(const nlohmann::json& job) {
    HttpTestClient client(static_cast<uint16_t>(http_port_));
    auto reply = client.Do("POST", "/jobs", {{"Content-Type", "application/json"}}, job.dump());
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    // A body that is not JSON parses to a discarded value instead of throwing; contains is false
    // on it, so it ends in the empty result too.
    if (reply.status != 200 || !parsed.contains("keys")) {
        return {};
    }
    return parsed["keys"].get<std::vector<int64_t>>();
}

int64_t DevGatewayProcess::EnqueueWebhookJob(const std::string& type,
                                             const std::string& process_id,
                                             const nlohmann::json& custom_headers,
                                             const nlohmann::json& variables,
                                             int retries) {
    auto keys = Enqueue({{"type", type},
                         {"bpmnProcessId", process_id},
                         {"elementId", "step1"},
                         {"customHeaders", custom_headers},
                         {"variables", variables},
                         {"retries", retries}});
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void.
    EXPECT_EQ(keys.size(), 1U);
    return keys.empty() ? 0 : keys[0];
}

nlohmann::json DevGatewayProcess::get(const std::string& target, int wait_ms) {
    // The client's limit exceeds the wait asked of the gateway: a wait of 20000 ms gets 25 s.
    HttpTestClient client(static_cast<uint16_t>(http_port_),
                          std::chrono::milliseconds(wait_ms) + std::chrono::seconds(5));
    auto reply = client.Do("GET", target);
    if (reply.status != 200) {
        return nullptr;
    }
    return nlohmann::json::parse(reply.body, nullptr, false);
}

nlohmann::json DevGatewayProcess::Job(int64_t key, int wait_ms, bool until_failure) {
    std::string target = "/jobs/" + std::to_string(key);
    // Without a wait until_failure has no effect. Job(7, 20000, true) asks for
    // /jobs/7?wait=20000&until=failure.
    if (wait_ms > 0) {
        target += "?wait=" + std::to_string(wait_ms);
        if (until_failure) {
            target += "&until=failure";
        }
    }
    return get(target, wait_ms);
}

nlohmann::json DevGatewayProcess::Activations() {
    return get("/activations", 0);
}

nlohmann::json DevGatewayProcess::Stats() {
    return get("/stats", 0);
}

HttpReply DevGatewayProcess::Request(const std::string& method,
                                     const std::string& target,
                                     const std::string& body,
                                     const std::string& content_type) {
    HttpTestClient client(static_cast<uint16_t>(http_port_));
    return client.Do(method, target, {{"Content-Type", content_type}}, body);
}

}  // namespace kestrune::testing
