/*
 * Writes log lines to standard output and standard error with plain write calls. Each stream has
 * one shared writer, created on first use, which does not close its descriptor. Failures go to
 * ReportOnStderr, which uses writeAll directly and not a Writer, so a broken standard error cannot
 * cause endless reporting.
 */
#include "logger/writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kestrune::logger {

namespace {

constexpr std::string_view kMsgWriteFailed = "Failed to write to log, ";

// Writes all of data to fd; false with errno set when the descriptor refuses it.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // A signal interrupted the call before any byte was written, so the same data is sent
            // again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

class FdWriter : public Writer {
public:
    explicit FdWriter(int fd) : fd_(fd) {}

    void Write(std::string_view line) override {
        if (!writeAll(fd_, line)) {
            ReportWriteFailure(std::system_category().message(errno));
        }
    }

private:
    int fd_;
};

}  // namespace

std::shared_ptr<Writer> StdoutWriter() {
    static const auto kWriter = std::make_shared<FdWriter>(STDOUT_FILENO);
    return kWriter;
}

std::shared_ptr<Writer> StderrWriter() {
    static const auto kWriter = std::make_shared<FdWriter>(STDERR_FILENO);
    return kWriter;
}

void ReportWriteFailure(std::string_view reason) {
    std::string text;
    text.reserve(kMsgWriteFailed.size() + reason.size());
    text.append(kMsgWriteFailed).append(reason);
    ReportOnStderr(text);
}

void ReportOnStderr(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    // The line break is joined to the text first so that both go out in one write.
    line.append(text).push_back('\n');
    // Nowhere left to report a failure of this write.
    (void)writeAll(STDERR_FILENO, line);
}

}  // namespace kestrune::logger
