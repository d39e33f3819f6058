/*
 * Support code for the logger tests: a fixed instant, guards that undo a TZ change or a temporary
 * directory when they go out of scope, a file reader, and a fixture around the process-wide
 * logger. In the fixture, the zone guard and the capturing sink are members, so both exist before
 * SetUp installs the sink, and TearDown detaches it before they are destroyed. TZ and the logger's
 * settings belong to the whole process, so tests that use them must not overlap on several
 * threads.
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "support/log_capture.h"

namespace kestrune::logger::testing {

using TimePoint = std::chrono::system_clock::time_point;

// 2021-12-14 03:50:00 UTC, which is 11:50:00 at +08:00.
inline TimePoint FixedTime() {
    using namespace std::chrono;
    return sys_days{year{2021} / 12 / 14} + hours{3} + minutes{50};
}

using kestrune::testing::CapturedFd;
using kestrune::testing::LogCapture;

// Sets TZ for the test's lifetime.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* tz) {
        // The old value is copied before setenv runs, because the pointer from getenv may not
        // survive the change. An unset TZ leaves old_ empty, so the destructor can tell it from
        // one set to an empty string.
        if (const char* old = std::getenv("TZ")) {  // NOLINT(concurrency-mt-unsafe)
            old_ = old;
        }
        ::setenv("TZ", tz, 1);  // NOLINT(concurrency-mt-unsafe)
        ::tzset();
    }
    ~ScopedTZ() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
        } else {
            ::unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
        }
        ::tzset();
    }
    ScopedTZ(const ScopedTZ&) = delete;
    ScopedTZ& operator=(const ScopedTZ&) = delete;

private:
    std::optional<std::string> old_;
};

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/kestrune-logger-XXXXXX";
        // mkdtemp overwrites the six X in place, so it needs a writable buffer, and pattern then
        // holds the real name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TempDir() {
        // With an error_code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Puts the process logger into a known state (text, info, fixed clock, +08:00, capturing writer)
// and back to its initial state afterwards.
class LoggerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetOutput(sink_);
        SetLevel(4);
        SetFormatter("text");
        SetVersion("v3.0.5");
        SetClock([] { return FixedTime(); });
    }
    void TearDown() override {
        SetOutput(nullptr);
        SetLevel(4);
        SetFormatter("text");
        SetVersion("");
        SetClock({});
    }

    std::vector<std::string> Lines() const { return sink_->Lines(); }

    // POSIX counts zone offsets westward, so "CST-8" is eight hours ahead of UTC.
    ScopedTZ tz_{"CST-8"};
    std::shared_ptr<LogCapture> sink_ = std::make_shared<LogCapture>();
};

}  // namespace kestrune::logger::testing
