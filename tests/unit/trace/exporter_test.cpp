/*
 * Tests the span exporter at two levels: the JSON it encodes, read back through the parser, and
 * the queue that batches, sends, drops and counts spans. Most queue tests replace the send
 * function with one that records batch sizes in a shared Sent and can stall or fail on demand,
 * while the last two post over loopback to a test receiver. Spans enter through Take and end up
 * counted as exported or dropped, so the tests compare those two counters with what they put in.
 */
#include "trace/exporter.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/otlp_receiver.h"
#include "support/process.h"
#include "util/json.h"

namespace kestrune::trace {
namespace {

using namespace std::chrono_literals;

SpanData spanNamed(std::string name) {
    SpanData span;
    span.name = std::move(name);
    span.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
    span.span_id = "00f067aa0ba902b7";
    // Too large for a double to hold exactly (above 2^53), so a timestamp that passed through
    // floating point would lose its last digit and fail the comparison.
    span.start_unix_nanos = 1700000000000000001;
    span.end_unix_nanos = 1700000000000000002;
    return span;
}

bool eventually(const std::function<bool()>& done) {
    return testing::Eventually(done, 10s);
}

TEST(EncodeOTLPTest, WritesTheJsonMapping) {
    auto span = spanNamed("job x");
    span.parent_span_id = "1111111111111111";
    span.kind = Kind::kClient;
    span.attributes = {{"job.key", int64_t{42}}, {"job.type", std::string("t")}};
    span.status = StatusCode::kError;
    span.status_message = "failed";
    auto body = util::json::Parse(EncodeOTLP({span}, "svc"));
    ASSERT_TRUE(body);
    const auto& resource = (*body)["resourceSpans"][0];
    EXPECT_EQ(resource["resource"]["attributes"][0]["key"], "service.name");
    EXPECT_EQ(resource["resource"]["attributes"][0]["value"]["stringValue"], "svc");
    const auto& got = resource["scopeSpans"][0]["spans"][0];
    EXPECT_EQ(got["traceId"], span.trace_id);
    EXPECT_EQ(got["spanId"], span.span_id);
    EXPECT_EQ(got["parentSpanId"], "1111111111111111");
    EXPECT_EQ(got["name"], "job x");
    // OTLP numbers the client kind 3 and, below, the error status 2.
    EXPECT_EQ(got["kind"], 3);
    // The JSON mapping writes 64-bit integers as strings, which also applies to intValue below.
    EXPECT_EQ(got["startTimeUnixNano"], "1700000000000000001");
    EXPECT_EQ(got["endTimeUnixNano"], "1700000000000000002");
    EXPECT_EQ(got["attributes"][0]["key"], "job.key");
    EXPECT_EQ(got["attributes"][0]["value"]["intValue"], "42");
    EXPECT_EQ(got["attributes"][1]["value"]["stringValue"], "t");
    EXPECT_EQ(got["status"]["code"], 2);
    EXPECT_EQ(got["status"]["message"], "failed");
}

TEST(EncodeOTLPTest, EscapesTexts) {
    auto span = spanNamed("say \"hi\"\\\n");
    // The byte 0xFF is never valid in UTF-8. It has to come out as U+FFFD so that the body stays
    // valid JSON text.
    span.attributes = {{"bad", std::string("a\xff")}};
    span.status = StatusCode::kError;
    span.status_message = "请求不成功:x";
    auto body = util::json::Parse(EncodeOTLP({span, spanNamed("second")}, "svc"));
    ASSERT_TRUE(body) << body.error().Text();
    const auto& spans = (*body)["resourceSpans"][0]["scopeSpans"][0]["spans"];
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0]["name"], "say \"hi\"\\\n");
    EXPECT_EQ(spans[0]["attributes"][0]["value"]["stringValue"], "a\uFFFD");
    EXPECT_EQ(spans[0]["status"]["message"], "请求不成功:x");
    // A span whose status was never set leaves the code out instead of writing a zero.
    EXPECT_FALSE(spans[1]["status"].contains("code"));
}

// Records the batches it is given; can hold them until released.
struct Sent {
    std::mutex mutex;  // guards sizes, held
    std::condition_variable released;
    std::vector<std::size_t> sizes;
    bool held = false;
    // The batch is recorded before this takes effect, so sizes counts attempts, not successes.
    bool fail = false;

    // Locks the mutex itself, so it must not be called by a thread that already holds it.
    std::size_t Total() {
        std::scoped_lock lock(mutex);
        std::size_t n = 0;
        for (auto size : sizes) {
            n += size;
        }
        return n;
    }
};

ExporterOptions optionsFor(const std::shared_ptr<Sent>& sent) {
    ExporterOptions options;
    // The lambda holds its own shared_ptr, so Sent lives as long as any copy of these options.
    options.send = [sent](const std::string& body, std::chrono::milliseconds) -> Result<void> {
        auto parsed = util::json::Parse(body);
        const auto n = (*parsed)["resourceSpans"][0]["scopeSpans"][0]["spans"].size();
        std::unique_lock lock(sent->mutex);
        // Waiting gives up the mutex, so the test can still read sizes or clear held. The 10 s
        // limit keeps a test that never releases it from hanging for good.
        sent->released.wait_for(lock, 10s, [&] { return !sent->held; });
        sent->sizes.push_back(n);
        if (sent->fail) {
            return Fail(std::string("collector down"));
        }
        return {};
    };
    return options;
}

TEST(ExporterTest, SendsFullBatchesAtOnceAndTheRestAfterTheInterval) {
    auto sent = std::make_shared<Sent>();
    auto options = optionsFor(sent);
    options.max_batch = 4;
    options.interval = 200ms;
    auto exporter = Exporter::Start(options);
    for (int i = 0; i < 10; ++i) {
        exporter->Take(spanNamed("s"));
    }
    ASSERT_TRUE(eventually([&] { return sent->Total() == 10; }));
    {
        std::scoped_lock lock(sent->mutex);
        // Ten spans with batches of four can go out as 4, 4 and, after the interval, 2. Only the
        // first size and the upper limit are checked, as the split of the rest may depend on
        // timing.
        EXPECT_EQ(sent->sizes.front(), 4u);
        for (auto size : sent->sizes) {
            EXPECT_LE(size, 4u);
        }
    }
    EXPECT_EQ(exporter->Exported(), 10u);
    EXPECT_EQ(exporter->Dropped(), 0u);
    exporter->Stop();
}

TEST(ExporterTest, DropsWhenTheQueueIsFullWithoutWaiting) {
    auto sent = std::make_shared<Sent>();
    sent->held = true;  // a hanging collector
    auto options = optionsFor(sent);
    options.max_batch = 2;
    options.max_queue = 8;
    options.interval = 10ms;
    options.stop_bound = 100ms;
    auto exporter = Exporter::Start(options);
    // Counts every Take, starting with the two below, to be compared with Dropped at the end.
    std::size_t taken = 2;
    exporter->Take(spanNamed("s"));
    exporter->Take(spanNamed("s"));
    // The first batch is on its way (and held); the queue takes 8 more, the rest is dropped.
    ASSERT_TRUE(eventually([&] {
        // How many spans fit depends on when the sender picks up its batch, so probes are added
        // until the first drop instead of a fixed number.
        exporter->Take(spanNamed("probe"));
        ++taken;
        return exporter->Dropped() > 0;
    }));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        exporter->Take(spanNamed("s"));
        ++taken;
    }
    // The sink holds a batch for up to 10 s, so a Take that waited for it would break this 2 s
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_GE(exporter->Dropped(), 1000u);
    {
        std::scoped_lock lock(sent->mutex);
        // Both flags change under one lock, so the held batch already sees fail when it wakes and
        // cannot count as exported.
        sent->held = false;
        sent->fail = true;
    }
    sent->released.notify_all();
    exporter->Stop();
    // Everything is accounted for: none exported (the collector failed), all dropped.
    EXPECT_EQ(exporter->Exported(), 0u);
    // Spans refused by the full queue and spans in failed batches both count, so the sum must
    // match exactly.
    EXPECT_EQ(exporter->Dropped(), taken);
    EXPECT_GE(sent->Total(), 2u);
}

TEST(ExporterTest, StopFlushesWhatIsQueued) {
    auto sent = std::make_shared<Sent>();
    auto options = optionsFor(sent);
    // With an interval this long the timer cannot have sent the spans, so the flush has to come
    // from Stop.
    options.interval = 1h;
    auto exporter = Exporter::Start(options);
    for (int i = 0; i < 3; ++i) {
        exporter->Take(spanNamed("s"));
    }
    exporter->Stop();
    EXPECT_EQ(sent->Total(), 3u);
    EXPECT_EQ(exporter->Exported(), 3u);
    // After Stop a span is no longer queued, but it is still counted as dropped.
    exporter->Take(spanNamed("late"));
    EXPECT_EQ(exporter->Dropped(), 1u);
}

TEST(ExporterTest, PostsToAReceiverOverLoopback) {
    testing::OtlpReceiver receiver;
    // No send function is set, so the exporter's own HTTP path is used.
    ExporterOptions options;
    options.endpoint = receiver.Endpoint();
    options.headers = {{"X-Collector-Key", "k1"}};
    options.service_name = "svc";
    options.interval = 20ms;
    auto exporter = Exporter::Start(options);
    exporter->Take(spanNamed("one"));
    // Waits for the exporter's count, which shows that the request is finished before the receiver
    // is asked for its spans.
    ASSERT_TRUE(eventually([&] { return exporter->Exported() == 1; }));
    auto spans = receiver.Spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, "one");
    EXPECT_EQ(spans[0].service_name, "svc");
    bool keyed = false;
    for (const auto& [name, value] : receiver.FirstHeaders()) {
        keyed = keyed || (name == "X-Collector-Key" && value == "k1");
    }
    EXPECT_TRUE(keyed);

    // A refusing collector costs the spans, counted.
    receiver.AnswerWith(503);
    exporter->Take(spanNamed("two"));
    ASSERT_TRUE(eventually([&] { return exporter->Dropped() == 1; }));
    exporter->Stop();
}

TEST(ExporterTest, AHangingReceiverCostsOnlyTheTimeLimit) {
    testing::OtlpReceiver receiver;
    receiver.Hang();
    ExporterOptions options;
    options.endpoint = receiver.Endpoint();
    options.interval = 10ms;
    options.timeout = 200ms;
    options.stop_bound = 200ms;
    auto exporter = Exporter::Start(options);
    exporter->Take(spanNamed("one"));
    // The first span is given up once the 200 ms request timeout has passed, which shows that a
    // silent receiver does not block the exporter forever.
    ASSERT_TRUE(eventually([&] { return exporter->Dropped() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    exporter->Take(spanNamed("two"));
    exporter->Stop();
    // Covers a Stop with a span still pending. The limit is far above the 200 ms bounds, so a slow
    // machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(exporter->Exported(), 0u);
    EXPECT_EQ(exporter->Dropped(), 2u);
    // Released only after Stop, so the receiver hangs through the whole measured stretch.
    receiver.Release();
}

}  // namespace
}  // namespace kestrune::trace
