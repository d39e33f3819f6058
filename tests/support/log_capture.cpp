/*
 * Captures two kinds of output for tests. Installed as the logger's output, a LogCapture stamps,
 * parses and stores each line under its mutex. The query methods all start from the copy that
 * All() returns, so they filter without holding the lock and logging can go on meanwhile.
 * CapturedFd works a level lower: it points a descriptor at a temporary file, and the file is read
 * back after the descriptor has been restored.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "logger/logger.h"

namespace kestrune::testing {

std::shared_ptr<LogCapture> LogCapture::Install(std::string_view format) {
    auto capture = std::make_shared<LogCapture>();
    // The formatter is set before the output, so the capture does not start with lines in the
    // previous format.
    logger::SetFormatter(format);
    logger::SetOutput(capture);
    return capture;
}

void LogCapture::Uninstall() {
    logger::SetOutput(nullptr);
    logger::SetFormatter("text");
}

void LogCapture::Write(std::string_view line) {
    // With exceptions turned off, a line that is not JSON gives a discarded value instead of
    // throwing into the logger. Parsing happens before the lock is taken, which keeps the locked
    // part short.
    LogLine entry{std::chrono::steady_clock::now(), std::string(line),
                  nlohmann::json::parse(line, nullptr, false)};
    std::scoped_lock lock(mutex_);
    lines_.push_back(std::move(entry));
}

std::vector<LogLine> LogCapture::All() const {
    std::scoped_lock lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::Lines() const {
    std::vector<std::string> out;
    for (auto& line : All()) {
        // All() returned a copy, so moving out of it leaves lines_ intact for later calls.
        out.push_back(std::move(line.text));
    }
    return out;
}

std::string LogCapture::Text() const {
    std::string out;
    for (const auto& line : All()) {
        out += line.text;
    }
    return out;
}

std::vector<nlohmann::json> LogCapture::Records() const {
    std::vector<nlohmann::json> out;
    for (auto& line : All()) {
        out.push_back(std::move(line.fields));
    }
    return out;
}

namespace {

// The "msg" text of a record, or nullptr.
const std::string* messageOf(const nlohmann::json& record) {
    if (!record.is_object()) {
        return nullptr;
    }
    auto it = record.find("msg");
    // The pointer refers to the string inside record, so it is valid only while record lives and
    // is not changed.
    return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::vector<LogLine> LogCapture::With(std::string_view part) const {
    std::vector<LogLine> out;
    for (auto& line : All()) {
        const std::string* msg = messageOf(line.fields);
        if (msg != nullptr && msg->find(part) != std::string::npos) {
            // msg points into line.fields, so the move has to come after its last use.
            out.push_back(std::move(line));
        }
    }
    return out;
}

std::vector<nlohmann::json> LogCapture::Prefixed(std::string_view prefix) const {
    std::vector<nlohmann::json> out;
    for (auto& line : All()) {
        const std::string* msg = messageOf(line.fields);
        if (msg != nullptr && msg->starts_with(prefix)) {
            out.push_back(std::move(line.fields));
        }
    }
    return out;
}

CapturedFd::CapturedFd(int fd) : fd_(fd) {
    std::string pattern = "/tmp/kestrune-captured-XXXXXX";
    const int target = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (target < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return;
    }
    file_ = pattern;
    // Text still buffered in stdio was written before the capture began; flushing now sends it to
    // the old destination, not into the file.
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(target, fd_);
    ::close(target);
}

CapturedFd::~CapturedFd() {
    Restore();
    if (!file_.empty()) {
        ::unlink(file_.c_str());
    }
}

void CapturedFd::Restore() {
    if (saved_ >= 0) {
        // Buffered output belongs to the capture, so it must reach the file before the descriptor
        // is switched back.
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
}

std::string CapturedFd::Text() {
    Restore();
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kestrune::testing
