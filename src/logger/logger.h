#pragma once

// The process logger. One per process, shared by every thread: lines are formatted on the calling
// thread and written whole under one lock, so they never interleave. Level, format, output and
// clock are meant to be set during start-up but are safe to change at any time.
//
// Initial state: level info, text lines, standard error, empty version.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "logger/text_format.h"
#include "logger/writer.h"
#include "util/json.h"
#include "util/plain_text.h"
#include "util/result.h"

namespace kestrune::logger {

enum class Level : uint32_t {
    kPanic = 0,
    kFatal = 1,
    kError = 2,
    kWarn = 3,
    kInfo = 4,
    kDebug = 5,
    kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// The version every context-aware line carries in its "version" field.
void SetVersion(std::string version);
std::string Version();

// Lines of a level whose number is at most this one are written. Stored as an unsigned 32-bit
// number, so 7 and above, and every negative number, let all lines through.
void SetLevel(int64_t level);
bool IsLevelEnabled(Level level);

// "json" (exactly) selects JSON lines; any other text selects text lines.
void SetFormatter(std::string_view format);

// Lines go to this writer from now on; nullptr restores standard error.
void SetOutput(std::shared_ptr<Writer> writer);

// The time source of the "time" field; an empty function restores the system clock.
void SetClock(ClockFunc clock);

// Field values keep their JSON kind, so numbers stay numbers in JSON lines.
using Fields = std::map<std::string, util::json::Value>;

// Log data that a request or job carries along: trace id, user id, tag, an error whose detail
// becomes the "stack" field, and further fields (a job's keys). An immutable value, cheap to copy;
// Context{} is the background context. The New...Context functions return a child that differs in
// one slot.
class Context {
public:
    Context() = default;

private:
    struct Slots {
        std::string trace_id;
        std::string user_id;
        std::string tag;
        std::optional<kestrune::Error> stack;
        Fields fields;
        // What a tracer keeps with the context (the job's span); opaque here.
        std::shared_ptr<void> span;
    };

    template <class F>
    Context with(F&& change) const;

    std::shared_ptr<const Slots> slots_;

    friend Context NewTraceIDContext(const Context& ctx, std::string trace_id);
    friend std::string FromTraceIDContext(const Context& ctx);
    friend Context NewUserIDContext(const Context& ctx, std::string user_id);
    friend std::string FromUserIDContext(const Context& ctx);
    friend Context NewTagContext(const Context& ctx, std::string tag);
    friend std::string FromTagContext(const Context& ctx);
    friend Context NewStackContext(const Context& ctx, kestrune::Error err);
    friend std::optional<kestrune::Error> FromStackContext(const Context& ctx);
    friend Context NewFieldsContext(const Context& ctx, const Fields& fields);
    friend Fields FromFieldsContext(const Context& ctx);
    friend Context NewSpanContext(const Context& ctx, std::shared_ptr<void> span);
    friend const std::shared_ptr<void>* FromSpanContext(const Context& ctx);
};

Context NewTraceIDContext(const Context& ctx, std::string trace_id);
// The trace id, or empty text when the context carries none.
std::string FromTraceIDContext(const Context& ctx);
Context NewUserIDContext(const Context& ctx, std::string user_id);
std::string FromUserIDContext(const Context& ctx);
Context NewTagContext(const Context& ctx, std::string tag);
std::string FromTagContext(const Context& ctx);
Context NewStackContext(const Context& ctx, kestrune::Error err);
std::optional<kestrune::Error> FromStackContext(const Context& ctx);
// The child carries the parent's fields and these (a name given again takes the new value).
// They travel with the context across threads, so every line of a job that hops pools carries
// the job's keys.
Context NewFieldsContext(const Context& ctx, const Fields& fields);
Fields FromFieldsContext(const Context& ctx);
// The span a tracer attached (trace/trace.h reads it with its type); it travels with the context
// and never shows in a line.
Context NewSpanContext(const Context& ctx, std::shared_ptr<void> span);
// The attached span, or nullptr when none; cheap, no copy.
const std::shared_ptr<void>* FromSpanContext(const Context& ctx);

namespace detail {

// The text form of one value of a ...ln call.
template <class T>
std::string TextOf(const T& value) {
    if constexpr (std::is_same_v<T, kestrune::Error>) {
        return value.Text();
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        return util::FormatPlainFloat(static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else {
        return fmt::format("{}", value);
    }
}

template <class... Args>
std::string JoinText(const Args&... args) {
    std::string out;
    bool first = true;
    [[maybe_unused]] auto add = [&](const auto& value) {
        if (!first) {
            out.push_back(' ');
        }
        first = false;
        out.append(TextOf(value));
    };
    (add(args), ...);
    return out;
}

}  // namespace detail

// A set of fields bound to a context; every line written through it carries the fields. Entries
// are values: WithField returns a new entry and leaves this one unchanged.
class Entry {
public:
    Entry() = default;
    Entry(Context ctx, Fields fields) : ctx_(std::move(ctx)), fields_(std::move(fields)) {}

    Entry WithField(std::string key, util::json::Value value) const;
    // An error field is written as the error's text.
    Entry WithField(std::string key, const kestrune::Error& err) const;
    Entry WithFields(const Fields& fields) const;

    const Fields& Data() const { return fields_; }
    const Context& GetContext() const { return ctx_; }

    // Writes msg verbatim: it is never read as a format.
    void Log(Level level, std::string_view msg) const;

    void Error(std::string_view msg) const { Log(Level::kError, msg); }
    void Warn(std::string_view msg) const { Log(Level::kWarn, msg); }
    void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
    void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
    void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }

    // fmt syntax ("接收到信号[{}]"); nothing is formatted when the level is off.
    template <class... Args>
    void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
        if (IsLevelEnabled(level)) {
            Log(level, fmt::format(format, std::forward<Args>(args)...));
        }
    }
    template <class... Args>
    void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
        Logf(Level::kError, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
        Logf(Level::kWarn, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Infof(fmt::format_string<Args...> format, Args&&... args) const {
        Logf(Level::kInfo, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
        Logf(Level::kDebug, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void Tracef(fmt::format_string<Args...> format, Args&&... args) const {
        Logf(Level::kTrace, format, std::forward<Args>(args)...);
    }

private:
    Context ctx_;
    Fields fields_;
};

// An entry with "version" (always) and "trace_id", "user_id", "tag" (each when non-empty),
// "stack" (the stored error in full detail) and the context's further fields (none of which
// replaces the named ones) taken from the context.
Entry WithContext(const Context& ctx = {});

// Plain lines without context fields.
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    Entry().Logf(Level::kDebug, format, std::forward<Args>(args)...);
}

template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Entry().Logf(Level::kError, format, std::forward<Args>(args)...);
}

// The values' text forms joined by single spaces.
template <class... Args>
void Debugln(const Args&... args) {
    if (IsLevelEnabled(Level::kDebug)) {
        Entry().Log(Level::kDebug, detail::JoinText(args...));
    }
}

template <class... Args>
void Warnln(const Args&... args) {
    if (IsLevelEnabled(Level::kWarn)) {
        Entry().Log(Level::kWarn, detail::JoinText(args...));
    }
}

}  // namespace kestrune::logger
