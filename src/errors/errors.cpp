#include "errors/errors.h"

#include "errors/stack.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::errors {

namespace {

// As deep as the stacks of the errors package the platform's services log.
constexpr size_t kMaxFrames = 32;
constexpr std::string_view kNewFrame = "kestrune::errors::New(";

ResponseError predefined(int64_t code, std::string_view message) {
    return ResponseError{code, std::string(message), code, std::nullopt, {}};
}

// The caller's frames, innermost first, two lines each: the function, then "\t<file>:<line>".
__attribute__((noinline)) std::string callerStack() {
    std::vector<StackFrame> frames = CallerFramesWithInlined(0, kMaxFrames + 8);
    size_t first = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].function.find(kNewFrame) != std::string::npos) {
            first = i + 1;
            break;
        }
    }
    std::string out;
    size_t written = 0;
    for (size_t i = first; i < frames.size() && written < kMaxFrames; ++i) {
        const StackFrame& frame = frames[i];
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
