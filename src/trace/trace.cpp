/*
 * Reads and writes traceparent headers, decides by trace id which traces are recorded, and carries
 * spans from start to end. A served request comes in through StartServerSpan, which parses the
 * header and asks the installed tracer for a span; Child then adds spans below it without sampling
 * again. End moves a span's data to the sink. Two pieces of state outlive the calls: the
 * process-wide tracer pointer with its owner, and a per-thread pointer to the current span, which
 * CurrentScope sets and ChildScope reads. Scopes must end on their own thread in reverse order, as
 * each puts back the pointer it found.
 */
#include "trace/trace.h"

#include <chrono>
#include <random>

namespace kestrune::trace {
namespace {

constexpr std::size_t kTraceIdLength = 32;
constexpr std::size_t kSpanIdLength = 16;
constexpr std::string_view kHex = "0123456789abcdef";

bool isLowerHex(std::string_view text) {
    for (char c : text) {
        if (kHex.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Empty text counts as all zero too.
bool allZero(std::string_view text) {
    return text.find_first_not_of('0') == std::string_view::npos;
}

// c must be a lower-case hex digit; nothing here checks it.
int hexValue(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// Ids come from a generator per thread, seeded once from the system's entropy source.
std::string randomHex(std::size_t digits) {
    thread_local std::mt19937_64 engine([] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }());
    std::string out(digits, '0');
    // An id of zeros alone is drawn again, since ParseTraceparent would refuse it. digits must be
    // above 0, or the loop never ends.
    do {
        // One 64-bit draw fills 16 digits: a trace id takes two draws, a span id one.
        for (std::size_t i = 0; i < digits; i += 16) {
            uint64_t bits = engine();
            for (std::size_t j = i; j < digits && j < i + 16; ++j) {
                out[j] = kHex[bits & 0xf];
                bits >>= 4;
            }
        }
    } while (allZero(out));
    return out;
}

std::mutex tracer_mutex;               // guards tracer_owner
std::shared_ptr<Tracer> tracer_owner;  // keeps the installed tracer alive
// Lets GetTracer read without the mutex.
std::atomic<const Tracer*> tracer{nullptr};

// Holds no ownership, so the span must outlive the scope that set it.
thread_local Span* current = nullptr;

}  // namespace

std::optional<SpanContext> ParseTraceparent(std::string_view text) {
    // version "-" trace-id "-" parent-id "-" flags
    constexpr std::size_t kLength = 2 + 1 + kTraceIdLength + 1 + kSpanIdLength + 1 + 2;
    // kLength is 55, with dashes at 2, 35 and 52 and fields at 3, 36 and 53. Past this test the
    // fixed offsets below are in range.
    if (text.size() < kLength) {
        return std::nullopt;
    }
    const auto version = text.substr(0, 2);
    if (!isLowerHex(version) || version == "ff") {
        return std::nullopt;
    }
    // Version 00 is exactly this long; a later one may add parts after a dash.
    if (text.size() > kLength && (version == "00" || text[kLength] != '-')) {
        return std::nullopt;
    }
    if (text[2] != '-' || text[3 + kTraceIdLength] != '-' ||
        text[4 + kTraceIdLength + kSpanIdLength] != '-') {
        return std::nullopt;
    }
    const auto trace_id = text.substr(3, kTraceIdLength);
    const auto span_id = text.substr(4 + kTraceIdLength, kSpanIdLength);
    const auto flags = text.substr(5 + kTraceIdLength + kSpanIdLength, 2);
    if (!isLowerHex(trace_id) || !isLowerHex(span_id) || !isLowerHex(flags) || allZero(trace_id) ||
        allZero(span_id)) {
        return std::nullopt;
    }
    SpanContext ctx;
    ctx.trace_id = std::string(trace_id);
    ctx.span_id = std::string(span_id);
    // Only the lowest bit counts: flags 01 and 03 mean sampled, 02 does not.
    ctx.sampled = (hexValue(flags[1]) & 1) != 0;
    return ctx;
}

std::string FormatTraceparent(const SpanContext& ctx) {
    std::string out = "00-";
    out.append(ctx.trace_id).append("-").append(ctx.span_id).append(ctx.sampled ? "-01" : "-00");
    return out;
}

std::string BoundedTraceState(std::string_view text) {
    // Dropped whole, because a cut could fall in the middle of an entry.
    return text.size() > kMaxTraceState ? std::string() : std::string(text);
}

std::string NewTraceId() {
    return randomHex(kTraceIdLength);
}

std::string NewSpanId() {
    return randomHex(kSpanIdLength);
}

bool Sampled(std::string_view trace_id, double ratio) {
    if (ratio >= 1) {
        return true;
    }
    // Written as a negation so that NaN is refused as well. An id under 16 digits lacks the 64
    // bits compared below.
    if (!(ratio > 0) || trace_id.size() < kSpanIdLength) {
        return false;
    }
    uint64_t low = 0;
    for (char c : trace_id.substr(trace_id.size() - kSpanIdLength)) {
        low = (low << 4) | static_cast<uint64_t>(hexValue(c));
    }
    // ratio < 1, so the bound fits in 64 bits.
    const auto bound = static_cast<uint64_t>(ratio * 18446744073709551616.0);
    // At ratio 0.25 the bound is 2^62, so ids whose last 16 digits begin with 0 to 3 are recorded.
    return low < bound;
}

int64_t NowUnixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Members are built in the order the class declares them, so the ids are copied before data is
// moved. These copies can be read without the mutex, even after End has emptied data_.
Span::Span(std::shared_ptr<SpanSink> sink, SpanData data, std::string tracestate)
    : sink_(std::move(sink)),
      trace_id_(data.trace_id),
      span_id_(data.span_id),
      tracestate_(std::move(tracestate)),
      data_(std::move(data)) {}

// Covers a span whose holders let go of it without ending it.
Span::~Span() {
    End();
}

// Searches the list one by one; a replaced value keeps its place. What is set after End is not
// exported.
void Span::SetAttribute(std::string_view key, AttributeValue value) {
    std::scoped_lock lock(mutex_);
    for (auto& attribute : data_.attributes) {
        if (attribute.key == key) {
            attribute.value = std::move(value);
            return;
        }
    }
    data_.attributes.push_back(Attribute{std::string(key), std::move(value)});
}

void Span::SetError(std::string_view message) {
    std::scoped_lock lock(mutex_);
    data_.status = StatusCode::kError;
    data_.status_message = std::string(message);
}

// Clears the message so that an earlier SetError leaves no text behind.
void Span::SetOk() {
    std::scoped_lock lock(mutex_);
    data_.status = StatusCode::kOk;
    data_.status_message.clear();
}

// The flag and the move share one lock, so when several threads end the span, one gets the data
// and the others return.
void Span::End() {
    SpanData done;
    {
        std::scoped_lock lock(mutex_);
        if (ended_) {
            return;
        }
        ended_ = true;
        data_.end_unix_nanos = NowUnixNanos();
        done = std::move(data_);
    }
    // Take runs after the lock is released, so it does not hold up threads using the span.
    if (sink_) {
        // The destructor calls End, and an exception leaving a destructor would end the process.
        try {
            sink_->Take(std::move(done));
        } catch (...) {
            // Out of memory for the queue: the span is lost, the job goes on.
        }
    }
}

SpanPtr Span::Child(std::string name, Kind kind) const {
    SpanData data;
    data.name = std::move(name);
    data.trace_id = trace_id_;
    data.span_id = NewSpanId();
    data.parent_span_id = span_id_;
    data.kind = kind;
    data.start_unix_nanos = NowUnixNanos();
    return std::make_shared<Span>(sink_, std::move(data), tracestate_);
}

Tracer::Tracer(TracerSettings settings, std::shared_ptr<SpanSink> sink)
    : settings_(settings), sink_(std::move(sink)) {}

SpanPtr Tracer::Start(std::string name, const std::optional<SpanContext>& parent, Kind kind) const {
    SpanData data;
    data.trace_id = parent ? parent->trace_id : NewTraceId();
    // The ratio and the trace id decide alone; parent->sampled is not consulted.
    if (!Sampled(data.trace_id, settings_.sample_ratio)) {
        return nullptr;
    }
    data.name = std::move(name);
    data.span_id = NewSpanId();
    if (parent) {
        data.parent_span_id = parent->span_id;
    }
    data.kind = kind;
    data.start_unix_nanos = NowUnixNanos();
    return std::make_shared<Span>(sink_, std::move(data),
                                  parent ? BoundedTraceState(parent->tracestate) : std::string());
}

void SetTracer(std::shared_ptr<Tracer> installed) {
    std::scoped_lock lock(tracer_mutex);
    // Stored before the old owner is released, so a later GetTracer cannot return a tracer that is
    // gone.
    tracer.store(installed.get());
    // Null clears the pointer but leaves tracer_owner, so callers that already hold the last
    // tracer can finish with it.
    if (installed) {
        tracer_owner = std::move(installed);
    }
}

const Tracer* GetTracer() {
    return tracer.load(std::memory_order_acquire);
}

SpanPtr StartServerSpan(std::string name,
                        std::string_view traceparent,
                        std::string_view tracestate) {
    const auto* installed = GetTracer();
    if (installed == nullptr) {
        return nullptr;
    }
    // A missing or malformed header is no error: a new trace starts and tracestate is ignored.
    auto parent = ParseTraceparent(traceparent);
    if (parent) {
        parent->tracestate = BoundedTraceState(tracestate);
    }
    return installed->Start(std::move(name), parent, Kind::kServer);
}

logger::Context WithSpan(const logger::Context& ctx, SpanPtr span) {
    if (!span) {
        return ctx;
    }
    auto traced = logger::NewTraceIDContext(ctx, span->TraceId());
    traced = logger::NewFieldsContext(traced, logger::Fields{{"span_id", span->SpanId()}});
    // The move comes last, as the lines above still read the span.
    return logger::NewSpanContext(traced, std::move(span));
}

// The cast is unchecked and relies on the context holding a Span, as WithSpan stores it. The plain
// pointer does not keep the span alive; SharedSpanOf returns one that does.
Span* SpanOf(const logger::Context& ctx) {
    const auto* held = logger::FromSpanContext(ctx);
    return held != nullptr ? static_cast<Span*>(held->get()) : nullptr;
}

SpanPtr SharedSpanOf(const logger::Context& ctx) {
    const auto* held = logger::FromSpanContext(ctx);
    return held != nullptr ? std::static_pointer_cast<Span>(*held) : nullptr;
}

CurrentScope::CurrentScope(Span* span) : previous_(current) {
    current = span;
}

CurrentScope::~CurrentScope() {
    current = previous_;
}

ChildScope::ChildScope(std::string_view name) {
    if (current != nullptr) {
        span_ = current->Child(std::string(name));
        // Makes the child current, so a ChildScope opened inside this one records below it.
        scope_.emplace(span_.get());
    }
}

ChildScope::~ChildScope() {
    // Goes first, so that current never points at a span already ended or freed.
    scope_.reset();
    if (span_) {
        span_->End();
    }
}

}  // namespace kestrune::trace
