#pragma once

// Captures of what a test's code writes: the process logger's lines (LogCapture) and a standard
// stream's bytes (CapturedFd). Both are thread-safe to write while a test reads.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/writer.h"

namespace kestrune::testing {

struct LogLine {
    std::chrono::steady_clock::time_point at;  // when it was written
    std::string text;                          // as written, line break included
    nlohmann::json fields;                     // parsed JSON; discarded when the line is text
};

// Keeps every line the logger writes.
class LogCapture : public logger::Writer {
public:
    // A new capture as the logger's output, with JSON or text lines.
    static std::shared_ptr<LogCapture> Install(std::string_view format = "json");
    // Standard error and text lines again.
    static void Uninstall();

    void Write(std::string_view line) override;

    std::vector<LogLine> All() const;
    // The lines as written.
    std::vector<std::string> Lines() const;
    // Every line written, joined.
    std::string Text() const;
    // The lines parsed as JSON.
    std::vector<nlohmann::json> Records() const;
    // The lines whose "msg" contains part.
    std::vector<LogLine> With(std::string_view part) const;
    // The records whose "msg" starts with prefix.
    std::vector<nlohmann::json> Prefixed(std::string_view prefix) const;

private:
    mutable std::mutex mutex_;  // guards lines_
    std::vector<LogLine> lines_;
};

// Sends a file descriptor (1 or 2) into a temporary file while it lives; stdio buffers are
// flushed on both sides, so printf output lands where it belongs.
class CapturedFd {
public:
    explicit CapturedFd(int fd);
    ~CapturedFd();
    CapturedFd(const CapturedFd&) = delete;
    CapturedFd& operator=(const CapturedFd&) = delete;

    // Puts the descriptor back; later writes are not captured. Idempotent.
    void Restore();
    // What arrived; restores the descriptor first.
    std::string Text();

private:
    int fd_;
    int saved_ = -1;
    std::string file_;
};

}  // namespace kestrune::testing
