/*
 * Tests trace context texts, generated ids, the sampling decision and the life of spans. The
 * parsing, id and sampling tests are tables or loops over plain function calls. The tracer tests
 * put a Tracer over an in-memory sink, start a root span, hang children on it by hand or through
 * thread scopes, and read back what the sink received. A span reaches the sink when it ends, so a
 * child that ends first stands before its parent, and the assertions index the list by that order.
 */
#include "trace/trace.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::trace {
namespace {

// For a rejected text the ids and the flag are not compared, so those rows leave them empty.
struct TraceparentCase {
    std::string text;
    bool valid;
    std::string trace_id;
    std::string span_id;
    bool sampled;
};

TEST(TraceparentTest, ParsesOnlyValidTexts) {
    const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    const std::string span = "00f067aa0ba902b7";
    // The flags are bits and the lowest one means sampled: 03 is binary 11, so it counts as
    // sampled just like 01, while 00 does not. Apart from the empty text, each rejected row
    // departs from an accepted form in one place, such as an all-zero id, upper-case hex or a part
    // one digit short.
    const TraceparentCase cases[] = {
        {"00-" + trace + "-" + span + "-01", true, trace, span, true},
        {"00-" + trace + "-" + span + "-00", true, trace, span, false},
        {"00-" + trace + "-" + span + "-03", true, trace, span, true},
        // A later version may add parts after a dash; 00 may not.
        {"01-" + trace + "-" + span + "-01-extra", true, trace, span, true},
        {"00-" + trace + "-" + span + "-01-extra", false, "", "", false},
        {"01-" + trace + "-" + span + "-01x", false, "", "", false},
        {"ff-" + trace + "-" + span + "-01", false, "", "", false},
        {"00-00000000000000000000000000000000-" + span + "-01", false, "", "", false},
        {"00-" + trace + "-0000000000000000-01", false, "", "", false},
        {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + span + "-01", false, "", "", false},
        {"00-" + trace + "-00F067AA0BA902B7-01", false, "", "", false},
        {"00-" + trace.substr(1) + "-" + span + "-01", false, "", "", false},
        {"00-" + trace + "-" + span.substr(1) + "-01", false, "", "", false},
        {"00-" + trace + "-" + span + "-1", false, "", "", false},
        {"00_" + trace + "-" + span + "-01", false, "", "", false},
        {"0g-" + trace + "-" + span + "-01", false, "", "", false},
        {"", false, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = ParseTraceparent(c.text);
        // This has to stop the test on a mismatch, because the checks below dereference the
        // optional.
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(parsed->trace_id, c.trace_id);
            EXPECT_EQ(parsed->span_id, c.span_id);
            EXPECT_EQ(parsed->sampled, c.sampled);
        }
    }
}

TEST(TraceparentTest, FormatsWhatParses) {
    // The fourth member is the trace state, which has no place in the traceparent text; only the
    // ids and the flag show up there.
    SpanContext ctx{"4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", true, ""};
    EXPECT_EQ(FormatTraceparent(ctx), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    ctx.sampled = false;
    EXPECT_EQ(FormatTraceparent(ctx), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
    EXPECT_EQ(BoundedTraceState("a=1,b=2"), "a=1,b=2");
    // A state one byte over the bound is dropped whole instead of being cut.
    EXPECT_EQ(BoundedTraceState(std::string(kMaxTraceState + 1, 'a')), "");
}

TEST(IdsTest, AreLowerHexOfTheirLengthAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto trace = NewTraceId();
        auto span = NewSpanId();
        ASSERT_EQ(trace.size(), 32u);
        ASSERT_EQ(span.size(), 16u);
        ASSERT_EQ(trace.find_first_not_of("0123456789abcdef"), std::string::npos);
        ASSERT_EQ(span.find_first_not_of("0123456789abcdef"), std::string::npos);
        // The round trip adds what the length and digit checks miss: the parser refuses an
        // all-zero id, so neither id may be zero.
        EXPECT_TRUE(ParseTraceparent(FormatTraceparent({trace, span, true, ""})).has_value());
        seen.insert(trace);
    }
    // The set swallows duplicates, so 200 entries mean that no trace id came up twice.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SamplingTest, DecidesByTheLowEightBytes) {
    struct Case {
        std::string trace_id;
        double ratio;
        bool sampled;
    };
    // The last 16 hex digits act as a 64-bit number that must lie below ratio times 2^64. At 0.5
    // the limit is 8000000000000000, so 7fffffffffffffff is kept and the limit itself is not. The
    // third row shows that the high eight bytes have no say.
    const Case cases[] = {
        {"ffffffffffffffffffffffffffffffff", 1, true},
        {"00000000000000000000000000000001", 0, false},
        {"ffffffffffffffff0000000000000001", 0.5, true},
        {"00000000000000007fffffffffffffff", 0.5, true},
        {"00000000000000008000000000000000", 0.5, false},
        {"0000000000000000ffffffffffffffff", 0.999, false},
        {"00000000000000000ccccccccccccccc", 0.1, true},
        {"00000000000000001999999999999a00", 0.1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace_id + " " + std::to_string(c.ratio));
        EXPECT_EQ(Sampled(c.trace_id, c.ratio), c.sampled);
    }
    // About the ratio over many random traces.
    int kept = 0;
    // At ratio 0.25 about 1000 of 4000 are kept, with a standard deviation near 27, so the margin
    // of 300 makes a chance failure practically impossible.
    constexpr int kTraces = 4000;
    for (int i = 0; i < kTraces; ++i) {
        kept += Sampled(NewTraceId(), 0.25) ? 1 : 0;
    }
    EXPECT_GT(kept, kTraces / 4 - 300);
    EXPECT_LT(kept, kTraces / 4 + 300);
}

// Keeps the spans it is given.
class Collect : public SpanSink {
public:
    void Take(SpanData span) override {
        std::scoped_lock lock(mutex_);
        spans_.push_back(std::move(span));
    }
    // Returns a copy made under the lock, so the caller can read it without holding the mutex.
    std::vector<SpanData> Spans() {
        std::scoped_lock lock(mutex_);
        return spans_;
    }

private:
    std::mutex mutex_;  // guards spans_
    std::vector<SpanData> spans_;
};

TEST(TracerTest, ContinuesAParentAndLinksChildren) {
    auto sink = std::make_shared<Collect>();
    Tracer tracer({1, true}, sink);
    SpanContext parent{"4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", true, "k=v"};
    auto root = tracer.Start("job x", parent, Kind::kConsumer);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->TraceId(), parent.trace_id);
    EXPECT_EQ(root->TraceState(), "k=v");
    auto child = root->Child("templates");
    child->SetAttribute("n", int64_t{1});
    // Setting a key again replaces its value: one attribute is expected below, holding 2.
    child->SetAttribute("n", int64_t{2});
    child->SetError("broken");
    child->End();
    // Ending twice must not deliver twice; the sink is expected to hold two spans, not three.
    child->End();
    root->SetAttribute("outcome", std::string("complete"));
    root->End();

    auto spans = sink->Spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, "templates");
    EXPECT_EQ(spans[0].parent_span_id, root->SpanId());
    EXPECT_EQ(spans[0].trace_id, parent.trace_id);
    ASSERT_EQ(spans[0].attributes.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(spans[0].attributes[0].value), 2);
    EXPECT_EQ(spans[0].status, StatusCode::kError);
    EXPECT_EQ(spans[0].status_message, "broken");
    EXPECT_EQ(spans[1].parent_span_id, parent.span_id);
    EXPECT_EQ(spans[1].kind, Kind::kConsumer);
    EXPECT_LE(spans[1].start_unix_nanos, spans[1].end_unix_nanos);
}

TEST(TracerTest, RecordsNothingForUnsampledTraces) {
    auto sink = std::make_shared<Collect>();
    Tracer tracer({0, true}, sink);
    EXPECT_EQ(tracer.Start("job x", std::nullopt, Kind::kConsumer), nullptr);
    // The parent is marked sampled, yet a ratio of 0 still yields no span. Start reports that with
    // a null pointer, which callers have to expect.
    SpanContext parent{"4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", true, ""};
    EXPECT_EQ(tracer.Start("job x", parent, Kind::kConsumer), nullptr);
    EXPECT_TRUE(sink->Spans().empty());
}

TEST(TracerTest, ScopesNestChildrenOnTheirThread) {
    auto sink = std::make_shared<Collect>();
    Tracer tracer({1, false}, sink);
    auto root = tracer.Start("job x", std::nullopt, Kind::kConsumer);
    {
        // No span is current on this thread yet, so the scope has no parent to attach to and holds
        // null.
        ChildScope outside("script");
        EXPECT_EQ(outside.Get(), nullptr);
    }
    {
        // The scope makes root current, and each ChildScope then becomes the current span for the
        // next one. Destruction runs in reverse, so lookup ends before script. Root is not ended
        // here, which is why the sink holds only two spans.
        CurrentScope current(root.get());
        ChildScope script("script");
        ASSERT_NE(script.Get(), nullptr);
        ChildScope lookup("lookup");
        ASSERT_NE(lookup.Get(), nullptr);
    }
    auto spans = sink->Spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, "lookup");
    EXPECT_EQ(spans[1].name, "script");
    EXPECT_EQ(spans[0].parent_span_id, spans[1].span_id);
    EXPECT_EQ(spans[1].parent_span_id, root->SpanId());
}

TEST(TracerTest, ContextCarriesTheSpanAndItsLogFields) {
    auto sink = std::make_shared<Collect>();
    // The tracer is a temporary that is gone after this statement, so the span has to stay usable
    // without it.
    auto root = Tracer({1, false}, sink).Start("job x", std::nullopt, Kind::kConsumer);
    const logger::Context plain;
    EXPECT_EQ(SpanOf(plain), nullptr);
    EXPECT_EQ(SpanOf(WithSpan(plain, nullptr)), nullptr);
    auto traced = WithSpan(plain, root);
    EXPECT_EQ(SpanOf(traced), root.get());
    EXPECT_EQ(logger::FromTraceIDContext(traced), root->TraceId());
    EXPECT_EQ(logger::FromFieldsContext(traced).at("span_id"), root->SpanId());
}

}  // namespace
}  // namespace kestrune::trace
