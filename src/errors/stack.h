#pragma once

// Call-frame resolution for callers that format stacks themselves.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::errors {

struct StackFrame {
    uintptr_t pc = 0;      // the call's address (return address minus one)
    std::string function;  // demangled; empty when unknown
    std::string file;      // source path recorded in the debug information; empty when unknown
    int line = 0;
};

// The caller's frames, innermost first, leaving out `skip` frames above the caller. Resolved
// against one process-wide libbacktrace state; thread-safe.
std::vector<StackFrame> CallerFrames(size_t skip, size_t max_frames);

// As CallerFrames, but every function inlined at a call is a frame of its own (innermost
// first), named as the debug information names it; the outermost one carries the symbol
// table's full name. This is how error stacks are printed.
std::vector<StackFrame> CallerFramesWithInlined(size_t skip, size_t max_frames);

}  // namespace kestrune::errors
