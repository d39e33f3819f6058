/*
 * Tests the metrics registry from the inside out: escaping and number formatting, histogram
 * buckets, the complete exposition text, and updates from several threads. A registry creates
 * families, a family hands out one child per set of label values, and events are recorded on the
 * child. Each registry test builds its own Registry, so exact text and totals can be expected.
 */
#include "metrics/registry.h"

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrune::metrics {
namespace {

using ::testing::HasSubstr;

// Only backslash, double quote and newline are escaped; tabs and UTF-8 pass through. In the raw
// strings on the right, \n is a backslash and a letter, not a line break.
TEST(Exposition, EscapesLabelValues) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {R"(a\b)", R"(a\\b)"},
        {R"(say "hi")", R"(say \"hi\")"},
        {"two\nlines", R"(two\nlines)"},
        {"tab\tstays", "tab\tstays"},
        {"中文", "中文"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(EscapeLabelValue(c.in), c.want);
    }
}

TEST(Exposition, FormatsValues) {
    struct Case {
        double in;
        std::string want;
    };
    const Case cases[] = {
        {0, "0"},
        {1, "1"},
        {-3, "-3"},
        {0.25, "0.25"},
        {1e20, "1e+20"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        // Comparing text also covers NaN, which as a number is not even equal to itself.
        SCOPED_TRACE(c.want);
        EXPECT_EQ(FormatValue(c.in), c.want);
    }
}

TEST(Histogram, BoundsAreInclusiveAndCumulative) {
    Histogram h({1, 0.5, 2});  // unsorted on purpose
    for (double v : {0.1, 0.5, 0.5000001, 1.0, 2.0, 3.0, 1e9}) {
        h.Observe(v);
    }
    auto snap = h.Read();
    EXPECT_EQ(h.Bounds(), (std::vector<double>{0.5, 1, 2}));
    // Each entry counts all values up to its bound: 0.1 and 0.5 give 2, then 0.5000001 and 1.0
    // make 4, and 2.0 makes 5. The extra last entry is +Inf, where 3.0 and 1e9 bring the total to
    // 7.
    EXPECT_EQ(snap.cumulative, (std::vector<uint64_t>{2, 4, 5, 7}));
    EXPECT_DOUBLE_EQ(snap.sum, 0.1 + 0.5 + 0.5000001 + 1.0 + 2.0 + 3.0 + 1e9);
}

TEST(Registry, WritesFamiliesInOrderWithEscapedLabels) {
    Registry r;
    auto& requests =
        r.AddCounter("demo_requests_total", "Requests\\seen\nso far.", {"path", "code"});
    // Label values are matched to the label names by position, here path and then code.
    requests.WithLabels({"/a\"b", "200"}).Inc(3);
    requests.WithLabels({"/x", "500"}).Inc();
    r.AddGauge("demo_up", "Up.").WithLabels({}).Set(1);
    // 0.5 lies above the 0.1 bound and below 1, so the buckets read 0, 1, 1.
    r.AddHistogram("demo_seconds", "Time.", {"origin"}, {0.1, 1}).WithLabels({"job"}).Observe(0.5);
    r.AddCollector(
        [](std::string& out) { out += "# HELP extra x\n# TYPE extra gauge\nextra 2\n"; });

    // Families appear in the order they were added, not by name: demo_up comes before
    // demo_seconds. HELP text has its backslash and newline escaped, le follows the family's own
    // labels, and the collector's text is taken over as it is.
    EXPECT_EQ(r.Expose(),
              "# HELP demo_requests_total Requests\\\\seen\\nso far.\n"
              "# TYPE demo_requests_total counter\n"
              "demo_requests_total{path=\"/a\\\"b\",code=\"200\"} 3\n"
              "demo_requests_total{path=\"/x\",code=\"500\"} 1\n"
              "# HELP demo_up Up.\n"
              "# TYPE demo_up gauge\n"
              "demo_up 1\n"
              "# HELP demo_seconds Time.\n"
              "# TYPE demo_seconds histogram\n"
              "demo_seconds_bucket{origin=\"job\",le=\"0.1\"} 0\n"
              "demo_seconds_bucket{origin=\"job\",le=\"1\"} 1\n"
              "demo_seconds_bucket{origin=\"job\",le=\"+Inf\"} 1\n"
              "demo_seconds_sum{origin=\"job\"} 0.5\n"
              "demo_seconds_count{origin=\"job\"} 1\n"
              "# HELP extra x\n# TYPE extra gauge\nextra 2\n");
}

TEST(Registry, UnlabelledFamiliesShowZeroBeforeTheFirstEvent) {
    Registry r;
    // Without labels there is only one possible child, so it can be shown before anything touches
    // it.
    r.AddCounter("a_total", "A.");
    r.AddHistogram("b_seconds", "B.", {}, {1});
    const std::string text = r.Expose();
    EXPECT_THAT(text, HasSubstr("\na_total 0\n"));
    EXPECT_THAT(text, HasSubstr("\nb_seconds_bucket{le=\"+Inf\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("\nb_seconds_count 0\n"));
}

TEST(Registry, ChildrenAreFoundAgainAndCountedFromManyThreads) {
    Registry r;
    auto& family = r.AddCounter("c_total", "C.", {"k"});
    IndexedChildren<Counter, 3> indexed(
        family, [](size_t i) { return std::vector<std::string>{std::to_string(i)}; });
    // Equal addresses prove that the index leads to the family's own child, not to a second
    // counter with the same labels.
    EXPECT_EQ(&indexed.At(1), &family.WithLabels({"1"}));
    EXPECT_EQ(&indexed.At(7), &indexed.At(2));  // past the end: the last child

    auto& gauge = r.AddGauge("g", "G.").WithLabels({});
    auto& hist = r.AddHistogram("h", "H.", {}, {1}).WithLabels({});
    constexpr int kThreads = 4;
    constexpr int kEvents = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest may be captured by
        // reference since the threads are joined before those objects go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEvents; ++i) {
                indexed.At(static_cast<size_t>(i % 3)).Inc();
                gauge.Add(1);
                gauge.Sub(t % 2 == 0 ? 1 : 0);
                hist.Observe(0.5);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    uint64_t total = 0;
    // The events are spread over three children, so only their sum gives 4 * 20000 = 80000.
    family.ForEach([&](const std::vector<std::string>&, const Counter& c) { total += c.Value(); });
    EXPECT_EQ(total, uint64_t{kThreads} * kEvents);
    // All four threads add 1 per event, but threads 0 and 2 take it back, which leaves 2 * 20000 =
    // 40000.
    EXPECT_EQ(gauge.Value(), double{kThreads / 2} * kEvents);
    EXPECT_EQ(hist.Read().cumulative.back(), uint64_t{kThreads} * kEvents);
    // 0.5 and every partial sum are exact in binary, so the order of the additions cannot change
    // the result and plain equality holds.
    EXPECT_EQ(hist.Read().sum, 0.5 * kThreads * kEvents);
}

}  // namespace
}  // namespace kestrune::metrics
