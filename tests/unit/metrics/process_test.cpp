/*
 * Checks how process figures are obtained and written. The parser is fed fixed stat lines, so its
 * arithmetic can be compared exactly, while the live reader runs against the test process itself
 * and can only be held to lower bounds and relations between figures. The same live figures are
 * then written out as metrics.
 */
#include "metrics/process.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrune::metrics {
namespace {

using ::testing::HasSubstr;

TEST(ProcessStats, ParsesStatWithAHostileCommandName) {
    // A command name may hold spaces and parentheses; the fields follow the last ')'.
    const std::string stat =
        "4242 (a) (b c) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 7 0 5000 "
        "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
    // The arguments are 100 ticks per second, 4096 bytes per page and the boot time. User and
    // system time are 250 + 150 ticks, so 4.0 s; the start is 5000 ticks, or 50 s, after boot.
    auto s = ParseProcStat(stat, 100, 4096, 1700000000);
    ASSERT_TRUE(s.has_value());
    EXPECT_DOUBLE_EQ(s->cpu_seconds, 4.0);
    EXPECT_DOUBLE_EQ(s->threads, 7);
    EXPECT_DOUBLE_EQ(s->start_time_seconds, 1700000050);
    EXPECT_DOUBLE_EQ(s->virtual_bytes, 104857600);
    EXPECT_DOUBLE_EQ(s->resident_bytes, 2560.0 * 4096);

    // In turn: empty input, no closing parenthesis, too few fields, and a letter where the user
    // time belongs.
    for (const char* bad :
         {"", "4242 (x S 1", "1 (x) S 1 2 3", "1 (x) S 1 1 1 0 -1 1 1 0 0 0 x 1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseProcStat(bad, 100, 4096, 0).has_value());
    }
}

TEST(ProcessStats, ReadsThisProcess) {
    // A second thread, alive until the figures are read.
    std::promise<void> done;
    std::thread extra([read = done.get_future()] { read.wait(); });
    auto s = ReadProcessStats();
    // This must come before join, because the extra thread returns only once the promise is
    // fulfilled.
    done.set_value();
    extra.join();
    EXPECT_GE(s.threads, 2);
    EXPECT_GT(s.resident_bytes, 0);
    EXPECT_GT(s.virtual_bytes, s.resident_bytes);
    EXPECT_GE(s.open_fds, 3);  // standard streams
    EXPECT_GT(s.max_fds, s.open_fds);
    EXPECT_GT(s.start_time_seconds, 1.6e9);

    std::string out;
    WriteProcessMetrics(s, out);
    for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                             "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                             "process_start_time_seconds", "process_threads"}) {
        // The newline before and the space after the name match a sample line, not its HELP or
        // TYPE line or a longer name.
        EXPECT_THAT(out, HasSubstr(std::string("\n") + name + " ")) << name;
    }
}

}  // namespace
}  // namespace kestrune::metrics
