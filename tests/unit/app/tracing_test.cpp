/*
 * Drives InitTracing with good and bad records and checks its two visible effects: the result it
 * returns and the tracer that trace::GetTracer reports. A successful call yields a callable, and
 * running it must leave no tracer installed, so the next case starts from a null tracer. A refused
 * record must give the exact error text and install nothing.
 */
#include "app/tracing.h"

#include <string>

#include <gtest/gtest.h>

#include "trace/trace.h"

namespace kestrune::app {
namespace {

TEST(InitTracingTest, ChecksTheRecord) {
    struct Case {
        const char* name;
        util::json::Value ratio;
        std::string endpoint;
        std::string error;  // empty: starts
    };
    // An unset ratio, a number and numeric text are accepted: the text 0.25 starts, while half is
    // refused and appears in quotes in the message.
    const Case cases[] = {
        {"default ratio", util::json::Value(), "http://127.0.0.1:1/v1/traces", ""},
        {"zero", 0.0, "http://127.0.0.1:1/v1/traces", ""},
        {"text", "0.25", "http://127.0.0.1:1/v1/traces", ""},
        {"above one", 1.5, "http://127.0.0.1:1/v1/traces",
         "Tracing.SampleRatio must be between 0 and 1, got 1.5"},
        {"negative", -0.1, "http://127.0.0.1:1/v1/traces",
         "Tracing.SampleRatio must be between 0 and 1, got -0.1"},
        {"not a number", "half", "http://127.0.0.1:1/v1/traces",
         "Tracing.SampleRatio must be between 0 and 1, got \"half\""},
        {"no endpoint", util::json::Value(), "", "Tracing.Endpoint is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::Tracing tracing;
        tracing.Enable = true;
        tracing.Endpoint = c.endpoint;
        tracing.SampleRatio = c.ratio;
        auto clean = InitTracing(tracing);
        if (!c.error.empty()) {
            ASSERT_FALSE(clean);
            EXPECT_EQ(clean.error().Text(), c.error);
            EXPECT_EQ(trace::GetTracer(), nullptr);
            continue;
        }
        ASSERT_TRUE(clean) << clean.error().Text();
        EXPECT_NE(trace::GetTracer(), nullptr);
        (*clean)();
        EXPECT_EQ(trace::GetTracer(), nullptr);
    }
}

TEST(InitTracingTest, AbsentOrDisabledInstallsNothing) {
    for (const bool present : {false, true}) {
        std::optional<config::Tracing> tracing;
        if (present) {
            // Enable is left untouched here, so a filled endpoint alone must not install a tracer.
            tracing.emplace();
            tracing->Endpoint = "http://127.0.0.1:1/v1/traces";
        }
        auto clean = InitTracing(tracing);
        // Having nothing to start still counts as success, and the callable must be there to run.
        ASSERT_TRUE(clean);
        EXPECT_EQ(trace::GetTracer(), nullptr);
        (*clean)();
    }
}

}  // namespace
}  // namespace kestrune::app
