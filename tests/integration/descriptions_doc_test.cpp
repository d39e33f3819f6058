// The examples of docs/descriptions.md run through the built binary's preview, so the designers'
// reference cannot drift from what a job does. Every fenced block whose info string is
// "json example" is one example: its description, variables and task id are posted to
// POST /kestrune/preview, the webhook target answers as the example says, and the rendered
// description, the request the target got and the job's outcome must be what the example shows.
#include <csignal>
#include <cstddef>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/service.h"
#include "support/dev_gateway_process.h"
#include "support/fake_platform.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/webhook_target.h"

namespace kestrune::testing {
namespace {

using json = nlohmann::json;

// Turns the fenced examples of a Markdown reference into requests to a running service and
// compares the answers with what each example promises. ReadExamples collects the blocks with
// their line numbers, and run fills in the target's address, scripts the replies, posts the
// example and checks only what its "expect" names. All examples share one service and one webhook
// target, so run sets the target's reply anew each time and counts calls from a figure taken just
// before the post. Failures carry the example's name and its place in the reference.
constexpr std::string_view kFenceOpen = "```json example";
constexpr std::string_view kFenceClose = "```";
// Stands for the webhook target's base URL in the examples.
constexpr std::string_view kTargetWord = "TARGET";
// The reference holds at least this many examples; fewer means the blocks were not found.
constexpr std::size_t kMinExamples = 40;

struct Example {
    int line = 0;      // of the opening fence
    std::string text;  // the block, TARGET not yet replaced
};

// Fences are matched as whole lines, so other code blocks are passed over. A file that cannot be
// opened gives an empty list, which the test's minimum count catches.
std::vector<Example> ReadExamples(const std::string& path) {
    std::ifstream in(path);
    std::vector<Example> out;
    std::string line;
    int number = 0;
    // Points at the last element of out while inside a block. It stays valid because out grows
    // only while no block is open.
    Example* open = nullptr;
    while (std::getline(in, line)) {
        ++number;
        if (open == nullptr) {
            if (line == kFenceOpen) {
                out.push_back(Example{number, ""});
                open = &out.back();
            }
            continue;
        }
        if (line == kFenceClose) {
            open = nullptr;
            continue;
        }
        // getline drops the line break; putting it back keeps the block's lines apart.
        open->text += line + "\n";
    }
    return out;
}

std::string ReplaceAll(std::string text, std::string_view from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // word is not replaced again. from must not be empty.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// An example's "answer" (absent: 200 with {}): "body" is the answer's JSON, "text" a body sent
// as it is written.
TargetReply ReplyOf(const json& answer) {
    TargetReply reply = Answer(200, "application/json", "{}");
    if (answer.is_null()) {
        // run passes null for an example without an "answer".
        return reply;
    }
    reply.status = answer.value("status", 200);
    reply.content_type = answer.value("contentType", std::string("application/json"));
    // "text" wins when both are given. With neither, the body stays {}: an answer of {"status":
    // 503} sends 503 with {}.
    if (answer.contains("text")) {
        reply.body = answer["text"].get<std::string>();
    } else if (answer.contains("body")) {
        // Written anew from the parsed value, so the example's own spacing is lost; "text" is the
        // way to send exact bytes.
        reply.body = answer["body"].dump();
    }
    return reply;
}

class DescriptionsDocTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        ASSERT_TRUE(gateway_.Ready());
        SeedPlatformToken(redis_);
        http_port_ = FreeLoopbackPort();
        auto config = WorkerConfig("kestrune-descriptions", gateway_.GrpcAddress(), redis_.Addr(),
                                   platform_.Host());
        config.http_port = http_port_;
        // The examples run through the preview route, so it is switched on here.
        config.extra = "Preview: {Enable: true}\n";
        service_ = StartService(dir_, config);
        ASSERT_TRUE(Serving(*service_, http_port_));
        client_ = std::make_unique<HttpTestClient>(static_cast<uint16_t>(http_port_),
                                                   std::chrono::seconds(30));
    }

    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there may be no process. Otherwise a
        // SIGTERM must end the service with exit code 0.
        if (service_) {
            service_->Signal(SIGTERM);
            EXPECT_EQ(service_->Wait(), 0);
        }
    }

    // Runs one example; the failures it adds name the example.
    void run(const Example& example) {
        const std::string base = target_.URL("");
        // Replaced in the whole block before parsing, so expected values may contain the target's
        // address as well as the description.
        const std::string text = ReplaceAll(example.text, kTargetWord, base);
        // Parsing without exceptions gives a discarded value on bad JSON, so the next check can
        // report the place in the reference.
        const json ex = json::parse(text, nullptr, false);
        const std::string where = "docs/descriptions.md:" + std::to_string(example.line);
        ASSERT_FALSE(ex.is_discarded()) << where << ": the example is not JSON";
        ASSERT_TRUE(ex.contains("name") && ex["name"].is_string()) << where << ": no name";
        const std::string name = ex["name"];
        SCOPED_TRACE("example \"" + name + "\" at " + where);
        ASSERT_TRUE(names_.insert(name).second) << "example \"" << name << "\" twice";
        ASSERT_TRUE(ex.contains("config")) << "example \"" << name << "\" has no config";
        ASSERT_TRUE(ex.contains("expect")) << "example \"" << name << "\" has no expect";

        // Set even when the example has no answer; otherwise the reply of the example before it
        // would still apply.
        target_.SetReply("", ReplyOf(ex.value("answer", json())));
        if (ex.contains("platform")) {
            platform_.SetReply("", FakeReply{200, "application/json", ex["platform"].dump()});
        }
        json body = {{"config", ex["config"]}, {"variables", ex.value("variables", json())}};
        if (ex.contains("elementId")) {
            body["elementId"] = ex["elementId"];
        }
        // The target counts calls over all examples, so only the difference from this figure
        // belongs to this one.
        const std::size_t before = target_.RequestCount();
        HttpReply reply = client_->Do("POST", "/kestrune/preview",
                                      {{"Content-Type", "application/json"}}, body.dump());
        ASSERT_EQ(reply.status, 200) << "example \"" << name << "\": " << reply.body;
        const json shown = json::parse(reply.body, nullptr, false);
        ASSERT_FALSE(shown.is_discarded()) << "example \"" << name << "\": " << reply.body;
        const json& expect = ex["expect"];

        if (expect.contains("outcome")) {
            // A missing outcome reads as null and shows up as a mismatch instead of an exception.
            EXPECT_EQ(shown.value("outcome", json()), expect["outcome"])
                << "example \"" << name << "\": outcome";
        }
        if (expect.contains("rendered")) {
            // Only the listed members are compared; the preview may render more than the example
            // shows.
            for (const auto& [member, want] : expect["rendered"].items()) {
                EXPECT_EQ(shown.value("rendered", json::object()).value(member, json()), want)
                    << "example \"" << name << "\": rendered " << member;
            }
        }
        // Three cases: without "sent" the calls are not checked, null means the target must not be
        // called, and an object means exactly one call with the members it lists.
        if (!expect.contains("sent")) {
            return;
        }
        const std::size_t calls = target_.RequestCount() - before;
        const json& sent = expect["sent"];
        if (sent.is_null()) {
            EXPECT_EQ(calls, 0U) << "example \"" << name << "\": the target was called";
            return;
        }
        ASSERT_EQ(calls, 1U) << "example \"" << name << "\": calls of the target";
        // The last request is this example's own only because exactly one call was just asserted.
        const TargetRequest got = target_.Requests().back();
        if (sent.contains("method")) {
            EXPECT_EQ(got.method, sent["method"]) << "example \"" << name << "\": method";
        }
        if (sent.contains("target")) {
            EXPECT_EQ(got.target, sent["target"]) << "example \"" << name << "\": target";
        }
        if (sent.contains("body")) {
            // Compared as text, so the example gives the expected body as a JSON string, spacing
            // included.
            EXPECT_EQ(got.body, sent["body"]) << "example \"" << name << "\": body";
        }
        if (sent.contains("headers")) {
            for (const auto& [header, want] : sent["headers"].items()) {
                const std::string* value = got.Header(header);
                // A null in the example means the header must be absent, whereas a header it does
                // not list is not checked.
                if (want.is_null()) {
                    EXPECT_EQ(value, nullptr)
                        << "example \"" << name << "\": header " << header << " was sent";
                } else if (value == nullptr) {
                    ADD_FAILURE() << "example \"" << name << "\": header " << header
                                  << " was not sent";
                } else {
                    EXPECT_EQ(*value, want.get<std::string>())
                        << "example \"" << name << "\": header " << header;
                }
            }
        }
    }

    RedisServer redis_;
    DevGatewayProcess gateway_{KESTRUNE_DEVGATEWAY_BINARY};
    FakePlatform platform_;
    WebhookTarget target_;
    TempDir dir_;
    int http_port_ = 0;
    std::unique_ptr<Process> service_;
    std::unique_ptr<HttpTestClient> client_;
    // Kept across all run calls, so a name used twice anywhere in the reference is found.
    std::set<std::string> names_;
};

TEST_F(DescriptionsDocTest, EveryExampleOfTheReferenceHoldsThroughThePreview) {
    const std::vector<Example> examples =
        ReadExamples(std::string(KESTRUNE_SOURCE_DIR) + "/docs/descriptions.md");
    ASSERT_GE(examples.size(), kMinExamples);
    for (const auto& example : examples) {
        // A fatal assertion inside run leaves only that call, so one broken example is reported
        // and the rest still run.
        run(example);
    }
}

}  // namespace
}  // namespace kestrune::testing
