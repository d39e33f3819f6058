/*
 * Collects finished spans in a bounded queue and sends them in batches as OTLP JSON from one
 * background thread. Take adds to the queue, run waits until a batch is full or old enough, and
 * exportBatch encodes it and passes it to options_.send. mutex_ covers queue_, oldest_ and
 * stopping_ and is not held during a send, so callers of Take do not wait for the network. Spans
 * that find the queue full, arrive after Stop or belong to a failed export are dropped and
 * counted. Stop lets the thread empty the queue within a time bound and then joins it.
 */
#include "trace/exporter.h"

#include <utility>

#include "logger/logger.h"
#include "metrics/service.h"
#include "util/json.h"
#include "util/redact.h"

namespace kestrune::trace {
namespace {

constexpr std::string_view kMsgExportFailed = "trace export failed, {} spans dropped: {}";
constexpr std::string_view kMsgBadStatus = "collector answered with status ";
constexpr auto kWarningInterval = std::chrono::minutes(1);

// The two counters, exposed from the first exporter on: a service without tracing shows none.
struct Counters {
    metrics::Counter& exported;
    metrics::Counter& dropped;
};

Counters& counters() {
    // Initialised once even if several threads arrive together. The instance is never deleted, so
    // the pair itself stays usable during static destruction.
    static Counters* instance = [] {
        auto& registry = metrics::Default();
        return new Counters{
            registry
                .AddCounter("kestrune_trace_spans_exported_total", "Spans the collector accepted.")
                .WithLabels({}),
            registry
                .AddCounter("kestrune_trace_spans_dropped_total",
                            "Spans dropped: the queue was full or the export failed.")
                .WithLabels({})};
    }();
    return *instance;
}

// A JSON string; invalid UTF-8 is replaced rather than failing the whole batch.
void appendString(std::string& out, std::string_view text) {
    bool plain = true;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and be
    // taken for control characters. Text that needs no escaping is copied directly; anything else
    // goes through the JSON library.
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    out.append(util::json::Value(std::string(text))
                   .dump(-1, ' ', false, util::json::Value::error_handler_t::replace));
}

// Writes no comma; separators are the caller's task.
void appendMember(std::string& out, std::string_view key, std::string_view text) {
    appendString(out, key);
    out.push_back(':');
    appendString(out, text);
}

void appendAttribute(std::string& out, const Attribute& attribute) {
    out.append("{\"key\":");
    appendString(out, attribute.key);
    out.append(",\"value\":{");
    if (const auto* text = std::get_if<std::string>(&attribute.value)) {
        appendMember(out, "stringValue", *text);
    } else {
        // 64-bit integers are strings in the JSON mapping.
        appendMember(out, "intValue", std::to_string(std::get<int64_t>(attribute.value)));
    }
    out.append("}}");
}

void appendSpan(std::string& out, const SpanData& span) {
    out.push_back('{');
    appendMember(out, "traceId", span.trace_id);
    out.push_back(',');
    appendMember(out, "spanId", span.span_id);
    // A root span has no parent, and the member is left out rather than written empty.
    if (!span.parent_span_id.empty()) {
        out.push_back(',');
        appendMember(out, "parentSpanId", span.parent_span_id);
    }
    out.push_back(',');
    appendMember(out, "name", span.name);
    out.append(",\"kind\":").append(std::to_string(static_cast<int>(span.kind)));
    out.push_back(',');
    // Nanosecond times are 64-bit too and go out as strings; as JSON numbers they would exceed the
    // 53 bits a double holds exactly.
    appendMember(out, "startTimeUnixNano", std::to_string(span.start_unix_nanos));
    out.push_back(',');
    appendMember(out, "endTimeUnixNano", std::to_string(span.end_unix_nanos));
    out.append(",\"attributes\":[");
    for (std::size_t i = 0; i < span.attributes.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        appendAttribute(out, span.attributes[i]);
    }
    out.append("],\"status\":{");
    // An unset status stays an empty object, and a message is written only together with a code.
    if (span.status != StatusCode::kUnset) {
        out.append("\"code\":").append(std::to_string(static_cast<int>(span.status)));
        if (!span.status_message.empty()) {
            out.push_back(',');
            appendMember(out, "message", span.status_message);
        }
    }
    out.append("}}");
}

Result<void> post(const ExporterOptions& options,
                  const std::string& body,
                  std::chrono::milliseconds timeout) {
    net::http::Request request;
    request.method = "POST";
    request.url = options.endpoint;
    request.headers = options.headers;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    request.timeout = timeout;
    auto answer = net::http::Do(request);
    if (!answer) {
        return Fail(answer.error());
    }
    // A 204 counts as accepted, a 301 or 503 as a failed export.
    if (answer->status < 200 || answer->status > 299) {
        return Fail(std::string(kMsgBadStatus) + std::to_string(answer->status));
    }
    return {};
}

}  // namespace

std::string EncodeOTLP(const std::vector<SpanData>& spans, std::string_view service_name) {
    // Written directly: a batch of 512 spans as a document tree would cost the export thread
    // several times as much.
    std::string out;
    // An estimate that avoids repeated reallocation: 512 spans reserve 327744 bytes. Larger
    // batches of text simply make the string grow.
    out.reserve(64 + spans.size() * 640);
    out.append("{\"resourceSpans\":[{\"resource\":{\"attributes\":[");
    appendAttribute(out, Attribute{"service.name", std::string(service_name)});
    out.append("]},\"scopeSpans\":[{\"scope\":{\"name\":\"kestrune\"},\"spans\":[");
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        appendSpan(out, spans[i]);
    }
    out.append("]}]}]}");
    return out;
}

std::shared_ptr<Exporter> Exporter::Start(ExporterOptions options) {
    // Registers both counters before the first span, so they are exposed even while nothing has
    // been exported.
    counters();
    std::shared_ptr<Exporter> exporter(new Exporter(std::move(options)));
    // Started after construction is complete, so run sees initialised members. The thread holds a
    // raw pointer because a shared_ptr would keep the exporter alive and its destructor, which
    // stops the thread, would never run.
    exporter->thread_ = std::thread([raw = exporter.get()] { raw->run(); });
    return exporter;
}

Exporter::Exporter(ExporterOptions options) : options_(std::move(options)) {
    if (!options_.send) {
        // Captures this and reads options_ at each call, so the exporter must stay at its address.
        options_.send = [this](const std::string& body, std::chrono::milliseconds timeout) {
            return post(options_, body, timeout);
        };
    }
}

Exporter::~Exporter() {
    Stop();
}

void Exporter::Take(SpanData span) {
    {
        std::scoped_lock lock(mutex_);
        if (!stopping_ && queue_.size() < options_.max_queue) {
            // oldest_ marks when an empty queue got its first span and sets the time by which the
            // batch is due.
            if (queue_.empty()) {
                oldest_ = std::chrono::steady_clock::now();
            }
            queue_.push_back(std::move(span));
            // Only a full batch wakes the thread; smaller ones wait for its timeout.
            if (queue_.size() >= options_.max_batch) {
                wake_.notify_one();
            }
            return;
        }
    }
    drop(1);
}

void Exporter::drop(std::size_t n) {
    dropped_.fetch_add(n);
    counters().dropped.Inc(n);
}

void Exporter::Stop() {
    // A second caller blocks until the first has joined the thread, and later calls do nothing.
    // This lets the destructor follow an explicit Stop.
    std::call_once(stopped_, [this] {
        {
            // Setting the flag under the mutex keeps the thread from missing it between testing
            // its condition and going to sleep.
            std::scoped_lock lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    });
}

void Exporter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_until(lock,
                         queue_.empty() ? std::chrono::steady_clock::now() + options_.interval
                                        : oldest_ + options_.interval,
                         [this] {
                             return stopping_ || queue_.size() >= options_.max_batch ||
                                    (!queue_.empty() && std::chrono::steady_clock::now() >=
                                                            oldest_ + options_.interval);
                         });
        if (stopping_) {
            break;
        }
        if (queue_.empty()) {
            continue;
        }
        const std::size_t n = std::min(queue_.size(), options_.max_batch);
        std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()),
                                    std::make_move_iterator(queue_.begin() + n));
        queue_.erase(queue_.begin(), queue_.begin() + n);
        // Arrival times of single spans are not kept, so the interval starts afresh for those left
        // behind.
        oldest_ = std::chrono::steady_clock::now();
        lock.unlock();
        exportBatch(std::move(batch), options_.timeout);
        lock.lock();
    }
    // Stopping: what is queued goes out while the bound lasts; the rest is dropped.
    const auto deadline = std::chrono::steady_clock::now() + options_.stop_bound;
    // Take refuses spans once stopping_ is set, so the queue can only shrink here.
    while (!queue_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::size_t n = std::min(queue_.size(), options_.max_batch);
        std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()),
                                    std::make_move_iterator(queue_.begin() + n));
        queue_.erase(queue_.begin(), queue_.begin() + n);
        // Less than a millisecond left rounds down to zero and drops the batch, so a send never
        // gets a zero or negative timeout from the bound.
        if (left.count() <= 0) {
            drop(batch.size());
            continue;
        }
        lock.unlock();
        // With a bound of 5 s and a timeout of 10 s the first batch gets at most 5 s; if it takes
        // 4, the next gets at most 1.
        exportBatch(std::move(batch), std::min(left, options_.timeout));
        lock.lock();
    }
}

void Exporter::exportBatch(std::vector<SpanData> spans, std::chrono::milliseconds timeout) {
    const std::size_t n = spans.size();
    Result<void> sent;
    // An exception leaving the thread function would end the process, so it becomes a failed
    // export.
    try {
        sent = options_.send(EncodeOTLP(spans, options_.service_name), timeout);
    } catch (const std::exception& e) {
        sent = Fail(std::string(e.what()));
    }
    if (sent) {
        exported_.fetch_add(n);
        counters().exported.Inc(n);
        return;
    }
    drop(n);
    const auto now = std::chrono::steady_clock::now();
    // Warns on the first failure and then at most once a minute; failures in between show only in
    // the counters. The two members need no lock because only the export thread comes here.
    if (!warned_ || now - last_warning_ >= kWarningInterval) {
        warned_ = true;
        last_warning_ = now;
        logger::WithContext().Warnf(kMsgExportFailed, n, util::RedactText(sent.error().Text()));
    }
}

}  // namespace kestrune::trace
