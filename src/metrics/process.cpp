/*
 * Collects figures about the running process from /proc and system limits and prints them as
 * Prometheus text. ReadProcessStats gathers the raw input and leaves the decoding to
 * ParseProcStat, which takes all its inputs as arguments and touches no system state.
 * WriteProcessMetrics then appends the result to the caller's string. Figures that cannot be read
 * do not raise an error.
 */
#include "metrics/process.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include "metrics/registry.h"

namespace kestrune::metrics {
namespace {

// Reads to the end of the stream without asking for a size, as files under /proc report a size of
// 0. A file that cannot be opened gives an empty string.
std::string readAll(const char* path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Finds the boot time in seconds since the epoch: the number starts after the six characters of
// "btime ". Gives 0 when there is no such line.
double bootTime() {
    std::istringstream in(readAll("/proc/stat"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("btime ", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr);
        }
    }
    return 0;
}

double openFds() {
    std::error_code ec;
    double n = 0;
    // The error_code forms keep a failing directory read from throwing; the loop then ends with
    // the count so far.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    // The iterator's own descriptor is counted too; it is closed again at once.
    return n > 0 ? n - 1 : 0;
}

void writeOne(std::string& out,
              std::string_view name,
              std::string_view type,
              std::string_view help,
              double value) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name,
                       FormatValue(value));
}

}  // namespace

std::optional<ProcessStats> ParseProcStat(std::string_view stat,
                                          double ticks,
                                          double page,
                                          double boot_time) {
    // The command name in parentheses may hold spaces and parentheses: fields follow the last ')'.
    auto close = stat.rfind(')');
    // ticks is a divisor below, and sysconf reports failure as -1, so values that are not positive
    // are refused.
    if (close == std::string_view::npos || ticks <= 0) {
        return std::nullopt;
    }
    std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
    std::string_view rest = stat.substr(close + 1);
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \n");
        // For the last field end is npos, and substr then takes everything that is left.
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // Fields 14/15 utime/stime, 20 num_threads, 22 starttime, 23 vsize, 24 rss (pages).
    auto field = [&](size_t n, double& value) {
        // The kernel's numbering starts at 1 and the first two fields were cut off with the
        // command name, so field 14 is at index 11.
        const size_t index = n - 3;
        if (index >= fields.size()) {
            return false;
        }
        uint64_t parsed = 0;
        auto f = fields[index];
        auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), parsed);
        // The whole field must be an unsigned number; a minus sign or trailing characters make the
        // parse fail.
        if (ec != std::errc() || ptr != f.data() + f.size()) {
            return false;
        }
        value = static_cast<double>(parsed);
        return true;
    };
    double utime = 0;
    double stime = 0;
    double threads = 0;
    double start = 0;
    double vsize = 0;
    double rss = 0;
    // One missing or malformed field discards the whole result, so callers never see half-filled
    // figures.
    if (!field(14, utime) || !field(15, stime) || !field(20, threads) || !field(22, start) ||
        !field(23, vsize) || !field(24, rss)) {
        return std::nullopt;
    }
    ProcessStats s;
    // Times are in clock ticks: utime 250 and stime 50 at 100 ticks per second make 3 seconds.
    s.cpu_seconds = (utime + stime) / ticks;
    s.threads = threads;
    // The kernel gives the start as ticks since boot, so the boot time is added to get an epoch
    // time.
    s.start_time_seconds = boot_time + start / ticks;
    s.virtual_bytes = vsize;
    s.resident_bytes = rss * page;
    return s;
}

ProcessStats ReadProcessStats() {
    const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // Read once and kept, so the reported start time stays the same from one call to the next.
    static const double boot_time = bootTime();
    ProcessStats s =
        ParseProcStat(readAll("/proc/self/stat"), ticks, page, boot_time).value_or(ProcessStats{});
    s.open_fds = openFds();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // No limit is reported as 0, in place of the huge number RLIM_INFINITY stands for.
        s.max_fds = limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(limit.rlim_cur);
    }
    return s;
}

void WriteProcessMetrics(const ProcessStats& s, std::string& out) {
    writeOne(out, "process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.", s.cpu_seconds);
    writeOne(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
             s.resident_bytes);
    writeOne(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
             s.virtual_bytes);
    writeOne(out, "process_open_fds", "gauge", "Number of open file descriptors.", s.open_fds);
    writeOne(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
             s.max_fds);
    writeOne(out, "process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.", s.start_time_seconds);
    writeOne(out, "process_threads", "gauge", "Number of OS threads in the process.", s.threads);
}

}  // namespace kestrune::metrics
