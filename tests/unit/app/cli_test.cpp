#include "app/cli.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "logger/writer.h"
#include "support/log_capture.h"

namespace kestrune::app {
namespace {

using ::testing::HasSubstr;

// Runs Main with the arguments after the program name; what it prints and logs is kept. None of
// these command lines reaches the start-up, which would load a configuration.
class MainTest : public ::testing::Test {
protected:
    void SetUp() override { logger::SetOutput(sink_); }
    void TearDown() override { logger::SetOutput(nullptr); }

    int run(std::vector<const char*> args) {
        args.insert(args.begin(), "kestrune");
        std::ostringstream out;
        auto* old = std::cout.rdbuf(out.rdbuf());
        int status = Main(static_cast<int>(args.size()), args.data());
        std::cout.rdbuf(old);
        printed_ = out.str();
        return status;
    }

    std::shared_ptr<kestrune::testing::LogCapture> sink_ =
        std::make_shared<kestrune::testing::LogCapture>();
    std::string printed_;
};

TEST_F(MainTest, HelpAndVersionSucceedWithoutAConfiguration) {
    struct Case {
        std::vector<const char*> args;
        const char* printed;
    };
    const Case cases[] = {
        {{"--help"}, "-c,--conf"},
        {{"help"}, "-c,--conf"},
        {{"h"}, "-c,--conf"},
        {{"-v"}, "kestrune version v3.0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(run(c.args), 0);
        EXPECT_THAT(printed_, HasSubstr(c.printed));
    }
    EXPECT_EQ(sink_->Text(), "");
}

// A refused command line prints the usage page, logs the reason and ends with status 1.
TEST_F(MainTest, RefusedCommandLinesEndWithStatusOne) {
    struct Case {
        std::vector<const char*> args;
        const char* logged;
    };
    const Case cases[] = {
        {{}, R"(Required flag \"conf\" not set)"},
        {{"positional"}, R"(Required flag \"conf\" not set)"},
        {{"--bogus"}, "--bogus"},
        {{"-c"}, "-c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        const size_t before = sink_->Text().size();
        EXPECT_EQ(run(c.args), 1);
        EXPECT_THAT(printed_, HasSubstr("-c,--conf"));
        EXPECT_THAT(sink_->Text().substr(before), HasSubstr(c.logged));
    }
}

}  // namespace
}  // namespace kestrune::app
