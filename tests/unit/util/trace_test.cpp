#include "util/trace.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::util::trace {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class TraceIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void TearDown() override {
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // 2021-03-04 09:05:07 UTC plus the given sub-second part.
    static Clock::time_point at(std::chrono::microseconds fraction) {
        return Clock::from_time_t(1614848707) + fraction;
    }

private:
    std::optional<std::string> saved_tz_;
};

TEST_F(TraceIdTest, FormatsTimeAndFraction) {
    struct Case {
        std::chrono::microseconds fraction;
        std::string want;
    };
    const Case cases[] = {
        {250ms, "trace-id-4242-2021.03.04.09.05.07.25-18"},
        {0ms, "trace-id-4242-2021.03.04.09.05.07-18"},
        {120ms, "trace-id-4242-2021.03.04.09.05.07.12-18"},
        {5ms, "trace-id-4242-2021.03.04.09.05.07.005-18"},
        {100ms, "trace-id-4242-2021.03.04.09.05.07.1-18"},
        {999999us, "trace-id-4242-2021.03.04.09.05.07.999-18"},  // truncated, not rounded
        {900us, "trace-id-4242-2021.03.04.09.05.07-18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(FormatTraceID(4242, at(c.fraction), 18), c.want);
    }
}

TEST_F(TraceIdTest, UsesLocalTime) {
    setenv("TZ", "CST-8", 1);
    tzset();
    EXPECT_EQ(FormatTraceID(1, at(0ms), 2), "trace-id-1-2021.03.04.17.05.07-2");
    EXPECT_EQ(FormatTraceID(7, Clock::from_time_t(1609459199) + 10ms, 18446744073709551615U),
              "trace-id-7-2021.01.01.07.59.59.01-18446744073709551615");
}

TEST_F(TraceIdTest, CounterGrowsByOne) {
    std::string first = NewTraceID(at(250ms), 4242);
    std::string second = NewTraceID(at(250ms), 4242);
    const std::string prefix = "trace-id-4242-2021.03.04.09.05.07.25-";
    ASSERT_EQ(first.rfind(prefix, 0), 0U);
    ASSERT_EQ(second.rfind(prefix, 0), 0U);
    EXPECT_EQ(std::stoull(second.substr(prefix.size())),
              std::stoull(first.substr(prefix.size())) + 1);
}

TEST_F(TraceIdTest, DefaultFormCarriesProcessId) {
    std::string id = NewTraceID();
    std::string prefix = "trace-id-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(id.rfind(prefix, 0), 0U) << id;
}

TEST_F(TraceIdTest, CountersNeverRepeatAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 1000;
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kCalls; ++i) {
                ids[t].push_back(NewTraceID(at(5ms), 1));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> unique;
    for (const auto& list : ids) {
        unique.insert(list.begin(), list.end());
    }
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace

}  // namespace kestrune::util::trace
