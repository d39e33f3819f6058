#include "errors/errors.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <backtrace.h>

namespace kestrune::errors {

namespace {

// As deep as the stacks of the errors package the platform's services log.
constexpr size_t kMaxFrames = 32;
constexpr std::string_view kNewFrame = "kestrune::errors::New(";

ResponseError predefined(int64_t code, std::string_view message) {
    return ResponseError{code, std::string(message), code, std::nullopt, {}};
}

void ignoreBacktraceError(void* /*data*/, const char* /*msg*/, int /*errnum*/) {}

// One state for the whole process: libbacktrace reads the debug information once and, made
// with threaded = 1, serves all threads. (Boost.Stacktrace's backend builds a state per thread,
// costing a full debug-info read and its memory on every new thread.)
backtrace_state* processState() {
    static backtrace_state* state =
        backtrace_create_state(nullptr, 1, ignoreBacktraceError, nullptr);
    return state;
}

std::string demangle(const char* name) {
    if (name == nullptr) {
        return "unknown";
    }
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct Frame {
    uintptr_t pc = 0;
    std::string function;
    std::string file;
    int line = 0;
};

// Enough raw frames for New's own, inlined helpers and kMaxFrames callers.
constexpr size_t kMaxRawFrames = kMaxFrames * 3;

void onSymbol(
    void* data, uintptr_t /*pc*/, const char* symname, uintptr_t /*val*/, uintptr_t /*size*/) {
    if (symname != nullptr) {
        static_cast<Frame*>(data)->function = demangle(symname);
    }
}

int onFrame(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
    auto* frames = static_cast<std::vector<Frame>*>(data);
    Frame frame;
    frame.pc = pc;
    frame.file = filename != nullptr ? filename : "";
    frame.line = lineno;
    frame.function = function != nullptr ? demangle(function) : "";
    frames->push_back(std::move(frame));
    return frames->size() >= kMaxRawFrames ? 1 : 0;
}

// The caller's frames as Go's "%+v" prints a stack: "func\n\tfile:line" per frame.
std::string callerStack() {
    std::vector<Frame> frames;
    backtrace_full(processState(), 0, onFrame, ignoreBacktraceError, &frames);
    // Debug info names a function without its scope ("TestBody"); the symbol table has the full
    // name. Inlined calls share their caller's pc, so only the last frame of a pc is the symbol.
    size_t first = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i + 1 == frames.size() || frames[i + 1].pc != frames[i].pc) {
            backtrace_syminfo(processState(), frames[i].pc, onSymbol, ignoreBacktraceError,
                              &frames[i]);
        }
        if (first == 0 && frames[i].function.find(kNewFrame) != std::string::npos) {
            first = i + 1;
        }
    }
    std::string out;
    size_t written = 0;
    for (size_t i = first; i < frames.size() && written < kMaxFrames; ++i) {
        const Frame& frame = frames[i];
        if (frame.function.empty() && frame.file.empty()) {
            continue;  // nothing known, e.g. the end of the chain
        }
        if (!out.empty()) {
            out.push_back('\n');
        }
        out.append(frame.function.empty() ? "unknown" : frame.function).append("\n\t");
        out.append(frame.file.empty() ? "??" : frame.file)
            .append(":")
            .append(std::to_string(frame.line));
        ++written;
    }
    return out;
}

}  // namespace

std::string ResponseError::Text() const {
    return ERR ? ERR->Text() : Message;
}

Error ToError(ResponseError err) {
    std::string text = err.Text();
    return Error::WithDetail(std::move(text), std::move(err));
}

// Function-local statics: ready whenever they are first asked for, also from other static
// initialisers, and initialised once even with concurrent first calls.
const ResponseError& ErrBadRequest() {
    static const ResponseError kErr = predefined(400, "请求发生错误");
    return kErr;
}

const ResponseError& ErrInvalidParent() {
    static const ResponseError kErr = predefined(400, "无效的父级节点");
    return kErr;
}

const ResponseError& ErrNotAllowDeleteWithChild() {
    static const ResponseError kErr = predefined(400, "含有子级，不能删除");
    return kErr;
}

const ResponseError& ErrNotAllowDelete() {
    static const ResponseError kErr = predefined(400, "资源不允许删除");
    return kErr;
}

const ResponseError& ErrInvalidUserName() {
    static const ResponseError kErr = predefined(400, "无效的用户名");
    return kErr;
}

const ResponseError& ErrInvalidPassword() {
    static const ResponseError kErr = predefined(400, "无效的密码");
    return kErr;
}

const ResponseError& ErrInvalidUser() {
    static const ResponseError kErr = predefined(400, "无效的用户");
    return kErr;
}

const ResponseError& ErrUserDisable() {
    static const ResponseError kErr = predefined(400, "用户被禁用，请联系管理员");
    return kErr;
}

const ResponseError& ErrNoPerm() {
    static const ResponseError kErr = predefined(401, "无访问权限");
    return kErr;
}

const ResponseError& ErrInvalidToken() {
    static const ResponseError kErr = predefined(401, "令牌失效");
    return kErr;
}

const ResponseError& ErrNotToken() {
    static const ResponseError kErr = predefined(401, "未找到令牌");
    return kErr;
}

const ResponseError& ErrNotFound() {
    static const ResponseError kErr = predefined(404, "资源不存在");
    return kErr;
}

const ResponseError& ErrMethodNotAllow() {
    static const ResponseError kErr = predefined(405, "方法不被允许");
    return kErr;
}

const ResponseError& ErrTooManyRequests() {
    static const ResponseError kErr = predefined(429, "请求过于频繁");
    return kErr;
}

const ResponseError& ErrInternalServer() {
    static const ResponseError kErr = predefined(500, "服务器发生错误");
    return kErr;
}

__attribute__((noinline)) Error New(std::string text) {
    return Error(std::move(text)).WithStack(callerStack());
}

}  // namespace kestrune::errors
