/*
 * Sends one job through FlowAsync with a step that answers at once, and compares two JSON texts
 * made from the same variables: an object inserted into the config by a template, and the document
 * sent on completion. The job client only records what it is given. The test waits for the finish
 * callback and closes the pool before it reads any result.
 */
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "exec/work_pool.h"
#include "flow/flow.h"

namespace kestrune::flow {
namespace {

using util::json::Value;

// Failures and thrown errors both add their message to failed, so an empty list there means that
// neither call was made.
class RecordingJobClient : public zeebe::JobClient {
public:
    Result<void> CompleteJob(int64_t /*job_key*/, const std::string& variables) override {
        completed.push_back(variables);
        return {};
    }
    Result<void> FailJob(int64_t /*job_key*/,
                         int32_t /*retries*/,
                         const std::string& message,
                         std::chrono::milliseconds /*retry_back_off*/) override {
        failed.push_back(message);
        return {};
    }
    Result<void> ThrowError(int64_t /*job_key*/,
                            const std::string& /*error_code*/,
                            const std::string& message,
                            const std::string& /*variables*/) override {
        failed.push_back(message);
        return {};
    }
    std::vector<std::string> completed;
    std::vector<std::string> failed;
};

// The text a template takes from an object comes from the variables document, whose exponents
// have at least two digits; the completion keeps the codec's shortest exponent.
TEST(FlowDocumentTest, ObjectTextWritesTwoDigitExponents) {
    zeebe::Job job;
    job.set_key(7);
    job.set_bpmnprocessid("p");
    job.set_elementid("step");
    // The config is a JSON string inside JSON, hence the escaped quotes. Its template takes the
    // whole object o.
    job.set_customheaders(R"({"config":"{\"t\":\"o=${o}\"}"})");
    job.set_variables(R"({"#project":"p1","o":{"big":1e21,"small":1e-7,"mid":0.5}})");

    auto client = std::make_shared<RecordingJobClient>();
    // No database is needed, since o is found among the job's own variables.
    auto api = api::NewClient(nullptr, api::Config{"", "127.0.0.1:1", 1});
    auto cpu = exec::WorkPool::Start(1);
    ASSERT_TRUE(cpu);
    Value seen;
    std::promise<void> finished;
    FlowAsync(
        logger::Context{}, client, std::make_shared<const zeebe::Job>(job), api,
        JobRunners{*cpu, nullptr},
        [&](const std::string& /*project_id*/, const Value& config, StepFunc /*at*/,
            std::function<void(Reply)> done) {
            seen = config;
            // An empty reply adds nothing, so the completion holds just the job's variables.
            done(Object{});
        },
        [&finished] { finished.set_value(); });
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    (*cpu)->Close();
    ASSERT_TRUE(client->failed.empty()) << client->failed[0];
    // The number 1e-7 becomes 1e-07 here but stays 1e-7 in the completion below; both texts sort
    // the keys as big, mid, small.
    EXPECT_EQ(seen, Value({{"t", R"(o={"big":1e+21,"mid":0.5,"small":1e-07})"}}));
    ASSERT_EQ(client->completed.size(), 1U);
    EXPECT_EQ(client->completed[0],
              R"({"#project":"p1","o":{"big":1e+21,"mid":0.5,"small":1e-7}})");
}

}  // namespace
}  // namespace kestrune::flow
