// The worker as the service runs it, against the development gateway: a fault in any step of a
// job ends that job, gives its slot back and leaves the in-flight gauge as it was.
#include "webhook/webhook_client.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flow/step.h"
#include "metrics/service.h"
#include "support/dev_gateway_process.h"
#include "support/process.h"
#include "support/webhook_target.h"

namespace kestrune::webhook {
namespace {

using nlohmann::json;
using testing::Answer;

constexpr const char* kJobType = "kestrune-faults";

// The step the hook throws at; none while it holds kNoFault.
constexpr int kNoFault = -1;
std::atomic<int> fault_at{kNoFault};

void throwAtFault(flow::Step step) {
    if (static_cast<int>(step) == fault_at.load()) {
        throw std::runtime_error("injected fault");
    }
}

// The gauge's value in the exposition text ("" when absent).
std::string inFlight() {
    const std::string text = metrics::Default().Expose();
    const std::string name = "\nkestrune_jobs_in_flight ";
    auto at = text.find(name);
    if (at == std::string::npos) {
        return "";
    }
    at += name.size();
    return text.substr(at, text.find('\n', at) - at);
}

TEST(WebhookClientTest, AFaultInAnyStepEndsTheJobAndFreesItsSlot) {
    testing::DevGatewayProcess gateway(KESTRUNE_DEVGATEWAY_BINARY);
    ASSERT_TRUE(gateway.Ready());
    testing::WebhookTarget target;
    target.SetReply("", Answer(200, "application/json", R"({"ok":true})"));

    config::Zeebe zeebe_cfg;
    zeebe_cfg.GatewayAddress = gateway.GrpcAddress();
    zeebe_cfg.UsePlaintextConnection = true;
    auto zeebe = zeebe::NewZeebe(zeebe_cfg);
    ASSERT_TRUE(zeebe) << zeebe.error().Text();

    auto worker = std::make_shared<WebhookClient>();
    worker->ZeebeClient = zeebe->value;
    // No Redis and nothing at the platform's address: a lookup that gets that far fails.
    worker->APIClient = api::NewClient(nullptr, api::Config{"", "127.0.0.1:1", 1});
    worker->Worker.JobType = kJobType;
    // One slot: a job that kept its slot would stop every job after it.
    worker->Worker.Concurrency = 1;
    worker->Worker.MaxJobsActive = 1;
    worker->CPUThreads = 2;
    worker->LookupThreads = 2;
    flow::SetStepHook(throwAtFault);
    auto clean = worker->Start();
    ASSERT_TRUE(clean) << clean.error().Text();

    const json variables = {{"#project", "p1"},
                            {"a", 1},
                            {"dev", {{"#$node", {{"id", "n1"}, {"_tableName", "node"}}}}}};
    auto enqueue = [&](const json& body) {
        const json config = {{"url", target.URL("/hook")}, {"body", body}};
        return gateway.EnqueueWebhookJob(kJobType, "order-flow", {{"config", config.dump()}},
                                         variables, 1);
    };
    struct Case {
        flow::Step step;
        json body;
    };
    const Case cases[] = {
        {flow::Step::kDecode, json::object()},
        {flow::Step::kTemplates, json::object()},
        {flow::Step::kScript, {{"s", "{#${a} + 1#}"}}},
        {flow::Step::kLookup, {{"n", "${dev.#$node.name}"}}},
        {flow::Step::kCallStart, json::object()},
        {flow::Step::kAnswer, json::object()},
        {flow::Step::kCompletion, json::object()},
    };
    for (const auto& c : cases) {
        const std::string name(flow::StepName(c.step));
        SCOPED_TRACE(name);
        fault_at = static_cast<int>(c.step);
        const int64_t faulty = enqueue(c.body);
        json failed = gateway.Job(faulty, 20000, true);
        ASSERT_EQ(failed["failures"].size(), 1U) << failed.dump();
        EXPECT_EQ(failed["failures"][0]["errorMessage"], "job abandoned: " + name);
        EXPECT_EQ(failed["retries"], 0);

        fault_at = kNoFault;
        const int64_t normal = enqueue({{"n", "${a}"}});
        json done = gateway.Job(normal, 20000);
        EXPECT_EQ(done["state"], "completed") << done.dump();
    }
    EXPECT_TRUE(testing::Eventually([] { return inFlight() == "0"; })) << inFlight();

    flow::SetStepHook(nullptr);
    (*clean)();
    zeebe->clean();
}

}  // namespace
}  // namespace kestrune::webhook
