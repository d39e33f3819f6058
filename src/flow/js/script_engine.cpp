#include "flow/js/script_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "flow/js/jsc_library.h"
#include "flow/js/library_texts.h"
#include "flow/js/loading.h"
#include "util/plain_text.h"
#include "util/redact.h"

namespace kestrune::flow::js {
namespace {

constexpr std::string_view kMsgRunFailed = "脚本执行错误,";
constexpr std::string_view kMsgNoHandler = "脚本函数获取错误";
constexpr std::string_view kMsgCallFailed = "脚本函数执行错误,";
constexpr std::string_view kArgsLinePrefix = "脚本处理的值 ";
constexpr std::string_view kProgramLinePrefix = "脚本 ";
constexpr std::string_view kModuleHead =
    "(function (exports, require, module, __filename, __dirname) { ";
constexpr std::string_view kModuleTail = "\n})";

constexpr std::string_view kMsgOverMemory = "memory limit of {} MB exceeded";

constexpr int64_t kDefaultTimeLimitMs = 300'000;
constexpr int64_t kDefaultMemoryLimitMb = 256;
// How often a running script is looked at for its time and its heap (time of its thread).
constexpr std::chrono::milliseconds kWatchInterval{25};
// A heap larger than this is collected while its script runs (see watchScript).
constexpr double kCollectAbove = 32.0 * 1024 * 1024;
// A thread whose heap holds more than this after an evaluation drops it: the next evaluation
// starts on a fresh one, and the pages go back to the system. Below it the heap is kept, with
// the libraries compiled; both libraries in a fresh global object take about 5 MB.
constexpr double kKeptHeapBytes = 32.0 * 1024 * 1024;
// The heap is measured after an evaluation that ran long enough to be watched, and once short
// ones have taken kMeasureAfter of the thread's time together: a short one allocates little,
// and the collector keeps a heap of short ones near kKeptHeapBytes by itself. Reading the heap's
// size walks it (about 3 ms with the libraries' garbage of a few evaluations), so it is paid
// for by time rather than by count: 1-2% of the time of any mix of evaluations.
constexpr std::chrono::milliseconds kMeasureAfter{200};
// Results nested deeper than this (or cyclic) are cut off with null rather than overflowing the
// native stack.
constexpr int kMaxResultDepth = 1000;

std::atomic<int64_t> time_limit_ms{kDefaultTimeLimitMs};
std::atomic<int64_t> memory_limit_mb{kDefaultMemoryLimitMb};

std::mutex module_root_mutex;
std::string module_root;  // guarded by module_root_mutex; empty: require may load any file

std::string moduleRoot() {
    std::scoped_lock lock(module_root_mutex);
    return module_root;
}

// The real path of path (symbolic links and ".." resolved) when the module root allows it: any
// existing path without a root, otherwise only paths inside the root's tree. nullopt when the
// path does not exist or lies outside.
std::optional<std::string> allowedPath(const std::string& path) {
    const std::string root = moduleRoot();
    if (root.empty()) {
        return path;
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string real(resolved);
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's buffer
    const bool inside = root == "/" || real == root ||
                        (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                         real[root.size()] == '/');
    if (!inside) {
        return std::nullopt;
    }
    return real;
}

// Owns one JSStringRef.
class JsString {
public:
    explicit JsString(std::string_view text) {
        std::string copy(text);
        ref_ = Jsc().JSStringCreateWithUTF8CString(copy.c_str());
    }
    explicit JsString(const char* text) : ref_(Jsc().JSStringCreateWithUTF8CString(text)) {}
    explicit JsString(JSStringRef adopted) : ref_(adopted) {}
    ~JsString() {
        if (ref_ != nullptr) {
            Jsc().JSStringRelease(ref_);
        }
    }
    JsString(const JsString&) = delete;
    JsString& operator=(const JsString&) = delete;
    JSStringRef get() const { return ref_; }

private:
    JSStringRef ref_;
};

std::string toUtf8(JSStringRef str) {
    size_t max = Jsc().JSStringGetMaximumUTF8CStringSize(str);
    std::string out(max, '\0');
    size_t written = Jsc().JSStringGetUTF8CString(str, out.data(), max);
    out.resize(written > 0 ? written - 1 : 0);  // written counts the terminating NUL
    return out;
}

// ToString of a value; on a throwing conversion, *exception is set and "" returned.
std::string valueToString(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
    JSStringRef str = Jsc().JSValueToStringCopy(ctx, value, exception);
    if (str == nullptr) {
        return {};
    }
    JsString owned(str);
    return toUtf8(str);
}

// The text of a thrown value, e.g. "SyntaxError: Unexpected token ';'".
std::string exceptionText(JSContextRef ctx, JSValueRef exception) {
    JSValueRef again = nullptr;
    std::string text = valueToString(ctx, exception, &again);
    if (again != nullptr) {
        return "exception";
    }
    return text;
}

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Process-wide engine options, before the first VM exists. Every evaluation runs the libraries'
// start-up code afresh, in a new global object, so code compiled by one evaluation never serves
// the next: the optimizing tiers (compiled on background threads) are off, and the baseline
// tier starts only after far more iterations than the default, so start-up code stays in the
// interpreter while a genuinely long loop is still compiled within a few milliseconds. Measured
// against the defaults: about 20% less time per evaluation with both libraries, and a 10^7-step
// numeric loop about 15% slower instead of 3.5 times slower with the baseline tier off.
//
// The collector: nearly everything an evaluation allocates is garbage once it returns, but a
// young-generation collection in the middle of an evaluation promotes what is live at that
// moment to the old generation, where it stays until the next full collection, so the heap grew
// to several times its live size and evaluations ran over cold memory. Full collections only keep
// it small; the heap is a few MB per thread, so one marker on the evaluating thread beats waking
// helper threads for it (each job thread has its own heap, and the machine rarely has a core to
// spare).
void configureEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int kJitThreshold = 1'000'000;
        Jsc().jsc_options_set_boolean(JSC_OPTIONS_USE_DFG, FALSE);
        Jsc().jsc_options_set_boolean(JSC_OPTIONS_USE_FTL, FALSE);
        Jsc().jsc_options_set_int("thresholdForJITAfterWarmUp", kJitThreshold);
        Jsc().jsc_options_set_int("thresholdForJITSoon", kJitThreshold);
        Jsc().jsc_options_set_boolean("useGenerationalGC", FALSE);
        Jsc().jsc_options_set_boolean("useConcurrentGC", FALSE);
        Jsc().jsc_options_set_uint("numberOfGCMarkers", 1);
        // Global objects are open to a remote debugger unless told otherwise: each one would
        // be registered with the process-wide inspector (under its lock) on creation and
        // unregistered on release, and a script's globals are nobody's to inspect.
        if (Jsc().SetInspectionEnabledByDefault != nullptr) {
            Jsc().SetInspectionEnabledByDefault(false);
        }
    });
}

bool isIdentChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// The next run of identifier characters at or after i (empty at the end); i moves past it.
std::string_view nextWord(std::string_view text, size_t& i) {
    while (i < text.size() && !isIdentChar(text[i])) {
        ++i;
    }
    size_t start = i;
    while (i < text.size() && isIdentChar(text[i])) {
        ++i;
    }
    return text.substr(start, i - start);
}

// Where a text would start in "%s;%s;%s;": its line (from 1) and, as blanks, the columns before
// it on that line. Running a piece on its own from that line behind those blanks gives the same
// line and column numbers (Error .line/.column/.stack) as the whole text.
struct Placement {
    int line = 1;
    std::string blanks;
};

Placement placementAfter(std::string_view before) {
    Placement at;
    size_t line_start = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == '\n') {
            ++at.line;
            line_start = i + 1;
        }
    }
    at.blanks.assign(before.size() - line_start, ' ');
    return at;
}

// The library texts as the engine runs them, made once, and the identifiers they use.
struct Library {
    // Lodash behind line breaks and blanks up to its place after Moment ";": a compiled script
    // (JSScriptRef) ignores the start line it is given.
    std::string lodash;
    Placement program;  // after Moment ";" Lodash ";", run with its start line
    std::unordered_set<std::string> tokens;
};

const Library& library() {
    static const Library lib = [] {
        Library l;
        std::string moment_part = std::string(Moment()) + ";";
        Placement lodash_at = placementAfter(moment_part);
        l.lodash = std::string(static_cast<size_t>(lodash_at.line - 1), '\n') + lodash_at.blanks +
                   std::string(Lodash());
        l.program = placementAfter(moment_part + std::string(Lodash()) + ";");
        for (std::string_view text : {Moment(), Lodash()}) {
            size_t i = 0;
            for (auto word = nextWord(text, i); !word.empty(); word = nextWord(text, i)) {
                l.tokens.emplace(word);
            }
        }
        return l;
    }();
    return lib;
}

// One context group (one JavaScriptCore VM) per thread: compiled code is cached per VM by source
// text, so the libraries are parsed once per thread, while every evaluation still gets its own
// global object.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { Drop(); }

    JSContextGroupRef Get() {
        if (group_ == nullptr) {
            configureEngine();
            group_ = Jsc().JSContextGroupCreate();
        }
        return group_;
    }
    // The built-in texts compiled for this group: 0 Moment, 1 Lodash, 2 the runtime.
    JSScriptRef Script(size_t which) {
        if (scripts_[which] == nullptr) {
            std::string_view text = which == 0   ? Moment()
                                    : which == 1 ? std::string_view(library().lodash)
                                                 : Runtime();
            scripts_[which] = Jsc().JSScriptCreateReferencingImmortalASCIIText(
                Get(), nullptr, 1, text.data(), text.size(), nullptr, nullptr);
        }
        return scripts_[which];
    }

    // Whether an evaluation that took `spent` of the thread's time should read the heap's size:
    // once every kMeasureAfter of evaluations.
    bool DueForMeasure(std::chrono::nanoseconds spent) {
        unmeasured_ += spent;
        if (unmeasured_ < kMeasureAfter) {
            return false;
        }
        unmeasured_ = std::chrono::nanoseconds{0};
        return true;
    }

    void Drop() {
        unmeasured_ = std::chrono::nanoseconds{0};
        for (auto& script : scripts_) {
            if (script != nullptr) {
                Jsc().JSScriptRelease(script);
                script = nullptr;
            }
        }
        if (group_ != nullptr) {
            Jsc().JSContextGroupRelease(group_);
            group_ = nullptr;
        }
    }

private:
    JSContextGroupRef group_ = nullptr;
    std::array<JSScriptRef, 3> scripts_{};
    std::chrono::nanoseconds unmeasured_{0};  // thread time of evaluations since the last look
};

thread_local ThreadGroup thread_group;

// Runs one of the built-in texts in ctx's global object.
JSValueRef evaluateBuiltIn(JSContextRef ctx, size_t which, JSValueRef* exception) {
    JSScriptRef script = thread_group.Script(which);
    if (script == nullptr) {  // the texts are fixed at build time; this is a broken build
        JsString text("built-in script does not compile");
        *exception = Jsc().JSValueMakeString(ctx, text.get());
        return nullptr;
    }
    return Jsc().JSScriptEvaluate(ctx, script, nullptr, exception);
}

// Whether a name declared by the program could meet the libraries' own code when everything is
// one script: hoisted functions and global let/const/class bindings are created before the
// libraries run, so a program declaring e.g. `function Object` or `let moment` changes what the
// libraries see.
bool declaresLibraryName(std::string_view program, const Library& lib) {
    if (program.find('\\') != std::string_view::npos) {
        return true;  // \u escapes can spell any identifier
    }
    size_t i = 0;
    for (auto word = nextWord(program, i); !word.empty(); word = nextWord(program, i)) {
        bool binding = word == "let" || word == "const" || word == "class";
        if (!binding && word != "function") {
            continue;
        }
        size_t j = i;
        while (j < program.size() &&
               (program[j] == ' ' || program[j] == '\t' || program[j] == '\n' ||
                program[j] == '\r' || program[j] == '*')) {
            ++j;
        }
        if (binding && j < program.size() && (program[j] == '{' || program[j] == '[')) {
            return true;  // destructuring: names not worth picking out
        }
        size_t name_end = j;
        while (name_end < program.size() && isIdentChar(program[name_end])) {
            ++name_end;
        }
        std::string name(program.substr(j, name_end - j));
        if (!name.empty() && (name == "moment" || name == "_" || lib.tokens.count(name) > 0)) {
            return true;
        }
    }
    return false;
}

// Words after which "[" opens an array literal, not a member access.
bool isKeywordBeforeExpression(std::string_view word) {
    static constexpr std::string_view kWords[] = {"return", "typeof", "in",         "of",   "case",
                                                  "void",   "delete", "throw",      "new",  "else",
                                                  "do",     "yield",  "instanceof", "await"};
    for (std::string_view w : kWords) {
        if (word == w) {
            return true;
        }
    }
    return false;
}

// Whether the program could reach the library globals, or the global object itself, in any
// way; only a program that plainly cannot gets them lazily. Over-cautious on purpose: a false
// alarm costs time, a miss would let a script see that a library had not run yet.
bool mayTouchLibraries(std::string_view program) {
    static constexpr std::string_view kWords[] = {
        "moment",  "_",           "this",    "global", "eval",    "Function", "Object",
        "Reflect", "constructor", "require", "define", "exports", "module",   "Getter",
        "Setter",  "Descriptor",  "import",  "`",      "\\",      "prototype"};
    for (std::string_view w : kWords) {
        if (program.find(w) != std::string_view::npos) {
            return true;
        }
    }
    // Computed member access with anything but a plain quoted name or an index: x[a + b].
    for (size_t i = 0; i < program.size(); ++i) {
        if (program[i] != '[') {
            continue;
        }
        size_t p = i;
        while (p > 0 && (program[p - 1] == ' ' || program[p - 1] == '\t' ||
                         program[p - 1] == '\n' || program[p - 1] == '\r')) {
            --p;
        }
        bool member =
            p > 0 && (isIdentChar(program[p - 1]) || program[p - 1] == ')' ||
                      program[p - 1] == ']' || program[p - 1] == '"' || program[p - 1] == '\'');
        if (member && isIdentChar(program[p - 1])) {
            size_t w = p;
            while (w > 0 && isIdentChar(program[w - 1])) {
                --w;
            }
            member = !isKeywordBeforeExpression(program.substr(w, p - w));
        }
        if (!member) {
            continue;
        }
        size_t j = i + 1;
        if (j < program.size() && (program[j] == '"' || program[j] == '\'')) {
            char q = program[j];
            size_t close = program.find(q, j + 1);
            if (close == std::string_view::npos || close + 1 >= program.size() ||
                program[close + 1] != ']') {
                return true;
            }
            i = close + 1;
            continue;
        }
        while (j < program.size() && program[j] >= '0' && program[j] <= '9') {
            ++j;
        }
        if (j == i + 1 || j >= program.size() || program[j] != ']') {
            return true;
        }
    }
    return false;
}

// Native hooks of runtime.js -------------------------------------------------------------------

std::string argText(
    JSContextRef ctx, size_t argc, const JSValueRef argv[], size_t i, JSValueRef* exception) {
    if (i >= argc) {
        return {};
    }
    return valueToString(ctx, argv[i], exception);
}

std::string logPrefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// write(text): one console line on standard error, in one write so lines never tear.
JSValueRef nativeWrite(JSContextRef ctx,
                       JSObjectRef /*function*/,
                       JSObjectRef /*self*/,
                       size_t argc,
                       const JSValueRef argv[],
                       JSValueRef* exception) {
    std::string text = argText(ctx, argc, argv, 0, exception);
    if (*exception != nullptr) {
        return nullptr;
    }
    std::string line = logPrefix();
    line.append(util::RedactText(text)).push_back('\n');
    writeAll(2, line);
    return Jsc().JSValueMakeUndefined(ctx);
}

// stat(path): 1 for a regular file, 2 for a directory, 0 otherwise (outside the module root
// included, so that such a module cannot be found).
JSValueRef nativeStat(JSContextRef ctx,
                      JSObjectRef /*function*/,
                      JSObjectRef /*self*/,
                      size_t argc,
                      const JSValueRef argv[],
                      JSValueRef* exception) {
    std::string path = argText(ctx, argc, argv, 0, exception);
    if (*exception != nullptr) {
        return nullptr;
    }
    struct stat st {};
    int kind = 0;
    if (auto allowed = allowedPath(path); allowed && ::stat(allowed->c_str(), &st) == 0) {
        kind = S_ISREG(st.st_mode) ? 1 : S_ISDIR(st.st_mode) ? 2 : 0;
    }
    return Jsc().JSValueMakeNumber(ctx, kind);
}

// read(path): the file's text, or undefined when it cannot be read.
JSValueRef nativeRead(JSContextRef ctx,
                      JSObjectRef /*function*/,
                      JSObjectRef /*self*/,
                      size_t argc,
                      const JSValueRef argv[],
                      JSValueRef* exception) {
    std::string path = argText(ctx, argc, argv, 0, exception);
    if (*exception != nullptr) {
        return nullptr;
    }
    auto allowed = allowedPath(path);
    if (!allowed) {
        return Jsc().JSValueMakeUndefined(ctx);
    }
    std::ifstream in(*allowed, std::ios::binary);
    if (!in) {
        return Jsc().JSValueMakeUndefined(ctx);
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    JsString str(text);
    return Jsc().JSValueMakeString(ctx, str.get());
}

// compile(text, filename): the module text wrapped in a function, named after its file.
JSValueRef nativeCompile(JSContextRef ctx,
                         JSObjectRef /*function*/,
                         JSObjectRef /*self*/,
                         size_t argc,
                         const JSValueRef argv[],
                         JSValueRef* exception) {
    std::string text = argText(ctx, argc, argv, 0, exception);
    if (*exception != nullptr) {
        return nullptr;
    }
    std::string filename = argText(ctx, argc, argv, 1, exception);
    if (*exception != nullptr) {
        return nullptr;
    }
    if (text.rfind("#!", 0) == 0) {
        size_t eol = text.find('\n');
        text.replace(0, eol == std::string::npos ? text.size() : eol, "");
    }
    std::string wrapped;
    wrapped.reserve(kModuleHead.size() + text.size() + kModuleTail.size());
    wrapped.append(kModuleHead).append(text).append(kModuleTail);
    JsString source(wrapped);
    JsString url(filename);
    return Jsc().JSEvaluateScript(ctx, source.get(), nullptr, url.get(), 1, exception);
}

// load(index): runs Moment (0) or Lodash (1) in the global object.
JSValueRef nativeLoad(JSContextRef ctx,
                      JSObjectRef /*function*/,
                      JSObjectRef /*self*/,
                      size_t argc,
                      const JSValueRef argv[],
                      JSValueRef* exception) {
    double index = argc > 0 ? Jsc().JSValueToNumber(ctx, argv[0], exception) : 0;
    if (*exception != nullptr) {
        return nullptr;
    }
    evaluateBuiltIn(ctx, index == 0 ? 0 : 1, exception);
    return Jsc().JSValueMakeUndefined(ctx);
}

void setProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value) {
    JsString key(name);
    Jsc().JSObjectSetProperty(ctx, object, key.get(), value, kJSPropertyAttributeNone, nullptr);
}

JSValueRef getProperty(JSContextRef ctx,
                       JSObjectRef object,
                       const char* name,
                       JSValueRef* exception) {
    JsString key(name);
    return Jsc().JSObjectGetProperty(ctx, object, key.get(), exception);
}

// One number of the heap statistics of ctx's group, 0 when it cannot be read.
double heapFigure(JSContextRef ctx, const char* name) {
    JSObjectRef stats = Jsc().JSGetMemoryUsageStatistics(ctx);
    if (stats == nullptr) {
        return 0;
    }
    JSValueRef exception = nullptr;
    JSValueRef value = getProperty(ctx, stats, name, &exception);
    if (exception != nullptr || value == nullptr) {
        return 0;
    }
    double bytes = Jsc().JSValueToNumber(ctx, value, &exception);
    return exception != nullptr || !std::isfinite(bytes) ? 0 : bytes;
}

void setFunction(JSContextRef ctx,
                 JSObjectRef object,
                 const char* name,
                 JSObjectCallAsFunctionCallback callback) {
    JsString key(name);
    JSObjectRef fn = Jsc().JSObjectMakeFunctionWithCallback(ctx, key.get(), callback);
    Jsc().JSObjectSetProperty(ctx, object, key.get(), fn, kJSPropertyAttributeNone, nullptr);
}

std::string currentDir() {
    std::string buf(4096, '\0');
    if (::getcwd(buf.data(), buf.size()) == nullptr) {
        return "/";
    }
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

// Result conversion ------------------------------------------------------------------------

class ResultConverter {
public:
    ResultConverter(JSContextRef ctx, JSObjectRef keys) : ctx_(ctx), keys_(keys) {}

    // Functions, symbols and undefined have no native form: null, or left out as object members.
    util::json::Value Convert(JSValueRef value, int depth, bool* omit, JSValueRef* exception) {
        *omit = false;
        switch (Jsc().JSValueGetType(ctx_, value)) {
            case kJSTypeUndefined:
                *omit = true;
                return nullptr;
            case kJSTypeNull:
                return nullptr;
            case kJSTypeBoolean:
                return Jsc().JSValueToBoolean(ctx_, value);
            case kJSTypeNumber:
                return number(Jsc().JSValueToNumber(ctx_, value, exception));
            case kJSTypeString:
                return valueToString(ctx_, value, exception);
            case kJSTypeSymbol:
                *omit = true;
                return nullptr;
            case kJSTypeBigInt: {
                std::string digits = valueToString(ctx_, value, exception);
                try {
                    size_t used = 0;
                    long long n = std::stoll(digits, &used);
                    if (used == digits.size()) {
                        return static_cast<int64_t>(n);
                    }
                } catch (const std::exception&) {
                    // out of range: as a double below
                }
                return std::strtod(digits.c_str(), nullptr);
            }
            case kJSTypeObject:
                break;
        }
        JSObjectRef object = Jsc().JSValueToObject(ctx_, value, exception);
        if (object == nullptr) {
            return nullptr;
        }
        if (Jsc().JSObjectIsFunction(ctx_, object)) {
            *omit = true;
            return nullptr;
        }
        if (depth >= kMaxResultDepth) {
            return nullptr;
        }
        for (JSObjectRef open : path_) {
            if (Jsc().JSValueIsStrictEqual(ctx_, open, object)) {
                return nullptr;  // a cycle
            }
        }
        path_.push_back(object);
        util::json::Value out = Jsc().JSValueIsArray(ctx_, object)
                                    ? convertArray(object, depth, exception)
                                    : convertObject(object, depth, exception);
        path_.pop_back();
        return out;
    }

private:
    static util::json::Value number(double d) {
        constexpr double kLimit = 9223372036854775808.0;  // 2^63
        if (std::isfinite(d) && d == std::trunc(d) && d > -kLimit && d < kLimit) {
            return static_cast<int64_t>(d);
        }
        return d;
    }

    util::json::Value convertArray(JSObjectRef array, int depth, JSValueRef* exception) {
        util::json::Value out = util::json::Value::array();
        JSValueRef length_value = getProperty(ctx_, array, "length", exception);
        if (*exception != nullptr) {
            return out;
        }
        double length = Jsc().JSValueToNumber(ctx_, length_value, exception);
        for (unsigned i = 0; *exception == nullptr && i < length; ++i) {
            JSValueRef item = Jsc().JSObjectGetPropertyAtIndex(ctx_, array, i, exception);
            if (*exception != nullptr) {
                break;
            }
            bool omit = false;
            util::json::Value v = Convert(item, depth + 1, &omit, exception);
            out.push_back(omit ? util::json::Value(nullptr) : std::move(v));
        }
        return out;
    }

    util::json::Value convertObject(JSObjectRef object, int depth, JSValueRef* exception) {
        util::json::Value out = util::json::Value::object();
        JSValueRef arg = object;
        JSValueRef keys_value =
            Jsc().JSObjectCallAsFunction(ctx_, keys_, nullptr, 1, &arg, exception);
        if (*exception != nullptr) {
            return out;
        }
        JSObjectRef keys = Jsc().JSValueToObject(ctx_, keys_value, exception);
        if (keys == nullptr) {
            return out;
        }
        JSValueRef length_value = getProperty(ctx_, keys, "length", exception);
        double length = Jsc().JSValueToNumber(ctx_, length_value, exception);
        for (unsigned i = 0; *exception == nullptr && i < length; ++i) {
            JSValueRef key = Jsc().JSObjectGetPropertyAtIndex(ctx_, keys, i, exception);
            if (*exception != nullptr) {
                break;
            }
            JSStringRef name = Jsc().JSValueToStringCopy(ctx_, key, exception);
            if (name == nullptr) {
                break;
            }
            JsString owned(name);
            JSValueRef item = Jsc().JSObjectGetProperty(ctx_, object, name, exception);
            if (*exception != nullptr) {
                break;
            }
            bool omit = false;
            util::json::Value v = Convert(item, depth + 1, &omit, exception);
            if (!omit) {
                out[toUtf8(name)] = std::move(v);
            }
        }
        return out;
    }

    JSContextRef ctx_;
    JSObjectRef keys_;
    std::vector<JSObjectRef> path_;
};

// One evaluation: owns the global context.
class Evaluation {
public:
    explicit Evaluation(JSContextGroupRef group)
        : ctx_(Jsc().JSGlobalContextCreateInGroup(group, nullptr)) {}
    // No JSGarbageCollect here: it only reports the abandoned graph, which the release does
    // too, and measured neither faster nor smaller (RSS stays flat either way).
    ~Evaluation() { Jsc().JSGlobalContextRelease(ctx_); }
    Evaluation(const Evaluation&) = delete;
    Evaluation& operator=(const Evaluation&) = delete;

    // Bytes the group's heap holds now, garbage not yet collected included.
    double HeapCapacity() const { return heapFigure(ctx_, "heapCapacity"); }

    Result<ScriptValue> Run(std::string_view program,
                            const std::vector<util::json::Value>& args,
                            Loading mode) {
        JSValueRef exception = nullptr;
        JSObjectRef invoke = nullptr;
        JSObjectRef keys = nullptr;
        if (!setUp(mode == Loading::kLazy, &invoke, &keys, &exception)) {
            return Wrap(kMsgRunFailed, "", Error(exceptionText(ctx_, exception)));
        }
        if (!runProgram(program, mode, &exception)) {
            return Wrap(kMsgRunFailed, "", Error(exceptionText(ctx_, exception)));
        }

        JSObjectRef global = Jsc().JSContextGetGlobalObject(ctx_);
        JSValueRef handler = getProperty(ctx_, global, "handler", &exception);
        if (exception != nullptr || handler == nullptr || !Jsc().JSValueIsObject(ctx_, handler) ||
            !Jsc().JSObjectIsFunction(ctx_, Jsc().JSValueToObject(ctx_, handler, nullptr))) {
            return Fail(std::string(kMsgNoHandler));
        }

        JSObjectRef list = Jsc().JSObjectMakeArray(ctx_, 0, nullptr, &exception);
        for (size_t i = 0; exception == nullptr && i < args.size(); ++i) {
            std::string json =
                args[i].dump(-1, ' ', false, util::json::Value::error_handler_t::replace);
            JsString text(json);
            JSValueRef value = Jsc().JSValueMakeFromJSONString(ctx_, text.get());
            Jsc().JSObjectSetPropertyAtIndex(ctx_, list, static_cast<unsigned>(i),
                                             value != nullptr ? value : Jsc().JSValueMakeNull(ctx_),
                                             &exception);
        }
        JSValueRef call_args[] = {handler, list};
        JSValueRef result =
            exception == nullptr
                ? Jsc().JSObjectCallAsFunction(ctx_, invoke, nullptr, 2, call_args, &exception)
                : nullptr;
        if (exception != nullptr) {
            return Wrap(kMsgCallFailed, "", Error(exceptionText(ctx_, exception)));
        }

        ScriptValue out;
        ResultConverter converter(ctx_, keys);
        bool omit = false;
        out.native = converter.Convert(result, 0, &omit, &exception);
        if (exception == nullptr) {
            out.text = valueToString(ctx_, result, &exception);
        }
        if (exception != nullptr) {
            return Wrap(kMsgCallFailed, "", Error(exceptionText(ctx_, exception)));
        }
        return out;
    }

private:
    bool setUp(bool lazy, JSObjectRef* invoke, JSObjectRef* keys, JSValueRef* exception) {
        JSValueRef setup_value = evaluateBuiltIn(ctx_, 2, exception);
        if (*exception != nullptr) {
            return false;
        }
        JSObjectRef setup = Jsc().JSValueToObject(ctx_, setup_value, exception);
        if (setup == nullptr) {
            return false;
        }
        JSObjectRef native = Jsc().JSObjectMake(ctx_, nullptr, nullptr);
        setFunction(ctx_, native, "write", nativeWrite);
        setFunction(ctx_, native, "stat", nativeStat);
        setFunction(ctx_, native, "read", nativeRead);
        setFunction(ctx_, native, "compile", nativeCompile);
        setFunction(ctx_, native, "load", nativeLoad);
        JsString cwd(currentDir());
        setProperty(ctx_, native, "cwd", Jsc().JSValueMakeString(ctx_, cwd.get()));
        setProperty(ctx_, native, "lazy", Jsc().JSValueMakeBoolean(ctx_, lazy));

        JSValueRef setup_args[] = {Jsc().JSContextGetGlobalObject(ctx_), native};
        JSValueRef hooks_value =
            Jsc().JSObjectCallAsFunction(ctx_, setup, nullptr, 2, setup_args, exception);
        if (*exception != nullptr) {
            return false;
        }
        JSObjectRef hooks = Jsc().JSValueToObject(ctx_, hooks_value, exception);
        if (hooks == nullptr) {
            return false;
        }
        *invoke =
            Jsc().JSValueToObject(ctx_, getProperty(ctx_, hooks, "invoke", exception), exception);
        *keys = Jsc().JSValueToObject(ctx_, getProperty(ctx_, hooks, "keys", exception), exception);
        return *invoke != nullptr && *keys != nullptr;
    }

    bool runProgram(std::string_view program, Loading mode, JSValueRef* exception) {
        const Library& lib = library();
        if (mode == Loading::kCombined) {
            std::string all;
            all.reserve(Moment().size() + Lodash().size() + program.size() + 3);
            all.append(Moment()).append(";").append(Lodash()).append(";").append(program).append(
                ";");
            JsString source(all);
            Jsc().JSEvaluateScript(ctx_, source.get(), nullptr, nullptr, 1, exception);
            return *exception == nullptr;
        }
        std::string text = lib.program.blanks;
        text.append(program).append(";");
        JsString source(text);
        if (mode == Loading::kSplit) {
            evaluateBuiltIn(ctx_, 0, exception);
            if (*exception != nullptr) {
                return false;
            }
            evaluateBuiltIn(ctx_, 1, exception);
            if (*exception != nullptr) {
                return false;
            }
        }
        Jsc().JSEvaluateScript(ctx_, source.get(), nullptr, nullptr, lib.program.line, exception);
        return *exception == nullptr;
    }

    JSGlobalContextRef ctx_;
};

// What the engine watches while one evaluation runs.
struct Watch {
    std::chrono::steady_clock::time_point deadline;
    double max_bytes = 0;
    double interval_s = 0;
    std::chrono::nanoseconds next_look{0};  // thread time from which the heap is looked at
    bool watched = false;                   // the script ran long enough to be called on
    bool over_memory = false;
};

// CPU time of the calling thread: a look's cost, measured so, does not grow when other
// processes hold the cores.
std::chrono::nanoseconds threadTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A full collection, and the heap's size after it.
double collect(JSContextRef ctx) {
    Jsc().JSSynchronousGarbageCollectForDebugging(ctx);
    return heapFigure(ctx, "heapSize");
}

// Called while a script runs, every kWatchInterval of its thread's time; true stops it.
//
// A heap past kCollectAbove is collected here: left to itself the collector lets garbage grow to
// about the size of what is live before it runs, and a script that holds 150 MB of strings then
// took three times that in pages. A heap over the limit is collected before it is judged, so
// only what the script still holds counts. Reading the heap's figures walks its objects, so one
// look (with its collection) is followed by nine times its cost (thread time) of running
// unlooked-at: a script with a large object graph is looked at less often rather than slowed
// down.
bool watchScript(JSContextRef ctx, void* context) {
    auto* watch = static_cast<Watch*>(context);
    watch->watched = true;
    if (std::chrono::steady_clock::now() >= watch->deadline) {
        return true;
    }
    if (const auto start = threadTime(); start >= watch->next_look) {
        double held = heapFigure(ctx, "heapSize");
        if (held > kCollectAbove) {
            held = collect(ctx);
        }
        if (held > watch->max_bytes) {
            watch->over_memory = true;
            return true;
        }
        const auto end = threadTime();
        watch->next_look = end + (end - start) * 9;
    }
    // Left alone the engine would not call again within this call into it.
    Jsc().JSContextGroupSetExecutionTimeLimit(Jsc().JSContextGetGroup(ctx), watch->interval_s,
                                              watchScript, watch);
    return false;
}

// Drops the thread's heap and hands the engine's and the C library's free pages back.
void releaseMemory() {
    thread_group.Drop();
    if (Jsc().ReleaseFreeMemory != nullptr) {
        Jsc().ReleaseFreeMemory();
    }
    ::malloc_trim(0);
}

std::string argsLine(const std::vector<util::json::Value>& args) {
    util::json::Value list = util::json::Value::array();
    for (const auto& arg : args) {
        list.push_back(util::RedactJson(arg));  // the values go to the script unchanged
    }
    std::string line(kArgsLinePrefix);
    util::AppendPlainText(line, list);
    line.push_back('\n');
    return line;
}

}  // namespace

Loading ChooseLoading(std::string_view program) {
    const Library& lib = library();
    if (declaresLibraryName(program, lib)) {
        return Loading::kCombined;
    }
    return mayTouchLibraries(program) ? Loading::kSplit : Loading::kLazy;
}

Result<ScriptValue> DoScriptLoading(std::string_view program,
                                    const std::vector<util::json::Value>& args,
                                    Loading loading) {
    writeAll(1, argsLine(args));
    std::string program_line(kProgramLinePrefix);
    program_line.append(program).push_back('\n');
    writeAll(1, program_line);

    if (auto loaded = LoadJsc(); !loaded) {
        return Wrap(kMsgRunFailed, "", loaded.error());
    }
    JSContextGroupRef group = thread_group.Get();
    const int64_t limit_mb = memory_limit_mb.load();
    Watch watch;
    watch.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(time_limit_ms.load());
    watch.max_bytes = static_cast<double>(limit_mb) * 1024 * 1024;
    watch.interval_s =
        static_cast<double>(std::min<int64_t>(kWatchInterval.count(), time_limit_ms.load())) /
        1000.0;
    // The engine's own limit restarts at every call into it; as a repeating watch it bounds the
    // evaluation as a whole and looks at the heap on the way.
    Jsc().JSContextGroupSetExecutionTimeLimit(group, watch.interval_s, watchScript, &watch);
    Result<ScriptValue> result;
    double held = 0;
    const auto started = threadTime();
    {
        Evaluation evaluation(group);
        result = evaluation.Run(program, args, loading);
        if (!watch.over_memory &&
            (watch.watched || thread_group.DueForMeasure(threadTime() - started))) {
            held = evaluation.HeapCapacity();
        }
    }
    Jsc().JSContextGroupClearExecutionTimeLimit(group);
    if (watch.over_memory) {
        result =
            Wrap(kMsgRunFailed, "", Error(fmt::format(fmt::runtime(kMsgOverMemory), limit_mb)));
    }
    if (watch.over_memory || held > kKeptHeapBytes) {
        releaseMemory();
    }
    return result;
}

Result<ScriptValue> DoScript(std::string_view program, const std::vector<util::json::Value>& args) {
    return DoScriptLoading(program, args, ChooseLoading(program));
}

void SetTimeLimit(std::chrono::milliseconds limit) {
    time_limit_ms.store(limit.count() > 0 ? limit.count() : kDefaultTimeLimitMs);
}

void SetMemoryLimit(int64_t megabytes) {
    memory_limit_mb.store(megabytes > 0 ? megabytes : kDefaultMemoryLimitMb);
}

void SetModuleRoot(const std::string& dir) {
    std::string root;
    if (!dir.empty()) {
        // A root that does not resolve holds no file: every require of a file then fails.
        char* resolved = ::realpath(dir.c_str(), nullptr);
        root =
            resolved != nullptr ? std::string(resolved) : std::filesystem::absolute(dir).string();
        std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's buffer
    }
    std::scoped_lock lock(module_root_mutex);
    module_root = std::move(root);
}

}  // namespace kestrune::flow::js
