#pragma once

// Request trace identifiers: "trace-id-<pid>-<local time>-<counter>", for example
// trace-id-4242-2021.03.04.09.05.07.25-18. Thread-safe; the counter is process-wide.

#include <chrono>
#include <cstdint>
#include <string>

namespace kestrune::util::trace {

// A new identifier from the current local time, the process id and the next counter value
// (the first identifier of a process carries 1).
std::string NewTraceID();

// As NewTraceID with the clock and process id given; still takes the next counter value.
std::string NewTraceID(std::chrono::system_clock::time_point now, int pid);

// The identifier text for explicit parts: the local time as YYYY.MM.DD.HH.MM.SS followed by
// the milliseconds (truncated, trailing zeros dropped, left out when zero).
std::string FormatTraceID(int pid, std::chrono::system_clock::time_point now, uint64_t counter);

}  // namespace kestrune::util::trace
