// Traces through the built binary, the development gateway and an OTLP/HTTP receiver: each job's
// span with its children and their links, the trace context the webhook target receives, a trace
// continued from the job's variables, sampling, a collector that fails, and no trace at all
// without the Tracing record.
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/service.h"
#include "support/dev_gateway_process.h"
#include "support/http_test_client.h"
#include "support/otlp_receiver.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/webhook_target.h"

namespace kestrune::testing {
namespace {

using json = nlohmann::json;

// Runs traced jobs and HTTP calls through the worker and matches three records of the same work:
// the spans at the OTLP receiver, the headers at the webhook target and the worker's JSON log
// lines. tracingTo builds the Tracing record, start turns it into a running worker, and the lookup
// helpers pick out spans, log lines and metric samples by job key or name. Spans are exported
// apart from the job's completion, so tests either poll the receiver or let oneJob stop the worker
// before they look. The fixture's target and receiver keep what they got for the length of a test,
// so counts add up across calls.
constexpr const char* kJobType = "kestrune-traced";
constexpr const char* kProcess = "traced-flow";
// Passed to the gateway as the longest wait for a job to reach its final state.
constexpr int kWaitMs = 20000;

// The spans below parent.
std::vector<ReceivedSpan> childrenOf(const std::vector<ReceivedSpan>& spans,
                                     const ReceivedSpan& parent) {
    std::vector<ReceivedSpan> out;
    for (const auto& span : spans) {
        // Both ids must match, because a span id identifies a span only within its trace.
        if (span.parent_span_id == parent.span_id && span.trace_id == parent.trace_id) {
            out.push_back(span);
        }
    }
    return out;
}

// Returns the first match as a pointer into the given vector, or null. The pointer is valid only
// while that vector exists and is not reassigned.
const ReceivedSpan* find(const std::vector<ReceivedSpan>& spans, const std::string& name) {
    for (const auto& span : spans) {
        if (span.name == name) {
            return &span;
        }
    }
    return nullptr;
}

// The job's span, by its key.
const ReceivedSpan* jobSpan(const std::vector<ReceivedSpan>& spans, int64_t key) {
    for (const auto& span : spans) {
        // The name alone would match the other jobs of this type, so the key decides. Attributes
        // are compared as text, hence to_string.
        if (span.name == std::string("job ") + kJobType &&
            span.Attribute("job.key") == std::to_string(key)) {
            return &span;
        }
    }
    return nullptr;
}

// The JSON log lines of a job.
std::vector<json> jobLines(const std::string& out, int64_t key) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        // Parsing without exceptions turns a line that is not JSON into a discarded value, which
        // the is_object test below then skips.
        auto line = json::parse(text, nullptr, false);
        if (line.is_object() && line.contains("job_key") && line["job_key"] == key) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// The value of an unlabelled sample in the exposition text; -1 when absent.
double sample(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The space after the name is part of the match, so a longer metric name with the same
        // beginning, or a labelled sample with a brace there, is not taken. rfind with position 0
        // looks at the start of the line only.
        if (line.rfind(name + " ", 0) == 0) {
            return std::stod(line.substr(name.size() + 1));
        }
    }
    return -1;
}

// Holds the peers of the worker but not the worker itself, because each test starts its own with a
// different Tracing record.
class TracingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(redis_.Ready());
        ASSERT_TRUE(gateway_.Ready());
        // The three paths lead to the three ways a job can end here: completed, failed and BPMN
        // error.
        target_.SetReply("/ok", Answer(200, "application/json", R"({"a":{"b":1}})"));
        target_.SetReply("/bad", Answer(500, "application/json", R"({"why":"down"})"));
        target_.SetReply("/missing", Answer(404, "application/json", R"({"why":"gone"})"));
    }

    // A worker logging JSON at debug level; tracing is the Tracing record (empty: none).
    std::unique_ptr<Process> start(const std::string& tracing,
                                   int mgmt_port = 0,
                                   int* http_port = nullptr) {
        auto config = WorkerConfig(kJobType, gateway_.GrpcAddress(), redis_.Addr());
        config.log = "{Level: 5, Output: stdout, Format: json}";
        // The worker prints its configuration, which lets tests check that the collector's key is
        // masked and that a missing Tracing record stays missing.
        config.extra = "PrintConfig: true\n";
        if (!tracing.empty()) {
            config.extra += "Tracing: " + tracing + "\n";
        }
        if (mgmt_port > 0) {
            config.extra +=
                "Management: {Enable: true, Host: 127.0.0.1, Port: " + std::to_string(mgmt_port) +
                "}\n";
        }
        // The port is picked inside WorkerConfig, so a caller that wants to send HTTP requests
        // gets it through this pointer.
        if (http_port != nullptr) {
            *http_port = config.http_port;
        }
        auto service = StartService(dir_, config);
        EXPECT_TRUE(Serving(*service, config.http_port));
        return service;
    }

    // Propagate is left at its default (on) unless extra says otherwise.
    std::string tracingTo(const std::string& endpoint,
                          const std::string& ratio = "1",
                          const std::string& extra = "") const {
        // extra goes inside the braces and so has to begin with a comma, as in ", Propagate:
        // false". The ratio is a string because it is pasted into the YAML as it stands.
        return "{Enable: true, Endpoint: \"" + endpoint + "\", SampleRatio: " + ratio +
               ", Headers: {X-Collector-Key: s3cret-key}" + extra + "}";
    }

    // One job to /ok through a worker with tracing, stopped once the job completed: the call
    // the target saw and the worker's output.
    struct OneJob {
        int64_t key = 0;
        std::vector<TargetRequest> requests;
        std::string out;
    };
    // Stops the worker before copying the requests and the output, so callers get a finished log.
    // It also lets them read the receiver's export count directly, as spans still queued have had
    // the shutdown to go out.
    OneJob oneJob(const std::string& tracing) {
        OneJob done;
        auto service = start(tracing);
        done.key = enqueue({{"url", target_.URL("/ok")}});
        EXPECT_EQ(gateway_.Job(done.key, kWaitMs)["state"], "completed");
        service->Signal(SIGTERM);
        // Accepts any exit status; the check is that the process ended within the wait.
        EXPECT_TRUE(service->Wait().has_value());
        done.requests = target_.Requests();
        done.out = service->Stdout();
        return done;
    }

    // The description is sent as text in the config header. Callers that pass their own variables
    // replace the default, so they have to repeat #project.
    int64_t enqueue(const json& config, json variables = {{"#project", "p1"}}) {
        return gateway_.EnqueueWebhookJob(kJobType, kProcess, {{"config", config.dump()}},
                                          variables, 1);
    }

    RedisServer redis_;
    DevGatewayProcess gateway_{KESTRUNE_DEVGATEWAY_BINARY};
    WebhookTarget target_;
    OtlpReceiver receiver_;
    TempDir dir_;
};

TEST_F(TracingTest, JobsExportTheirSpansLinkedAndTheTargetJoinsTheTrace) {
    auto service = start(tracingTo(receiver_.Endpoint()));
    // paramList asks for a.b, which the reply {"a":{"b":1}} from /ok contains.
    const int64_t completed =
        enqueue({{"url", target_.URL("/ok")}, {"paramList", {{{"name", "a.b"}}}}});
    // With mustSuccess the 500 reply fails the job, and it ends as an incident.
    const int64_t failed = enqueue({{"url", target_.URL("/bad")}, {"mustSuccess", true}});
    // The mapping turns the 404 into the BPMN error NOT_FOUND, so the worker sends ThrowError
    // instead of FailJob.
    const int64_t errored =
        enqueue({{"url", target_.URL("/missing")},
                 {"errorMapping", {{{"status", "404"}, {"errorCode", "NOT_FOUND"}}}}});
    ASSERT_EQ(gateway_.Job(completed, kWaitMs)["state"], "completed");
    ASSERT_EQ(gateway_.Job(failed, kWaitMs)["state"], "incident");
    ASSERT_EQ(gateway_.Job(errored, kWaitMs)["state"], "error");

    std::vector<ReceivedSpan> spans;
    // A job's state can change before its spans reach the receiver. Waiting for the three job
    // spans and the three command spans means that the lookups below work on a full set.
    ASSERT_TRUE(Eventually([&] {
        spans = receiver_.Spans();
        return jobSpan(spans, completed) && jobSpan(spans, failed) && jobSpan(spans, errored) &&
               Named(spans, "CompleteJob").size() == 1 && Named(spans, "FailJob").size() == 1 &&
               Named(spans, "ThrowError").size() == 1;
    })) << spans.size();

    struct Case {
        int64_t key;
        std::string outcome;
        std::string command;
        int status;
        std::string path;
    };
    // The status column follows the OTLP span status: 1 is ok and 2 is error. A job ended by a
    // mapped BPMN error counts as an error too.
    const Case cases[] = {{completed, "complete", "CompleteJob", 1, "/ok"},
                          {failed, "fail", "FailJob", 2, "/bad"},
                          {errored, "error", "ThrowError", 2, "/missing"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        // Copied out of the vector after the wait above has shown that jobSpan finds it.
        const ReceivedSpan job = *jobSpan(spans, c.key);
        const json view = gateway_.Job(c.key);
        EXPECT_EQ(job.service_name, "kestrune");
        // An empty parent marks a root span: these jobs carry no traceparent in their variables,
        // so each starts a trace of its own.
        EXPECT_EQ(job.parent_span_id, "");
        EXPECT_EQ(job.Attribute("job.type"), kJobType);
        EXPECT_EQ(job.Attribute("job.retries"), "1");
        EXPECT_EQ(job.Attribute("process.instance.key"),
                  std::to_string(view["processInstanceKey"].get<int64_t>()));
        EXPECT_EQ(job.Attribute("bpmn.process.id"), kProcess);
        EXPECT_EQ(job.Attribute("bpmn.element.id"), "step1");
        EXPECT_EQ(job.Attribute("outcome"), c.outcome);
        EXPECT_EQ(job.status_code, c.status);
        // The times are held as text and are converted so that they compare as numbers.
        EXPECT_LE(std::stoll(job.start), std::stoll(job.end));

        const auto children = childrenOf(spans, job);
        ASSERT_NE(find(children, "templates"), nullptr);
        const ReceivedSpan* call = find(children, "webhook POST");
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->Attribute("http.request.method"), "POST");
        EXPECT_EQ(call->Attribute("url.full"), target_.URL(c.path));
        EXPECT_EQ(call->Attribute("server.address"), "127.0.0.1");
        EXPECT_EQ(call->Attribute("server.port"), std::to_string(target_.Port()));
        const ReceivedSpan* command = find(children, c.command);
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->Attribute("rpc.grpc.status"), "OK");

        // The target got the call's trace context.
        bool joined = false;
        for (const auto& request : target_.Requests()) {
            if (request.path == c.path) {
                ASSERT_NE(request.Header("traceparent"), nullptr);
                // The four parts are version, trace id, parent id and flags. The parent is the
                // span of the HTTP call, not that of the job, and 01 marks the trace as sampled.
                EXPECT_EQ(*request.Header("traceparent"),
                          "00-" + job.trace_id + "-" + call->span_id + "-01");
                joined = true;
            }
        }
        // Without this the loop would pass silently if no request had the expected path.
        EXPECT_TRUE(joined);

        // Every line of the job names its trace and span.
        const auto lines = jobLines(service->Stdout(), c.key);
        // An empty list would make the loop below pass without checking a line.
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines) {
            EXPECT_EQ(line.value("trace_id", ""), job.trace_id) << line.dump();
            EXPECT_EQ(line.value("span_id", ""), job.span_id) << line.dump();
        }
    }
    const ReceivedSpan* failed_job = jobSpan(spans, failed);
    EXPECT_NE(failed_job->status_message.find("请求不成功"), std::string::npos)
        << failed_job->status_message;
    // The pointer from find refers to the temporary vector of children, which lives until the end
    // of this full expression. It must not be stored.
    EXPECT_EQ(find(childrenOf(spans, *jobSpan(spans, completed)), "webhook POST")
                  ->Attribute("http.response.status_code"),
              "200");

    // The collector's key goes to the collector, never to the printed configuration or the logs.
    bool keyed = false;
    // Header names are compared exactly, so the key has to arrive with the spelling used in the
    // configuration.
    for (const auto& [name, value] : receiver_.FirstHeaders()) {
        keyed = keyed || (name == "X-Collector-Key" && value == "s3cret-key");
    }
    EXPECT_TRUE(keyed);
    EXPECT_EQ(service->Stdout().find("s3cret-key"), std::string::npos);
    // Shows that the configuration was printed with the header in it; without that, the missing
    // key checked above could simply mean that nothing was printed.
    EXPECT_NE(service->Stdout().find("\"X-Collector-Key\": \"***\""), std::string::npos);
    service->Signal(SIGTERM);
    EXPECT_TRUE(service->Wait().has_value());
}

TEST_F(TracingTest, AJobContinuesTheTraceInItsVariables) {
    auto service = start(tracingTo(receiver_.Endpoint()));
    const std::string upstream_trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    const std::string upstream_span = "00f067aa0ba902b7";
    // The trace context travels as ordinary job variables beside #project.
    const int64_t key =
        enqueue({{"url", target_.URL("/ok")}},
                {{"#project", "p1"},
                 {"traceparent", "00-" + upstream_trace + "-" + upstream_span + "-01"},
                 {"tracestate", "vendor=abc"}});
    ASSERT_EQ(gateway_.Job(key, kWaitMs)["state"], "completed");
    std::vector<ReceivedSpan> spans;
    ASSERT_TRUE(Eventually([&] {
        spans = receiver_.Spans();
        return jobSpan(spans, key) != nullptr;
    }));
    const ReceivedSpan* job = jobSpan(spans, key);
    EXPECT_EQ(job->trace_id, upstream_trace);
    // The upstream span is not among the received spans, yet the job's span must name it as its
    // parent.
    EXPECT_EQ(job->parent_span_id, upstream_span);
    const auto requests = target_.Requests();
    ASSERT_EQ(requests.size(), 1U);
    ASSERT_NE(requests[0].Header("traceparent"), nullptr);
    // Skips the three characters of "00-" and takes the 32 hex digits of the trace id. The span id
    // after them belongs to the worker's own call and differs on each run.
    EXPECT_EQ(requests[0].Header("traceparent")->substr(3, 32), upstream_trace);
    ASSERT_NE(requests[0].Header("tracestate"), nullptr);
    // The vendor's state is handed on unchanged.
    EXPECT_EQ(*requests[0].Header("tracestate"), "vendor=abc");
    service->Signal(SIGTERM);
    EXPECT_TRUE(service->Wait().has_value());
}

TEST_F(TracingTest, ADescriptionsOwnTraceparentWins) {
    auto service = start(tracingTo(receiver_.Endpoint()));
    const std::string own = "00-11111111111111111111111111111111-2222222222222222-01";
    const int64_t key = enqueue({{"url", target_.URL("/ok")}, {"headers", {{"traceparent", own}}}});
    ASSERT_EQ(gateway_.Job(key, kWaitMs)["state"], "completed");
    const auto requests = target_.Requests();
    ASSERT_EQ(requests.size(), 1U);
    // The worker's own header must not be added beside the one from the description, as two would
    // leave the target with conflicting parents.
    EXPECT_EQ(requests[0].HeaderCount("traceparent"), 1U);
    EXPECT_EQ(*requests[0].Header("traceparent"), own);
    service->Signal(SIGTERM);
    EXPECT_TRUE(service->Wait().has_value());
}

TEST_F(TracingTest, WithoutPropagateTheCallCarriesNoTraceparentButIsTraced) {
    const auto job = oneJob(tracingTo(receiver_.Endpoint(), "1", ", Propagate: false"));
    ASSERT_EQ(job.requests.size(), 1U);
    EXPECT_EQ(job.requests[0].Header("traceparent"), nullptr);
    // Read without polling, because oneJob has already waited for the worker to exit.
    EXPECT_GT(receiver_.Exports(), 0U);
}

// The test endpoint and the preview each get a span of their own, below the caller's.
TEST_F(TracingTest, TheTestEndpointAndThePreviewContinueTheCallersTrace) {
    int http_port = 0;
    // The Preview text starts with a newline after the closing brace of the Tracing record, so it
    // becomes a top-level record of its own.
    auto service =
        start(tracingTo(receiver_.Endpoint()) + "\nPreview: {Enable: true}", 0, &http_port);
    const std::string caller_trace = "0af7651916cd43dd8448eb211c80319c";
    const std::string caller_span = "b7ad6b7169203331";
    const std::string description = R"({"url":")" + target_.URL("/ok") + R"(","method":"GET"})";
    // Both routes get the same description. The test route takes it as the whole body, while the
    // preview expects it under config, next to the variables.
    const struct {
        const char* route;
        const char* span;
        std::string body;
    } cases[] = {
        {"/kestrune/test", "test", description},
        {"/kestrune/preview", "preview",
         R"({"config":)" + description + R"(,"variables":{"#project":"p1"}})"},
    };
    // The target keeps the requests of both passes, so the expected count is 1 after the first and
    // 2 after the second.
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        ++calls;
        HttpTestClient client(static_cast<uint16_t>(http_port));
        auto reply = client.Do("POST", c.route,
                               {{"Content-Type", "application/json"},
                                {"traceparent", "00-" + caller_trace + "-" + caller_span + "-01"}},
                               c.body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        // The route's own span, and the call below it.
        ReceivedSpan own;
        ReceivedSpan call;
        // The route's span and the call's span may arrive in different exports, so the wait ends
        // only when both are there and linked. The two are copied because the vector they come
        // from is local to the lambda.
        ASSERT_TRUE(Eventually([&] {
            const auto spans = receiver_.Spans();
            const auto named = Named(spans, c.span);
            if (named.empty()) {
                return false;
            }
            own = named.front();
            for (const auto& span : Named(spans, "webhook GET")) {
                if (span.parent_span_id == own.span_id) {
                    call = span;
                    return true;
                }
            }
            return false;
        })) <<
            [&] {
                // Built only when the wait fails: it lists each span as name(id<parent), which
                // shows which link was missing.
                std::string names;
                for (const auto& span : receiver_.Spans()) {
                    names += span.name + "(" + span.span_id + "<" + span.parent_span_id + ") ";
                }
                return names;
            }();
        EXPECT_EQ(own.trace_id, caller_trace);
        // The route's span hangs directly below the caller's, with the caller's trace id kept.
        EXPECT_EQ(own.parent_span_id, caller_span);
        EXPECT_EQ(call.trace_id, caller_trace);
        EXPECT_EQ(call.Attribute("http.response.status_code"), "200");
        const auto requests = target_.Requests();
        ASSERT_EQ(requests.size(), calls);
        ASSERT_NE(requests.back().Header("traceparent"), nullptr);
        // The id differs from the one that the caller sent: the target is to hang its spans below
        // the outgoing call.
        EXPECT_EQ(*requests.back().Header("traceparent"),
                  "00-" + caller_trace + "-" + call.span_id + "-01");
    }
    service->Signal(SIGTERM);
    EXPECT_TRUE(service->Wait().has_value());
}

TEST_F(TracingTest, RatioZeroExportsNothingAndSendsNoTraceparent) {
    const auto job = oneJob(tracingTo(receiver_.Endpoint(), "0"));
    ASSERT_EQ(job.requests.size(), 1U);
    EXPECT_EQ(job.requests[0].Header("traceparent"), nullptr);
    // The worker has exited by now, so a late export can no longer raise this count.
    EXPECT_EQ(receiver_.Exports(), 0U);
    // An unsampled job must not name a trace in its log, since nobody could look that trace up at
    // the collector.
    for (const auto& line : jobLines(job.out, job.key)) {
        EXPECT_FALSE(line.contains("trace_id")) << line.dump();
    }
}

TEST_F(TracingTest, WithoutTheRecordNothingIsTraced) {
    const auto job = oneJob("");
    ASSERT_EQ(job.requests.size(), 1U);
    EXPECT_EQ(job.requests[0].Header("traceparent"), nullptr);
    EXPECT_EQ(job.requests[0].Header("tracestate"), nullptr);
    const auto lines = jobLines(job.out, job.key);
    // Makes sure that the two checks in the loop run at least once.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_FALSE(line.contains("trace_id")) << line.dump();
        EXPECT_FALSE(line.contains("span_id")) << line.dump();
    }
    // The configuration is printed in this test too, so a Tracing section made up from defaults
    // would show here.
    EXPECT_EQ(job.out.find("\"Tracing\""), std::string::npos);
    EXPECT_EQ(receiver_.Exports(), 0U);
}

TEST_F(TracingTest, AFailingCollectorCostsOnlyDroppedSpans) {
    enum class Mode { kHanging, kRefusing, kAbsent };
    // The three modes are a collector that accepts and does not answer, one that answers 503, and
    // an address where nothing listens.
    for (const auto mode : {Mode::kHanging, Mode::kRefusing, Mode::kAbsent}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // A receiver for each pass, used instead of the fixture's, so that one mode does not carry
        // over into the next.
        OtlpReceiver receiver;
        std::string endpoint = receiver.Endpoint();
        if (mode == Mode::kHanging) {
            receiver.Hang();
        } else if (mode == Mode::kRefusing) {
            receiver.AnswerWith(503);
        } else {
            endpoint = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/v1/traces";
        }
        const int mgmt_port = FreeLoopbackPort();
        // The management port is needed to scrape the span counters from /metrics.
        auto service = start(tracingTo(endpoint), mgmt_port);
        std::vector<int64_t> keys;
        for (int i = 0; i < 5; ++i) {
            keys.push_back(enqueue({{"url", target_.URL("/ok")}}));
        }
        for (auto key : keys) {
            // The jobs must complete as usual in each mode, whatever happens to their spans.
            EXPECT_EQ(gateway_.Job(key, kWaitMs)["state"], "completed");
        }
        std::string scraped;
        EXPECT_TRUE(Eventually([&] {
            HttpTestClient metrics(static_cast<uint16_t>(mgmt_port));
            scraped = metrics.Do("GET", "/metrics").body;
            // Five jobs give at least five spans, one for each job before its children are
            // counted. The wait is needed because an export has to fail before its spans count as
            // dropped.
            return sample(scraped, "kestrune_trace_spans_dropped_total") >= 5;
        })) << scraped;
        // sample gives -1 for a missing metric, so this also checks that the exported counter is
        // present and reads 0.
        EXPECT_EQ(sample(scraped, "kestrune_trace_spans_exported_total"), 0);
        service->Signal(SIGTERM);
        // The worker has to exit while the collector still hangs, so the receiver is released only
        // after this wait.
        EXPECT_TRUE(service->Wait().has_value());
        receiver.Release();
        EXPECT_NE(service->Stdout().find("trace export failed"), std::string::npos);
        // The log of a failed export must not reveal the header that was sent with it.
        EXPECT_EQ(service->Stdout().find("s3cret-key"), std::string::npos);
    }
}

}  // namespace
}  // namespace kestrune::testing
