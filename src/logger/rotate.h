#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "logger/writer.h"
#include "util/result.h"

namespace kestrune::logger {

struct RotateOptions {
    std::string path{};           // base path of the files; also the link to the current file
    int64_t max_age = 0;          // minutes a rotated file is kept (> 0)
    int64_t rotation_time = 0;    // minutes per file; 0 starts a file every minute
    int64_t rotation_size = 0;    // bytes after which the next line starts a numbered file (>= 1)
    uint64_t rotation_count = 0;  // rotated files kept (> 0)
};

// Writes lines to <path>.<period start as %Y%m%d%H%M, local time>, periods aligned on the local
// wall clock; a full file continues in <name>.1, <name>.2, ... <path> is a symbolic link to the
// file being written, replaced at every switch. At every switch old files are removed on a
// background thread: by age (MaxAge, or 7 days when neither limit is set) or by count.
//
// Directories are created as needed (0755), files opened for appending (0644). A line that cannot
// be written is lost and reported on standard error. Thread-safe.
class RotateWriter : public Writer {
public:
    // Fails with "options MaxAge and RotationCount cannot be both set" when both are above 0.
    // Nothing is opened before the first line.
    static Result<std::shared_ptr<RotateWriter>> New(RotateOptions options, ClockFunc clock = {});

    ~RotateWriter() override;
    RotateWriter(const RotateWriter&) = delete;
    RotateWriter& operator=(const RotateWriter&) = delete;

    void Write(std::string_view line) override;

    // The file lines go to now; empty before the first successful open.
    std::string CurrentFile() const;

    // Blocks until every clean-up requested so far has finished; false when timeout passes first.
    bool WaitIdle(std::chrono::milliseconds timeout);

private:
    struct CleanJob {
        std::string keep;  // the file being written, never removed
        std::chrono::system_clock::time_point now;
    };

    RotateWriter(RotateOptions options, ClockFunc clock);

    std::string periodName(std::chrono::system_clock::time_point now) const;
    Result<void> switchTo(const std::string& period_name, bool current_full);
    Result<void> openFile(const std::string& file);
    void updateLink(const std::string& file);
    void requestClean(std::chrono::system_clock::time_point now);
    void cleanLoop();
    void clean(const CleanJob& job) const;

    const RotateOptions options_;
    const ClockFunc clock_;

    mutable std::mutex file_mutex_;  // guards the fields below up to the clean-up state
    int fd_ = -1;
    std::string period_name_;  // <path>.<stamp> of the open file
    std::string file_;         // the open file: period_name_ or period_name_.N
    int64_t size_ = 0;
    bool link_refused_ = false;  // the link path is not ours; reported once

    std::mutex clean_mutex_;  // guards clean_job_, clean_busy_ and stopping_
    std::condition_variable clean_cv_;
    std::optional<CleanJob> clean_job_;
    bool clean_busy_ = false;
    bool stopping_ = false;
    std::thread cleaner_;  // started last, joined in the destructor
};

}  // namespace kestrune::logger
