#include "util/trace.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include <fmt/format.h>

namespace kestrune::util::trace {

namespace {

std::atomic<uint64_t> incr_num{0};

}  // namespace

std::string FormatTraceID(int pid, std::chrono::system_clock::time_point now, uint64_t counter) {
    using std::chrono::floor;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    auto whole = floor<seconds>(now);
    auto millis = floor<milliseconds>(now - whole).count();
    std::time_t t = std::chrono::system_clock::to_time_t(whole);
    std::tm local{};
    localtime_r(&t, &local);
    std::string text = fmt::format("trace-id-{}-{:04d}.{:02d}.{:02d}.{:02d}.{:02d}.{:02d}", pid,
                                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                   local.tm_hour, local.tm_min, local.tm_sec);
    if (millis != 0) {
        std::string fraction = fmt::format("{:03d}", millis);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text.append(".").append(fraction);
    }
    text.append("-").append(std::to_string(counter));
    return text;
}

std::string NewTraceID(std::chrono::system_clock::time_point now, int pid) {
    uint64_t counter = incr_num.fetch_add(1, std::memory_order_relaxed) + 1;
    return FormatTraceID(pid, now, counter);
}

std::string NewTraceID() {
    static const int pid = static_cast<int>(::getpid());  // the service never forks
    return NewTraceID(std::chrono::system_clock::now(), pid);
}

}  // namespace kestrune::util::trace
