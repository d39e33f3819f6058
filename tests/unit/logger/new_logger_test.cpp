/*
 * Checks how NewLogger turns a config::Log into the shared logger settings for level, format and
 * output. Each test fills in a config, calls NewLogger, logs through the ordinary functions, and
 * looks for the line in the capture sink, a captured descriptor or a file. Level and format take
 * effect even if the output is unknown or refused, and the lines then keep going to the previous
 * sink. Success yields a callable for cleaning up, failure an error.
 */
#include "logger/new_logger.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "test_support.h"

namespace kestrune::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LoggerFixture;
using testing::ReadFile;
using testing::TempDir;

class NewLoggerTest : public LoggerFixture {
protected:
    TempDir dir_;
};

TEST_F(NewLoggerTest, LevelAndFormatApplyAndUnknownOutputsKeepTheCurrentOne) {
    // Output names are case-sensitive, so "FILE" and "Stdout" count as unknown. An unknown name is
    // not an error: the call succeeds and the sink set just above goes on receiving the lines.
    for (const char* output : {"", "file", "FILE", "Stdout", "nowhere"}) {
        SCOPED_TRACE(output);
        sink_ = std::make_shared<testing::LogCapture>();
        SetOutput(sink_);
        config::Log cfg;
        cfg.Level = 5;
        cfg.Format = "json";
        cfg.Output = output;  // "file" without OutputFile counts as unknown
        auto clean = NewLogger(cfg);
        ASSERT_TRUE(clean.has_value());
        Debugf("d");
        EXPECT_THAT(Lines(), ElementsAre(R"({"level":"debug","msg":"d",)"
                                         R"("time":"2021-12-14T11:50:00+08:00"})"
                                         "\n"));
        (*clean)();  // does nothing
    }
}

TEST_F(NewLoggerTest, StandardStreams) {
    const struct {
        const char* output;
        int fd;
    } cases[] = {{"stdout", STDOUT_FILENO}, {"stderr", STDERR_FILENO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        config::Log cfg;
        cfg.Level = 4;
        // Upper case does not select JSON, so the lines expected below are in text form.
        cfg.Format = "JSON";
        cfg.Output = c.output;
        // The capture is in place before NewLogger runs and ends before the text is compared, so
        // only the log line falls between the two.
        testing::CapturedFd captured(c.fd);
        ASSERT_TRUE(NewLogger(cfg).has_value());
        WithContext().Info("标准输出");
        captured.Restore();
        EXPECT_EQ(captured.Text(),
                  "time=\"2021-12-14T11:50:00+08:00\" level=info msg=\"标准输出\" "
                  "version=v3.0.5\n");
        // The fixture's sink gets nothing, which shows that the stream replaced it instead of
        // being added to it.
        EXPECT_THAT(Lines(), IsEmpty());
    }
}

// The "logs" directory does not exist yet and is created on the way. The configured path becomes a
// symbolic link whose target is a bare file name, relative to its own directory: the path's name
// plus a stamp of twelve digits, "20" and ten more.
TEST_F(NewLoggerTest, FileOutputWritesThroughTheLink) {
    config::Log cfg;
    cfg.Level = 4;
    cfg.Output = "file";
    cfg.OutputFile = dir_ / "logs/kestrune.log";
    cfg.RotationTime = 60;
    cfg.RotationCount = 3;
    ASSERT_TRUE(NewLogger(cfg).has_value());
    WithContext().Info("到文件");
    EXPECT_THAT(Lines(), IsEmpty());
    EXPECT_EQ(ReadFile(cfg.OutputFile),
              "time=\"2021-12-14T11:50:00+08:00\" level=info msg=\"到文件\" version=v3.0.5\n");
    // The file follows the real clock; only the logger's time field is fixed here.
    EXPECT_THAT(std::filesystem::read_symlink(cfg.OutputFile).string(),
                ::testing::MatchesRegex(R"(kestrune\.log\.20[0-9]{10})"));
}

// MaxAge and RotationCount exclude each other, so no file output is set up and no file appears.
// Level and format were applied before the error came back: the trace line passes level 6 and
// reaches the old sink as JSON.
TEST_F(NewLoggerTest, BothLimitsFailButLevelAndFormatStayChanged) {
    config::Log cfg;
    cfg.Level = 6;
    cfg.Format = "json";
    cfg.Output = "file";
    cfg.OutputFile = dir_ / "kestrune.log";
    cfg.MaxAge = 10;
    cfg.RotationCount = 3;
    auto clean = NewLogger(cfg);
    ASSERT_FALSE(clean.has_value());
    EXPECT_EQ(clean.error().Text(), "options MaxAge and RotationCount cannot be both set");
    Entry().Trace("t");
    EXPECT_THAT(Lines(), ElementsAre(HasSubstr(R"("level":"trace")")));
    EXPECT_FALSE(std::filesystem::exists(cfg.OutputFile));
}

}  // namespace
}  // namespace kestrune::logger
