#pragma once

// Distributed traces: W3C trace context (traceparent, tracestate), ids, sampling by trace id and
// the spans a job records. A span is filled in from any thread (its mutex guards its data) and
// handed to the exporter once, when it ends. Without a tracer installed nothing is recorded: the
// job path pays one pointer load.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "logger/logger.h"

namespace kestrune::trace {

// Where a trace comes from or goes on: ids as lower-case hex (32 and 16 digits).
struct SpanContext {
    std::string trace_id;
    std::string span_id;
    bool sampled = true;
    std::string tracestate;  // passed on as it came
};

// Longest tracestate passed on; a longer one is dropped.
inline constexpr std::size_t kMaxTraceState = 512;

// "00-<trace id>-<span id>-<flags>" with lower-case hex only; all-zero ids, other lengths,
// upper-case digits and version ff are refused. A later version is read by its first four
// parts when more follow after a dash.
std::optional<SpanContext> ParseTraceparent(std::string_view text);
// "00-<trace id>-<span id>-01" (00 when not sampled).
std::string FormatTraceparent(const SpanContext& ctx);
// tracestate as received, or empty when it is longer than kMaxTraceState.
std::string BoundedTraceState(std::string_view text);

// Random ids, never all zero. Thread-safe.
std::string NewTraceId();
std::string NewSpanId();

// Whether a trace is recorded: the trace id's low 8 bytes, read as a number, below ratio·2^64.
// The same trace id decides the same way in every service using this rule.
bool Sampled(std::string_view trace_id, double ratio);

// Nanoseconds since the Unix epoch.
int64_t NowUnixNanos();

enum class Kind { kInternal = 1, kServer = 2, kClient = 3, kConsumer = 5 };
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

using AttributeValue = std::variant<std::string, int64_t>;

struct Attribute {
    std::string key;
    AttributeValue value;
};

// One finished span as exported.
struct SpanData {
    std::string name;
    std::string trace_id;
    std::string span_id;
    std::string parent_span_id;  // empty for a trace's first span
    Kind kind = Kind::kInternal;
    int64_t start_unix_nanos = 0;
    int64_t end_unix_nanos = 0;
    std::vector<Attribute> attributes;
    StatusCode status = StatusCode::kUnset;
    std::string status_message;
};

// Receives ended spans; Take must not block (a full queue drops).
class SpanSink {
public:
    virtual ~SpanSink() = default;
    virtual void Take(SpanData span) = 0;
};

class Span;
using SpanPtr = std::shared_ptr<Span>;

// A span being recorded. Thread-safe.
class Span {
public:
    Span(std::shared_ptr<SpanSink> sink, SpanData data, std::string tracestate);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    const std::string& TraceId() const { return trace_id_; }
    const std::string& SpanId() const { return span_id_; }
    const std::string& TraceState() const { return tracestate_; }
    // This span as the parent of a call it makes.
    SpanContext Context() const { return SpanContext{trace_id_, span_id_, true, tracestate_}; }

    // A name given again takes the new value.
    void SetAttribute(std::string_view key, AttributeValue value);
    void SetError(std::string_view message);
    void SetOk();
    // Hands the span to the exporter; later calls do nothing.
    void End();

    // A span of the same trace below this one, started now.
    SpanPtr Child(std::string name, Kind kind = Kind::kInternal) const;

private:
    std::shared_ptr<SpanSink> sink_;
    const std::string trace_id_;
    const std::string span_id_;
    const std::string tracestate_;
    std::mutex mutex_;  // guards data_, ended_
    SpanData data_;
    bool ended_ = false;
};

struct TracerSettings {
    double sample_ratio = 1;
    bool propagate = false;  // calls carry traceparent
};

// Starts the first span of each unit of work. Thread-safe.
class Tracer {
public:
    Tracer(TracerSettings settings, std::shared_ptr<SpanSink> sink);

    // A span continuing parent's trace (or a new trace without one); null when the trace is not
    // sampled.
    SpanPtr Start(std::string name, const std::optional<SpanContext>& parent, Kind kind) const;
    bool Propagate() const { return settings_.propagate; }

private:
    TracerSettings settings_;
    std::shared_ptr<SpanSink> sink_;
};

// The process's tracer; null (the default) records nothing. Set during start-up and cleared at
// stop; the previous one is kept alive until the next Set, so a job still holding it is safe.
void SetTracer(std::shared_ptr<Tracer> tracer);
const Tracer* GetTracer();

// The span of a request served here (the preview, the test endpoint), continuing the caller's
// trace when traceparent is a valid one; null without a tracer or when not sampled.
SpanPtr StartServerSpan(std::string name,
                        std::string_view traceparent,
                        std::string_view tracestate);

// ctx carrying span: its lines get trace_id and span_id, and the span travels with it across
// threads. A null span leaves ctx as it is.
logger::Context WithSpan(const logger::Context& ctx, SpanPtr span);
// The span ctx carries, or null.
Span* SpanOf(const logger::Context& ctx);
SpanPtr SharedSpanOf(const logger::Context& ctx);

// While it lives, ChildScope on this thread records below span (the job whose templates run
// here). Null: nothing is recorded.
class CurrentScope {
public:
    explicit CurrentScope(Span* span);
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

private:
    Span* previous_;
};

// A child of the current span of this thread for the scope's lifetime (nothing without one).
class ChildScope {
public:
    explicit ChildScope(std::string_view name);
    ~ChildScope();
    ChildScope(const ChildScope&) = delete;
    ChildScope& operator=(const ChildScope&) = delete;

    Span* Get() const { return span_.get(); }

private:
    SpanPtr span_;
    std::optional<CurrentScope> scope_;
};

}  // namespace kestrune::trace
