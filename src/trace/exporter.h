#pragma once

// Sends ended spans to an OTLP/HTTP collector as JSON, on a thread of its own: a job only puts
// its spans in a bounded queue, and a full queue drops them (counted) instead of waiting. A
// collector that is down, slow or hanging costs dropped spans and a warning at most once a
// minute. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "trace/trace.h"
#include "util/result.h"

namespace kestrune::trace {

// The OTLP/HTTP JSON body for spans of one service: ids as hex, times as decimal strings of
// Unix nanoseconds, integer attributes as strings (intValue), as the JSON mapping has them.
std::string EncodeOTLP(const std::vector<SpanData>& spans, std::string_view service_name);

struct ExporterOptions {
    std::string endpoint;        // the collector's traces URL
    net::http::Headers headers;  // sent with each export; never logged
    std::string service_name = "kestrune";
    std::size_t max_batch = 512;                 // spans per export
    std::chrono::milliseconds interval{2000};    // longest a span waits for its batch
    std::size_t max_queue = 2048;                // spans waiting; more are dropped
    std::chrono::milliseconds timeout{5000};     // one export's time limit
    std::chrono::milliseconds stop_bound{2000};  // what Stop may spend flushing
    // Sends one body; the default POSTs it to endpoint. A test passes its own.
    std::function<Result<void>(const std::string& body, std::chrono::milliseconds timeout)> send;
};

class Exporter : public SpanSink {
public:
    // Starts the export thread.
    static std::shared_ptr<Exporter> Start(ExporterOptions options);
    ~Exporter() override;
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    // Queues the span; when the queue is full it is dropped and counted.
    void Take(SpanData span) override;
    // Exports what is queued within stop_bound, drops the rest and joins the thread. Later calls
    // do nothing.
    void Stop();

    uint64_t Exported() const { return exported_.load(); }
    uint64_t Dropped() const { return dropped_.load(); }

private:
    explicit Exporter(ExporterOptions options);
    void run();
    // Sends spans in one export; counts them as exported or dropped.
    void exportBatch(std::vector<SpanData> spans, std::chrono::milliseconds timeout);
    void drop(std::size_t n);

    ExporterOptions options_;
    std::mutex mutex_;  // guards queue_, stopping_, oldest_
    std::condition_variable wake_;
    std::deque<SpanData> queue_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point oldest_;  // when the oldest queued span came
    std::atomic<uint64_t> exported_{0};
    std::atomic<uint64_t> dropped_{0};
    std::chrono::steady_clock::time_point last_warning_{};  // export thread only
    bool warned_ = false;                                   // export thread only
    std::thread thread_;
    std::once_flag stopped_;
};

}  // namespace kestrune::trace
