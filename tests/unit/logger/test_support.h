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

namespace kestrune::logger::testing {

using TimePoint = std::chrono::system_clock::time_point;

// 2021-12-14 03:50:00 UTC, which is 11:50:00 at +08:00.
inline TimePoint FixedTime() {
    using namespace std::chrono;
    return sys_days{year{2021} / 12 / 14} + hours{3} + minutes{50};
}

// Keeps every line it is given.
class CaptureWriter : public Writer {
public:
    void Write(std::string_view line) override {
        std::scoped_lock lock(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> Lines() const {
        std::scoped_lock lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Sets TZ for the test's lifetime.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* tz) {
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
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TempDir() {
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

// Sends a standard stream into a file for the guard's lifetime; Text() reads what arrived.
class CapturedFd {
public:
    explicit CapturedFd(int fd) : fd_(fd), file_(dir_ / "captured") {
        saved_ = ::dup(fd_);
        const int target = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(target, fd_);
        ::close(target);
    }
    ~CapturedFd() { Restore(); }
    CapturedFd(const CapturedFd&) = delete;
    CapturedFd& operator=(const CapturedFd&) = delete;

    void Restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::string Text() const {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    int fd_;
    TempDir dir_;
    std::string file_;
    int saved_ = -1;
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

    ScopedTZ tz_{"CST-8"};
    std::shared_ptr<CaptureWriter> sink_ = std::make_shared<CaptureWriter>();
};

}  // namespace kestrune::logger::testing
