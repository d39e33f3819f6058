#include "errors/stack.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <backtrace.h>
#include <boost/stacktrace/stacktrace.hpp>

namespace kestrune::errors {

namespace {

// One state for the process: building one re-reads the debug information.
std::mutex state_mutex;  // guards state and every call that uses it
backtrace_state* state = nullptr;

void ignoreError(void* /*data*/, const char* /*msg*/, int /*errnum*/) {}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Inlined functions come first, the real one last; the last report wins for file and line of
// the outermost function, so keep the first (innermost source position) only.
int onLine(void* data, uintptr_t /*pc*/, const char* filename, int lineno, const char* function) {
    auto* frame = static_cast<StackFrame*>(data);
    if (frame->file.empty() && filename != nullptr) {
        frame->file = filename;
        frame->line = lineno;
        if (function != nullptr) {
            frame->function = demangle(function);
        }
    }
    return 0;
}

void onSymbol(
    void* data, uintptr_t /*pc*/, const char* symname, uintptr_t /*val*/, uintptr_t /*size*/) {
    auto* frame = static_cast<StackFrame*>(data);
    if (symname != nullptr && frame->function.empty()) {
        frame->function = demangle(symname);
    }
}

// Every function the debug information places at pc, innermost (inlined) first, the real one
// last; the symbol table's full name replaces the last one's unscoped name ("TestBody").
int onLineExpanded(
    void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
    auto* frames = static_cast<std::vector<StackFrame>*>(data);
    frames->push_back(StackFrame{pc, function != nullptr ? demangle(function) : "",
                                 filename != nullptr ? filename : "", lineno});
    return 0;
}

void onSymbolReplace(
    void* data, uintptr_t /*pc*/, const char* symname, uintptr_t /*val*/, uintptr_t /*size*/) {
    if (symname != nullptr) {
        static_cast<StackFrame*>(data)->function = demangle(symname);
    }
}

std::vector<uintptr_t> addressesOf(const boost::stacktrace::stacktrace& trace) {
    std::vector<uintptr_t> addresses;
    addresses.reserve(trace.size());
    for (const auto& captured : trace) {
        addresses.push_back(reinterpret_cast<uintptr_t>(captured.address()));
    }
    return addresses;
}

// Resolves the captured frames under the process-wide state.
std::vector<StackFrame> resolve(const std::vector<uintptr_t>& addresses, bool with_inlined) {
    std::vector<StackFrame> frames;
    frames.reserve(addresses.size());
    std::scoped_lock lock(state_mutex);
    if (state == nullptr) {
        state = backtrace_create_state(nullptr, 0, ignoreError, nullptr);
    }
    for (const uintptr_t address : addresses) {
        if (address == 0) {
            continue;
        }
        const uintptr_t pc = address - 1;  // the call sits one byte before the return address
        if (with_inlined) {
            size_t before = frames.size();
            backtrace_pcinfo(state, pc, onLineExpanded, ignoreError, &frames);
            if (frames.size() == before) {
                frames.push_back(StackFrame{pc, "", "", 0});
            }
            backtrace_syminfo(state, pc, onSymbolReplace, ignoreError, &frames.back());
            continue;
        }
        StackFrame frame;
        frame.pc = pc;
        backtrace_pcinfo(state, frame.pc, onLine, ignoreError, &frame);
        backtrace_syminfo(state, frame.pc, onSymbol, ignoreError, &frame);
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace

__attribute__((noinline)) std::vector<StackFrame> CallerFrames(size_t skip, size_t max_frames) {
    return resolve(addressesOf(boost::stacktrace::stacktrace(skip + 1, max_frames)), false);
}

__attribute__((noinline)) std::vector<StackFrame> CallerFramesWithInlined(size_t skip,
                                                                          size_t max_frames) {
    return resolve(addressesOf(boost::stacktrace::stacktrace(skip + 1, max_frames)), true);
}

__attribute__((noinline)) std::vector<uintptr_t> CallerAddresses(size_t skip, size_t max_frames) {
    return addressesOf(boost::stacktrace::stacktrace(skip + 1, max_frames));
}

std::vector<StackFrame> ResolveAddresses(const std::vector<uintptr_t>& addresses) {
    return resolve(addresses, false);
}

namespace {
constexpr size_t kRaisedFrames = 64;
}  // namespace

// Not inlined, so that skipping one frame leaves out exactly the constructor.
__attribute__((noinline)) RaisedFailure::RaisedFailure(const std::string& what)
    : std::runtime_error(what), addresses_(CallerAddresses(1, kRaisedFrames)) {}

__attribute__((noinline)) RaisedFailure::RaisedFailure(const std::string& what, size_t skip)
    : std::runtime_error(what), addresses_(CallerAddresses(skip + 1, kRaisedFrames)) {}

}  // namespace kestrune::errors
