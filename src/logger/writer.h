#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace kestrune::logger {

// Supplies the current time; injected by tests so that time fields and rotation are fixed.
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;

// A destination for whole log lines. Write gets one complete line, line break included; a line
// that cannot be written is lost and reported on standard error, never returned to the caller.
class Writer {
public:
    virtual ~Writer() = default;
    virtual void Write(std::string_view line) = 0;
};

// Standard output and standard error: each line goes out in one write() call (retried only for
// a partial write), so lines of other processes sharing the stream are not split up.
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

// Reports a lost line on standard error: "Failed to write to log, <reason>".
void ReportWriteFailure(std::string_view reason);

// Writes one line (a line break is added) straight to standard error, bypassing the logger.
void ReportOnStderr(std::string_view text);

}  // namespace kestrune::logger
