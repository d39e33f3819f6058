#pragma once

// The standard process metrics, read from /proc at each exposition.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::metrics {

struct ProcessStats {
    double cpu_seconds = 0;  // user + system
    double resident_bytes = 0;
    double virtual_bytes = 0;
    double open_fds = 0;
    double max_fds = 0;
    double start_time_seconds = 0;  // since the Unix epoch
    double threads = 0;
};

// Parses the line of /proc/<pid>/stat. ticks: clock ticks per second; page: page size in bytes;
// boot_time: seconds since the epoch at boot (btime of /proc/stat). Fails on a malformed line.
std::optional<ProcessStats> ParseProcStat(std::string_view stat,
                                          double ticks,
                                          double page,
                                          double boot_time);

// This process's figures; fields it cannot read stay 0.
ProcessStats ReadProcessStats();

// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds and process_threads.
void WriteProcessMetrics(const ProcessStats& stats, std::string& out);

}  // namespace kestrune::metrics
