/*
 * Exercises RotateWriter, which appends lines to files stamped with their time period, keeps a
 * symbolic link at the configured path pointing to the current file, and removes old files by
 * count or by age. The tests move a fake clock, write lines and then inspect the directory. File
 * contents and the link are checked straight after Write, but a test that looks at which files
 * were removed first calls WaitIdle. The local zone is set to +08:00, which makes the stamps in
 * the file names predictable.
 */
#include "logger/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace kestrune::logger {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::ScopedTZ;
using testing::TempDir;
using testing::TimePoint;

// The longest a test waits for the writer to become idle. The tests assert the result of WaitIdle,
// so running out of time is a failure.
constexpr auto kWait = std::chrono::milliseconds(5000);

// A clock the test moves by hand.
class FakeClock {
public:
    explicit FakeClock(TimePoint t) : now_(t.time_since_epoch().count()) {}
    void Set(TimePoint t) { now_ = t.time_since_epoch().count(); }
    TimePoint Now() const { return TimePoint(TimePoint::duration(now_.load())); }
    // The returned function points back at this clock, so the clock must outlive each writer that
    // uses it. In RotateTest it is a fixture member and the writers are locals of the test body,
    // which go first.
    ClockFunc Func() {
        return [this] { return Now(); };
    }

private:
    // Holds the bare tick count so that it can be atomic: the test may move the clock while
    // another thread reads it.
    std::atomic<TimePoint::rep> now_;
};

// Local wall time at +08:00 on 2021-12-14.
TimePoint At(int hour, int minute, int second = 0) {
    using namespace std::chrono;
    // Subtracting 8 turns local time into UTC. The hour may go below zero: At(7, 59) is 23:59 UTC
    // on December 13.
    return sys_days{year{2021} / 12 / 14} + hours{hour - 8} + minutes{minute} + seconds{second};
}

// A directory iterator promises no order, so the names are sorted to make them comparable with a
// fixed list.
std::vector<std::string> DirNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the target exactly as stored in the link, without resolving it. The result is empty if
// the path is missing or is not a link.
std::string LinkTarget(const std::string& link) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(link, ec);
    return ec ? "" : target.string();
}

class RotateTest : public ::testing::Test {
protected:
    // Builds a writer on the fake clock and fills in the default path if the options have none. If
    // creation fails, the test is marked as failed but goes on, and the caller gets a null
    // pointer.
    std::shared_ptr<RotateWriter> Make(RotateOptions options) {
        if (options.path.empty()) {
            options.path = Log();
        }
        auto writer = RotateWriter::New(std::move(options), clock_.Func());
        EXPECT_TRUE(writer.has_value()) << (writer ? "" : writer.error().Text());
        return writer ? *writer : nullptr;
    }
    std::string Log() const { return dir_ / "app.log"; }

    // In POSIX zone strings the sign is reversed: "CST-8" lies 8 hours east of UTC.
    ScopedTZ tz_{"CST-8"};
    TempDir dir_;
    FakeClock clock_{At(11, 50)};
};

TEST_F(RotateTest, NewFileWhenThePeriodChangesAndTheLinkFollows) {
    auto w = Make({.rotation_time = 60});
    EXPECT_THAT(DirNames(dir_.Path()), ::testing::IsEmpty());  // nothing before the first line

    w->Write("a\n");
    EXPECT_EQ(LinkTarget(Log()), "app.log.202112141100");
    // The last second of the hour still belongs to the 11:00 file, and 12:00:00 exactly opens the
    // next one.
    clock_.Set(At(11, 59, 59));
    w->Write("b\n");
    clock_.Set(At(12, 0));
    w->Write("c\n");
    EXPECT_EQ(w->CurrentFile(), Log() + ".202112141200");
    EXPECT_EQ(LinkTarget(Log()), "app.log.202112141200");
    EXPECT_EQ(ReadFile(Log()), "c\n");
    EXPECT_EQ(ReadFile(Log() + ".202112141100"), "a\nb\n");
    ASSERT_TRUE(w->WaitIdle(kWait));
    EXPECT_THAT(DirNames(dir_.Path()),
                ElementsAre("app.log", "app.log.202112141100", "app.log.202112141200"));
}

TEST_F(RotateTest, PeriodsAlignOnTheLocalWallClock) {
    using namespace std::chrono;
    // Stamps are rounded down on the local clock: with 15 minutes, 11:59 becomes 11:45. The two
    // 1440 cases lie on either side of midnight UTC, at 07:59 and 08:01 local time, yet both fall
    // on December 14, so days start at local midnight. For EST5 the instant is midnight UTC, which
    // is 19:00 on December 13 there, hence the stamp of the 13th.
    const struct {
        const char* tz;
        int64_t rotation_time;
        TimePoint at;
        const char* want;
    } cases[] = {
        {"CST-8", 0, At(11, 50, 59), "202112141150"},
        {"CST-8", 1, At(11, 50, 30), "202112141150"},
        {"CST-8", 15, At(11, 59), "202112141145"},
        {"CST-8", 60, At(11, 50), "202112141100"},
        {"CST-8", 1440, At(7, 59), "202112140000"},
        {"CST-8", 1440, At(8, 1), "202112140000"},
        // 06:20 UTC is 11:50 at +05:30; hours count from local midnight, not from UTC.
        {"IST-5:30", 60, At(14, 20), "202112141100"},
        {"EST5", 1440, At(8, 0), "202112130000"},
        {"UTC0", -5, At(11, 50), "202112140350"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.rotation_time) + " " + c.want);
        // Overrides the fixture's zone for this pass only. It must be set before the write, where
        // the file name is worked out.
        ScopedTZ tz(c.tz);
        clock_.Set(c.at);
        // A directory for each case, so that files and links of earlier cases cannot interfere.
        // The writer creates it.
        const std::string path = dir_ / ("case" + std::to_string(n++) + "/app.log");
        auto w = Make({.path = path, .rotation_time = c.rotation_time});
        w->Write("x\n");
        EXPECT_EQ(w->CurrentFile(), path + "." + c.want);
        EXPECT_EQ(ReadFile(path), "x\n");
    }
}

TEST_F(RotateTest, SizeRotationNumbersFilesWithinAPeriod) {
    // With 6-byte lines, the file holds 6 bytes after the first line and 12 after the second. That
    // reaches the limit of 10, so the third line opens the next file. A line is never split to
    // fit.
    auto w = Make({.rotation_time = 60, .rotation_size = 10});
    for (int i = 1; i <= 5; ++i) {
        w->Write("line" + std::to_string(i) + "\n");  // 6 bytes
    }
    const std::string base = Log() + ".202112141100";
    // A file ends with the first line that brings it to or past 10 bytes.
    EXPECT_EQ(ReadFile(base), "line1\nline2\n");
    EXPECT_EQ(ReadFile(base + ".1"), "line3\nline4\n");
    EXPECT_EQ(ReadFile(base + ".2"), "line5\n");
    EXPECT_EQ(LinkTarget(Log()), "app.log.202112141100.2");

    // A new period starts again with a name that has no number.
    clock_.Set(At(12, 0));
    w->Write("next\n");
    EXPECT_EQ(w->CurrentFile(), Log() + ".202112141200");
    ASSERT_TRUE(w->WaitIdle(kWait));
}

// The limit counts as reached when the size equals it: two lines make exactly 12 bytes, so the
// third goes to ".1".
TEST_F(RotateTest, SizeReachedExactlyStartsTheNextFile) {
    auto w = Make({.rotation_time = 60, .rotation_size = 12});
    w->Write("line1\n");
    w->Write("line2\n");
    w->Write("line3\n");
    const std::string base = Log() + ".202112141100";
    EXPECT_EQ(ReadFile(base), "line1\nline2\n");
    EXPECT_EQ(ReadFile(base + ".1"), "line3\n");
}

// A new writer does not fill up files left from before: ".1" holds only 5 of 10 bytes, yet the
// first line goes to ".2", the first free number.
TEST_F(RotateTest, RestartContinuesAfterTheTakenNumbers) {
    const std::string base = Log() + ".202112141100";
    {
        std::ofstream(base) << "0123456789";
        std::ofstream(base + ".1") << "01234";
    }
    auto w = Make({.rotation_time = 60, .rotation_size = 10});
    w->Write("x\n");
    EXPECT_EQ(w->CurrentFile(), base + ".2");

    // Without size rotation the period's file is appended to whatever its size.
    auto plain = Make({.path = dir_ / "other.log", .rotation_time = 60});
    { std::ofstream(dir_ / "other.log.202112141100") << "0123456789"; }
    plain->Write("y\n");
    EXPECT_EQ(ReadFile(dir_ / "other.log.202112141100"), "0123456789y\n");
}

// Two files may stay: the one just written and the newest of the old ones. Names that do not fit
// the pattern are neither counted nor removed, such as the ten-digit stamp, the suffix ".x" or
// another base name.
TEST_F(RotateTest, RetentionByCountKeepsTheNewestInTimeOrder) {
    for (const char* name :
         {"app.log.202112141000", "app.log.202112141000.2", "app.log.202112141000.10",
          "app.log.202112140900", "app.log_lock", "app.log.bak", "app.log.2021121410",
          "app.log.202112141000.x", "other.202112140800"}) {
        std::ofstream(dir_ / name) << "old\n";
    }
    auto w = Make({.rotation_time = 60, .rotation_count = 2});
    w->Write("new\n");
    ASSERT_TRUE(w->WaitIdle(kWait));
    // .10 comes after .2: numbers compare as numbers.
    EXPECT_THAT(DirNames(dir_.Path()),
                ElementsAre("app.log", "app.log.2021121410", "app.log.202112141000.10",
                            "app.log.202112141000.x", "app.log.202112141100", "app.log.bak",
                            "app.log_lock", "other.202112140800"));
}

// With a count of 1, the file stamped 13:00 is kept as the newest by name and the current 11:00
// file because it is in use. Just the 12:00 one goes, so two files remain.
TEST_F(RotateTest, RetentionNeverRemovesTheFileBeingWritten) {
    // The clock went back: the current file sorts before the older ones.
    for (const char* name : {"app.log.202112141200", "app.log.202112141300"}) {
        std::ofstream(dir_ / name) << "later\n";
    }
    auto w = Make({.rotation_time = 60, .rotation_count = 1});
    w->Write("now\n");
    ASSERT_TRUE(w->WaitIdle(kWait));
    EXPECT_EQ(ReadFile(Log()), "now\n");
    EXPECT_THAT(DirNames(dir_.Path()),
                ElementsAre("app.log", "app.log.202112141100", "app.log.202112141300"));
}

// Sets access and modification time to `t`. A symbolic link gets the new time itself, not the file
// it points to, which the test on links depends on. The assertion ends only this helper, not the
// calling test.
void SetModified(const std::string& path, TimePoint t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    timespec times[2];
    times[0].tv_sec = ns.count() / 1000000000;
    times[0].tv_nsec = ns.count() % 1000000000;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(RotateTest, RetentionByAge) {
    using namespace std::chrono;
    // max_age is in minutes. Zero selects the default of seven days, and a negative value turns
    // removal by age off.
    const struct {
        const char* name;
        int64_t max_age;
        minutes age;
        bool removed;
    } cases[] = {
        {"max age, older", 60, 61min, true},
        {"max age, younger", 60, 59min, false},
        {"default seven days, older", 0, 7 * 24h + 1min, true},
        {"default seven days, younger", 0, 6 * 24h, false},
        {"negative max age keeps everything", -1, 30 * 24h, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = dir_ / std::to_string(n++);
        const std::string path = sub + "/app.log";
        std::filesystem::create_directories(sub);
        // The stamp says December 1 in every case, 13 days before the clock, but the younger files
        // survive. Age is therefore taken from the modification time, not from the name.
        const std::string rotated = path + ".202112010000";
        const std::string unrelated = path + ".old";
        std::ofstream(rotated) << "x\n";
        std::ofstream(unrelated) << "x\n";
        SetModified(rotated, clock_.Now() - c.age);
        // A year old and still kept: its suffix is not a time stamp, so it is not treated as a
        // rotated file.
        SetModified(unrelated, clock_.Now() - 365 * 24h);

        auto w = Make({.path = path, .max_age = c.max_age, .rotation_time = 60});
        w->Write("x\n");
        ASSERT_TRUE(w->WaitIdle(kWait));
        EXPECT_EQ(std::filesystem::exists(rotated), !c.removed);
        EXPECT_TRUE(std::filesystem::exists(unrelated));
        EXPECT_TRUE(std::filesystem::exists(w->CurrentFile()));
    }
}

// The link has a matching name and is a year old against a limit of one minute, so only its being
// a link saves it. The file it points to must survive as well.
TEST_F(RotateTest, RetentionSkipsLinksNamedLikeRotatedFiles) {
    const std::string target = dir_ / "keep.txt";
    std::ofstream(target) << "keep\n";
    const std::string link = Log() + ".202001010000";
    std::filesystem::create_symlink(target, link);
    SetModified(link, clock_.Now() - std::chrono::hours(24 * 365));
    auto w = Make({.max_age = 1, .rotation_time = 60});
    w->Write("x\n");
    ASSERT_TRUE(w->WaitIdle(kWait));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFile(target), "keep\n");
}

TEST_F(RotateTest, RetentionRunsAtEverySwitch) {
    auto w = Make({.rotation_time = 1, .rotation_count = 2});
    for (int minute = 0; minute < 5; ++minute) {
        clock_.Set(At(12, minute));
        w->Write("x\n");
        // Waits on each pass so that one clean-up is done before the next switch. With a count of
        // 2, the files of minutes 3 and 4 are left at the end.
        ASSERT_TRUE(w->WaitIdle(kWait));
    }
    EXPECT_THAT(DirNames(dir_.Path()),
                ElementsAre("app.log", "app.log.202112141203", "app.log.202112141204"));
}

TEST_F(RotateTest, BothLimitsAreRefused) {
    // Calls New directly because Make treats an error as a test failure.
    auto w = RotateWriter::New({.path = Log(), .max_age = 1, .rotation_count = 1});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Text(), "options MaxAge and RotationCount cannot be both set");
}

TEST_F(RotateTest, DirectoriesAndFilesGetTheirModes) {
    // With the mask cleared, the modes on disk are exactly those the writer asks for. Under a
    // usual mask of 022, a request for 0777 would also show up as 0755. The mask belongs to the
    // whole process, so it is restored right after the write.
    const mode_t old_mask = ::umask(0);
    const std::string path = dir_ / "a/b/app.log";
    auto w = Make({.path = path, .rotation_time = 60});
    w->Write("x\n");
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    ASSERT_EQ(::stat((dir_ / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    ASSERT_EQ(::stat(w->CurrentFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(ReadFile(path), "x\n");
}

// A line that cannot be written is reported on stderr and dropped, with one report per line.
TEST_F(RotateTest, FailedLinesAreReportedAndWritingGoesOn) {
    const std::string blocker = dir_ / "logs";
    std::ofstream(blocker) << "a file where the directory should be\n";
    auto w = Make({.path = blocker + "/app.log", .rotation_time = 60});
    testing::CapturedFd err(STDERR_FILENO);
    w->Write("lost1\n");
    w->Write("lost2\n");
    err.Restore();
    const std::string reports = err.Text();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 2) << reports;
    EXPECT_THAT(reports,
                ::testing::StartsWith("Failed to write to log, failed to create directory " +
                                      blocker + ": Not a directory\n"));

    // Once the obstacle is gone, the next write creates the directory and succeeds, so a failure
    // does not put the writer out of use. The file holds only "kept": lost lines are not tried
    // again.
    ASSERT_EQ(::unlink(blocker.c_str()), 0);
    w->Write("kept\n");
    EXPECT_EQ(ReadFile(blocker + "/app.log"), "kept\n");
}

TEST_F(RotateTest, UnopenableFileIsReported) {
    // A directory where the file should be cannot be opened for writing, not even by root.
    const std::string file = Log() + ".202112141100";
    std::filesystem::create_directories(file);
    auto w = Make({.rotation_time = 60});
    testing::CapturedFd err(STDERR_FILENO);
    w->Write("lost\n");
    err.Restore();
    EXPECT_EQ(err.Text(),
              "Failed to write to log, failed to open file " + file + ": Is a directory\n");
    // After a failed open the writer has no current file, which shows as an empty path.
    EXPECT_EQ(w->CurrentFile(), "");

    // The next period has another file name, which the blocking directory does not affect.
    clock_.Set(At(12, 0));
    w->Write("kept\n");
    EXPECT_EQ(ReadFile(Log()), "kept\n");
}

// The writer replaces only a symbolic link at the configured path, so a user's regular file there
// keeps its contents. Lines still reach the stamped files. Two files are opened here but the
// problem is reported once, as the comparison covers the whole of stderr.
TEST_F(RotateTest, ARegularFileAtTheLinkPathIsLeftAlone) {
    std::ofstream(Log()) << "precious\n";
    auto w = Make({.rotation_time = 60});
    testing::CapturedFd err(STDERR_FILENO);
    w->Write("a\n");
    clock_.Set(At(12, 0));
    w->Write("b\n");
    err.Restore();
    EXPECT_EQ(ReadFile(Log()), "precious\n");
    EXPECT_EQ(err.Text(),
              "Failed to update log link, " + Log() + " exists and is not a symbolic link\n");
    EXPECT_EQ(ReadFile(Log() + ".202112141200"), "b\n");
}

TEST_F(RotateTest, ConcurrentWritersKeepLinesWholeAcrossSizeRotation) {
    constexpr int kThreads = 4;
    constexpr int kLines = 250;
    constexpr int64_t kSize = 100;
    auto w = Make({.rotation_time = 60, .rotation_size = kSize});
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&w, t] {
            for (int i = 0; i < kLines; ++i) {
                w->Write("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    ASSERT_TRUE(w->WaitIdle(kWait));

    std::set<std::string> lines;
    const std::string current = w->CurrentFile();
    for (const auto& name : DirNames(dir_.Path())) {
        // This is the link to the current file. Its path differs from `current`, so the size
        // checks below would wrongly apply to a file that may not be full yet.
        if (name == "app.log") {
            continue;
        }
        const std::string path = dir_ / name;
        const std::string text = ReadFile(path);
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n') << name;
        // The search starts before the final line break to find the one that ends the line before.
        // For "a\nbc\n", 5 bytes long, it finds index 1, and the last line is 5 - 1 - 1 = 3 bytes
        // with its line break. A file with a single line gives npos, and the whole text is the
        // last line.
        const auto last_start = text.rfind('\n', text.size() - 2);
        const size_t last_len =
            last_start == std::string::npos ? text.size() : text.size() - last_start - 1;
        // A finished file must have reached the limit, and must have been below it before its last
        // line. Together these show that the switch comes right after the line that fills the
        // file, even with four threads writing.
        if (path != current) {
            EXPECT_GE(static_cast<int64_t>(text.size()), kSize) << name;
            EXPECT_LT(static_cast<int64_t>(text.size() - last_len), kSize) << name;
        }
        size_t pos = 0;
        // Each search finds a line break because the text was asserted to end in one.
        while (pos < text.size()) {
            const auto end = text.find('\n', pos);
            lines.insert(text.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    // 4 threads with 250 lines each give 1000 distinct lines. A lost line would lower the count.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_THAT(*lines.begin(), HasSubstr("thread 0 line 0"));
}

}  // namespace
}  // namespace kestrune::logger
