#pragma once

// Call-frame resolution for callers that format stacks themselves.

#include <cstdint>
#include <stdexcept>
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

// The return addresses of the caller's frames, innermost first, unresolved: cheap enough to
// take where a failure is raised and resolve only when it is reported.
std::vector<uintptr_t> CallerAddresses(size_t skip, size_t max_frames);
// Resolves addresses from CallerAddresses as CallerFrames does.
std::vector<StackFrame> ResolveAddresses(const std::vector<uintptr_t>& addresses);

// A failure raised inside an HTTP handler (an answer that cannot be encoded). It keeps the
// frames of the point where it was made, the raising function first, so that the recovery
// guard can log where the handler failed rather than where the failure was caught.
class RaisedFailure : public std::runtime_error {
public:
    explicit RaisedFailure(const std::string& what);
    // skip leaves out that many more frames: a helper that only raises names its caller.
    RaisedFailure(const std::string& what, size_t skip);

    const std::vector<uintptr_t>& Addresses() const { return addresses_; }

private:
    std::vector<uintptr_t> addresses_;
};

}  // namespace kestrune::errors
