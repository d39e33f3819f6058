#include "web/httpserver.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include <fmt/format.h>
// GCC 12 misreads Beast's parser as using an unset optional.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include "errors/errors.h"
#include "util/json.h"
#include "util/text.h"
#include "util/trace.h"
#include "web/middleware.h"

namespace kestrune::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kMsgRunning = "HTTP server is running at {}.";
constexpr std::string_view kMsgDeadline = "context deadline exceeded";
constexpr std::string_view kMsgListen = "listen tcp {}: {}";
constexpr std::string_view kMsgCert = "tls: failed to load key pair: {}";
constexpr std::string_view kMsgAcceptRetry = "accept: {}; retrying in {}ms";
constexpr std::string_view kMsgConnectionCap =
    "http: {} connections open, the limit: new connections are closed";
constexpr std::string_view kMsgConnectionFailure = "http: connection closed after a failure: {}";
constexpr std::string_view kMsgIOFailure = "http: I/O thread failure: {}";
constexpr std::string_view kMsgNotListening = "http: Serve called before Listen";
constexpr std::string_view kMsgBusy = "服务器繁忙";

// The most a single field name or value may hold.
constexpr size_t kMaxFieldSize = 65535;
// The most the parser's field store holds (it keeps sizes in 16 bits, two of them for ": "):
// longer fields are kept apart from it.
constexpr size_t kParserFieldSize = 65533;
constexpr size_t kReadChunk = 16384;
constexpr size_t kFirstRead = 1024;
// After an error answer the rest of what the peer sends is read and dropped for a short while,
// so that closing with unread data does not reset the connection before the answer is read.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = size_t{4} << 20;
constexpr auto kFirstBackoff = std::chrono::milliseconds(10);
constexpr auto kMaxBackoff = std::chrono::seconds(1);
constexpr auto kCapWarningEvery = std::chrono::seconds(1);

bool bodyForbidden(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string peerAddress(const tcp::socket& socket) {
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) {
        return {};
    }
    auto address = ep.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_v6()) {
        return fmt::format("[{}]:{}", address.to_string(), ep.port());
    }
    return fmt::format("{}:{}", address.to_string(), ep.port());
}

tcp::socket& lowest(tcp::socket& s) {
    return s;
}
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& s) {
    return s.next_layer();
}

// The end of the header block in data (just past its empty line), searching from *from; 0 when
// it has not arrived yet. Bare line feeds end it too, so the parser can refuse them at once.
size_t headerEnd(std::string_view data, size_t* from) {
    for (size_t i = data.find('\n', *from); i != std::string_view::npos;
         i = data.find('\n', i + 1)) {
        if (i + 1 >= data.size()) {
            *from = i;
            return 0;
        }
        if (data[i + 1] == '\n') {
            return i + 2;
        }
        if (data[i + 1] == '\r') {
            if (i + 2 >= data.size()) {
                *from = i;
                return 0;
            }
            if (data[i + 2] == '\n') {
                return i + 3;
            }
        }
    }
    *from = data.size();
    return 0;
}

// One field line of a header block: the name as sent, the value without surrounding blanks.
struct FieldLine {
    std::string_view name;
    std::string_view value;
    size_t begin = 0;  // the line's offset in the block, its line feed included
    size_t end = 0;
};

// Names whose values the parser acts on: one too long for it cannot be left out.
bool framingField(std::string_view name) {
    for (std::string_view framing : {"content-length", "transfer-encoding", "connection",
                                     "proxy-connection", "upgrade", "expect", "host"}) {
        if (util::EqualFold(name, framing)) {
            return true;
        }
    }
    return false;
}

bool tokenChar(unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// What a look over a header block's field lines finds before the parser sees them.
struct FieldScan {
    int status = 0;         // 0, or the answer the block gets: 400 or 431
    size_t host_lines = 0;  // Host fields
    // Lines with a name or value too long for the parser's field store (but within
    // kMaxFieldSize): the parser is given the block without them.
    std::vector<FieldLine> long_lines;
};

// Splits the block after the request line into field lines. A name or value over kMaxFieldSize
// gets 431; a line folded onto the previous one (obs-fold), a name that is not a token or a
// value with control characters gets 400.
FieldScan scanFields(std::string_view header, std::vector<FieldLine>* all = nullptr) {
    FieldScan scan;
    size_t pos = header.find('\n');  // the request line is the request-line limit's business
    while (pos != std::string_view::npos && pos + 1 < header.size()) {
        FieldLine line;
        line.begin = pos + 1;
        line.end = header.find('\n', line.begin);
        line.end = line.end == std::string_view::npos ? header.size() : line.end + 1;
        std::string_view text = header.substr(line.begin, line.end - line.begin);
        pos = line.end - 1;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.remove_suffix(1);
        }
        if (text.empty()) {
            break;  // the empty line ends the block
        }
        if (text.front() == ' ' || text.front() == '\t') {
            scan.status = 400;  // obs-fold
            return scan;
        }
        const size_t colon = text.find(':');
        line.name = text.substr(0, std::min(colon, text.size()));
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        line.value = value;
        if (line.name.size() > kMaxFieldSize || line.value.size() > kMaxFieldSize) {
            scan.status = 431;
            return scan;
        }
        if (util::EqualFold(line.name, "host")) {
            ++scan.host_lines;
        }
        if (line.name.size() > kParserFieldSize || line.value.size() > kParserFieldSize) {
            if (colon == std::string_view::npos || framingField(line.name)) {
                scan.status = colon == std::string_view::npos ? 400 : 431;
                return scan;
            }
            for (unsigned char c : line.name) {
                if (!tokenChar(c)) {
                    scan.status = 400;
                    return scan;
                }
            }
            for (unsigned char c : line.value) {
                if ((c < 0x20 && c != '\t') || c == 0x7f) {
                    scan.status = 400;
                    return scan;
                }
            }
            scan.long_lines.push_back(line);
        }
        if (all != nullptr) {
            all->push_back(line);
        }
    }
    return scan;
}

std::string_view reasonText(int status) {
    switch (status) {
        case 400:
            return "400 Bad Request";
        case 408:
            return "408 Request Timeout";
        case 414:
            return "414 URI Too Long";
        case 431:
            return "431 Request Header Fields Too Large";
        default:
            return "500 Internal Server Error";
    }
}

bool transientAcceptError(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
           ec == asio::error::try_again || ec == asio::error::would_block ||
           ec == asio::error::connection_reset || ec.value() == EPROTO;
}

// Handler threads started on demand up to a maximum and kept afterwards; tasks beyond the
// busy threads wait in a bounded queue.
class HandlerPool {
public:
    HandlerPool() = default;
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;
    ~HandlerPool() { Stop(); }

    void Configure(size_t max_threads, size_t max_queue) {
        std::scoped_lock lock(mutex_);
        max_threads_ = std::max<size_t>(max_threads, 1);
        max_queue_ = max_queue;
    }

    // False when every thread is busy and the queue is full, or the pool has stopped.
    bool TrySubmit(std::function<void()>& task) {
        std::scoped_lock lock(mutex_);
        if (stopped_) {
            return false;
        }
        // A new thread only when no free one will take the task; a thread finishing its task
        // counts as free, so a steady load needs no more threads than concurrent requests.
        const size_t free = threads_.size() - busy_;
        if (queue_.size() >= free) {
            bool started = false;
            if (threads_.size() < max_threads_) {
                try {
                    threads_.emplace_back([this] { work(); });
                    started = true;
                } catch (const std::system_error&) {
                    // No thread to be had now: the task queues like any other.
                }
            }
            if (!started && queue_.size() - free >= max_queue_) {
                return false;
            }
        }
        queue_.push_back(std::move(task));
        wake_.notify_one();
        return true;
    }

    // Called by a task whose work is done but which still has a step to take (posting its
    // answer): its thread counts as free from now, so the next request does not start another.
    void Release() {
        if (!released_) {
            released_ = true;
            std::scoped_lock lock(mutex_);
            --busy_;
        }
    }

    // Runs what is queued, then ends and joins the threads.
    void Stop() {
        std::vector<std::thread> threads;
        {
            std::scoped_lock lock(mutex_);
            stopped_ = true;
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (auto& t : threads) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return !queue_.empty() || stopped_; });
            if (queue_.empty()) {
                return;
            }
            auto task = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            released_ = false;
            lock.unlock();
            try {
                task();
            } catch (...) {
                // Tasks catch their own failures; nothing may end this thread.
            }
            task = nullptr;  // released outside the lock
            lock.lock();
            if (!released_) {
                --busy_;
            }
        }
    }

    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t busy_ = 0;                    // threads running a task
    static thread_local bool released_;  // this thread's task called Release
    size_t max_threads_ = 1;
    size_t max_queue_ = 0;
    bool stopped_ = false;
};

thread_local bool HandlerPool::released_ = false;

}  // namespace

class SessionBase;

struct Server::State {
    Options opts;
    ServeFunc handler;
    std::optional<asio::ssl::context> tls;
    std::string busy_body;  // the 503 answer's JSON
    logger::Entry log;

    std::mutex mutex;  // guards everything down to the pool
    std::condition_variable changed;
    uint16_t port = 0;
    bool closing = false;      // Shutdown or destruction has begun
    bool accept_done = false;  // the acceptor is closed
    std::list<std::weak_ptr<SessionBase>> conns;
    std::list<std::weak_ptr<SessionBase>> idle_conns;  // keep-alive connections between requests
    size_t active = 0;                                 // connections inside a request
    Clock::time_point last_cap_warning;
    std::atomic<bool> stopping{false};  // closing, for reads without the lock

    HandlerPool pool;
    // Sessions are destroyed with the io_context; everything they touch then is declared above.
    std::optional<asio::io_context> ioc;
    // Set by Listen with mutex held (Shutdown checks it under mutex); used on its own strand.
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> backoff;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> io_threads;
    // Accept failures: the current back-off and whether this run of failures was logged.
    std::chrono::milliseconds delay{0};

    void accept();
    void onAccept(const error_code& ec, tcp::socket socket);
    void add(const std::shared_ptr<SessionBase>& session);
    // An idle keep-alive connection taken off the idle list, to be closed (with mutex held; the
    // caller drops it after unlocking).
    std::shared_ptr<SessionBase> evictIdle();
    // The oldest connection still waiting for its request to arrive in full, to be closed (with
    // mutex held, as evictIdle). The connections looked at are added to seen, for the caller
    // to drop after unlocking (the last reference to a session takes the mutex).
    std::shared_ptr<SessionBase> evictUnfinished(std::vector<std::shared_ptr<SessionBase>>& seen);
    // Marks the server closing and stopping; the connections still open, to be closed by the
    // caller outside the lock.
    std::vector<std::shared_ptr<SessionBase>> beginStop();
    void closeAcceptor();
    void runIO();
};

// What the server's bookkeeping needs of a connection, whatever its stream.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
public:
    explicit SessionBase(Server::State& st) : st_(st) {}
    SessionBase(const SessionBase&) = delete;
    SessionBase& operator=(const SessionBase&) = delete;
    virtual ~SessionBase() {
        std::scoped_lock lock(st_.mutex);
        if (registered_) {
            st_.conns.erase(conn_it_);
        }
        if (idle_it_) {
            st_.idle_conns.erase(*idle_it_);
        }
        if (active_) {
            --st_.active;
        }
        st_.changed.notify_all();
    }

    virtual void Start() = 0;
    // Closes the connection when it waits between requests (or has not begun one).
    virtual void CloseIfIdle() = 0;
    virtual void Close() = 0;

protected:
    friend struct Server::State;

    // Inside a request: from its first byte to the end of its answer.
    void markActive() {
        std::scoped_lock lock(st_.mutex);
        reading_ = true;
        if (idle_it_) {
            st_.idle_conns.erase(*idle_it_);
            idle_it_.reset();
        }
        if (!active_) {
            active_ = true;
            ++st_.active;
        }
    }

    // Between requests; a connection that has served none still waits for its first one.
    void markIdle(bool keep_alive) {
        std::scoped_lock lock(st_.mutex);
        reading_ = !keep_alive;
        if (active_) {
            active_ = false;
            --st_.active;
            st_.changed.notify_all();
        }
        if (keep_alive && !idle_it_) {
            idle_it_ = st_.idle_conns.insert(st_.idle_conns.end(), weak_from_this());
        }
    }

    // The request has arrived in full.
    void markRead() {
        std::scoped_lock lock(st_.mutex);
        reading_ = false;
    }

    Server::State& st_;

private:
    // All guarded by st_.mutex.
    bool registered_ = false;
    std::list<std::weak_ptr<SessionBase>>::iterator conn_it_;
    std::optional<std::list<std::weak_ptr<SessionBase>>::iterator> idle_it_;
    bool active_ = false;
    bool reading_ = true;   // waiting for a request to arrive in full
    bool evicted_ = false;  // chosen by evictUnfinished
};

namespace {

// One connection. Everything runs on the connection's strand, except the handler, which runs
// on a handler thread while no I/O of the connection is pending.
template <class Stream>
class Session final : public SessionBase {
public:
    template <class... Args>
    Session(Server::State& st, Args&&... args)
        : SessionBase(st), stream_(std::forward<Args>(args)...), timer_(socket().get_executor()) {}

    void Start() override {
        guarded([this] {
            arm(st_.opts.read_header_timeout);
            if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>) {
                stream_.async_handshake(asio::ssl::stream_base::server,
                                        handler([this](const error_code& ec) {
                                            if (ec) {
                                                return closeNow();
                                            }
                                            waitRequest();
                                        }));
            } else {
                waitRequest();
            }
        });
    }

    void CloseIfIdle() override {
        asio::post(socket().get_executor(), handler([this] {
                       if (phase_ == Phase::kIdle) {
                           closeNow();
                       }
                   }));
    }

    void Close() override {
        asio::post(socket().get_executor(), handler([this] { closeNow(); }));
    }

private:
    enum class Phase { kIdle, kHeader, kBody, kHandler, kWrite, kClosing, kClosed };

    tcp::socket& socket() { return lowest(stream_); }

    // A completion handler that keeps the session alive and lets no exception out.
    template <class F>
    auto handler(F f) {
        return [self = std::static_pointer_cast<Session>(shared_from_this()),
                f = std::move(f)](auto&&... args) mutable {
            self->guarded([&] { f(std::forward<decltype(args)>(args)...); });
        };
    }

    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            fail(e.what());
        } catch (...) {
            fail("unknown exception");
        }
    }

    void fail(std::string_view what) noexcept {
        try {
            std::string trace_id = req_.headers.Get("X-Request-Id");
            if (trace_id.empty()) {
                trace_id = util::trace::NewTraceID();
            }
            logger::WithContext(logger::NewTraceIDContext(st_.opts.log_ctx, trace_id))
                .Errorf(kMsgConnectionFailure, what);
        } catch (...) {
        }
        closeNow();
    }

    // The connection's one timer: when the deadline passes, pending I/O is cancelled and the
    // handler that sees the cancellation acts on timed_out_. Moving the deadline later leaves
    // the pending wait alone (it is renewed when it fires), so a busy connection does not
    // re-arm the timer at every step of every request.
    void arm(std::chrono::milliseconds limit) { armAt(Clock::now() + limit); }

    void armAt(Clock::time_point deadline) {
        deadline_ = deadline;
        timed_out_ = false;
        if (!wait_pending_ || deadline < wait_until_) {
            startWait(deadline);
        }
    }

    void disarm() { deadline_ = Clock::time_point::max(); }

    void startWait(Clock::time_point at) {
        const uint64_t gen = ++timer_gen_;  // a cancelled wait's completion is stale
        wait_pending_ = true;
        wait_until_ = at;
        timer_.expires_at(at);
        timer_.async_wait(handler([this, gen](const error_code& ec) {
            if (gen != timer_gen_) {
                return;
            }
            wait_pending_ = false;
            if (ec || phase_ == Phase::kClosed || deadline_ == Clock::time_point::max()) {
                return;
            }
            if (Clock::now() < deadline_) {
                return startWait(deadline_);
            }
            if (phase_ == Phase::kHandler) {
                return;
            }
            timed_out_ = true;
            error_code ignored;
            socket().cancel(ignored);
            if (phase_ == Phase::kClosing) {
                closeNow();
            }
        }));
    }

    void closeNow() {
        if (phase_ == Phase::kClosed) {
            return;
        }
        phase_ = Phase::kClosed;
        disarm();
        // The pending wait holds the session: end it now rather than at its expiry.
        ++timer_gen_;
        timer_.cancel();
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    // Between requests: the next one may already be in the buffer (pipelined).
    void waitRequest() {
        phase_ = Phase::kIdle;
        markIdle(served_ > 0);
        if (st_.stopping.load()) {
            return closeNow();
        }
        req_ = Request{};
        scanned_ = 0;
        if (buffer_.size() > 0) {
            return beginRequest();
        }
        if (buffer_.capacity() > kReadChunk) {
            buffer_.shrink_to_fit();  // a large header does not stay with an idle connection
        }
        if (served_ > 0) {
            arm(st_.opts.idle_timeout);
        }
        readHeader();
    }

    void beginRequest() {
        phase_ = Phase::kHeader;
        markActive();
        started_ = Clock::now();
        armAt(started_ + st_.opts.read_header_timeout);
    }

    void readHeader() {
        const size_t want = std::clamp(buffer_.size(), kFirstRead, kReadChunk * 4);
        stream_.async_read_some(buffer_.prepare(want),
                                handler([this](const error_code& ec, size_t n) {
                                    buffer_.commit(n);
                                    if (n > 0 && phase_ == Phase::kIdle) {
                                        beginRequest();
                                    }
                                    if (ec) {
                                        if (timed_out_ && phase_ == Phase::kHeader) {
                                            return reject(408);
                                        }
                                        return closeNow();
                                    }
                                    parseHeader();
                                }));
    }

    void parseHeader() {
        if (phase_ != Phase::kHeader) {
            return readHeader();
        }
        const auto data =
            std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        const size_t limit = st_.opts.max_header_bytes;
        const size_t end = headerEnd(data, &scanned_);
        if (end == 0 && data.size() <= limit) {
            return readHeader();
        }
        if (end == 0 || end > limit) {
            // Over the limit: the request line alone, or the fields.
            const size_t line_end = data.find('\n');
            return reject(line_end == std::string_view::npos || line_end >= limit ? 414 : 431);
        }
        const std::string_view header = data.substr(0, end);
        std::vector<FieldLine> lines;
        const FieldScan scan = scanFields(header, &lines);
        if (scan.status != 0) {
            return reject(scan.status);
        }
        // The parser gets the block without the fields too long for it; they are added from
        // the scan, in their place.
        std::string shortened;
        std::string_view parsed = header;
        if (!scan.long_lines.empty()) {
            size_t from = 0;
            for (const auto& line : scan.long_lines) {
                shortened.append(header.substr(from, line.begin - from));
                from = line.end;
            }
            shortened.append(header.substr(from));
            parsed = shortened;
        }
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(
            std::min<size_t>(std::max(limit, end) + 1, std::numeric_limits<uint32_t>::max())));
        parser_->body_limit(std::numeric_limits<uint64_t>::max());
        error_code ec;
        size_t used = 0;
        try {
            used = parser_->put(asio::buffer(parsed.data(), parsed.size()), ec);
        } catch (const std::length_error&) {
            return reject(431);
        }
        if (ec == http::error::header_limit) {
            return reject(431);
        }
        if (ec || !parser_->is_header_done()) {
            return reject(400);
        }
        if (used != parsed.size()) {
            return reject(400);
        }
        buffer_.consume(header.size());
        const auto& h = parser_->get();
        const bool both_lengths =
            h.count(http::field::content_length) > 0 && h.count(http::field::transfer_encoding) > 0;
        // HTTP/1.1 names its host once; two Host fields are refused in any version.
        const bool bad_host = (h.version() == 11 && scan.host_lines == 0) || scan.host_lines > 1;
        if ((h.version() != 10 && h.version() != 11) || both_lengths ||
            h.count(http::field::content_length) > 1 || bad_host) {
            return reject(400);
        }
        req_.method = std::string(h.method_string());
        req_.target = std::string(h.target());
        req_.version = h.version();
        if (scan.long_lines.empty()) {
            for (const auto& field : h) {
                req_.headers.Add(std::string(field.name_string()), std::string(field.value()));
            }
        } else {
            for (const auto& line : lines) {
                req_.headers.Add(std::string(line.name), std::string(line.value));
            }
        }
        const size_t keep = static_cast<size_t>(std::max<int64_t>(st_.opts.body_keep_limit, 0)) + 1;
        if (parser_->chunked()) {
            req_.content_length = -1;
        } else if (auto length = parser_->content_length()) {
            req_.content_length = static_cast<int64_t>(*length);
            req_.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, keep)));
        }
        if (peer_.empty()) {
            peer_ = peerAddress(socket());  // fixed for the connection's life
        }
        req_.remote_addr = peer_;
        phase_ = Phase::kBody;
        armAt(started_ + st_.opts.read_timeout);
        if (!parser_->is_done() && beast::iequals(h[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                     handler([this](const error_code& wec, size_t) {
                                         if (wec) {
                                             return closeNow();
                                         }
                                         readBody();
                                     }));
        }
        readBody();
    }

    void readBody() {
        if (parser_->is_done()) {
            return dispatch();
        }
        if (!chunk_) {
            chunk_ = std::make_unique<char[]>(kReadChunk);
        }
        parser_->get().body().data = chunk_.get();
        parser_->get().body().size = kReadChunk;
        http::async_read_some(
            stream_, buffer_, *parser_, handler([this](error_code ec, size_t) {
                if (ec == http::error::need_buffer) {
                    ec = {};
                }
                const size_t got = kReadChunk - parser_->get().body().size;
                const size_t keep =
                    static_cast<size_t>(std::max<int64_t>(st_.opts.body_keep_limit, 0)) + 1;
                const size_t room = keep - std::min(keep, req_.body.size());
                req_.body.append(chunk_.get(), std::min(got, room));
                if (ec) {
                    if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
                        return reject(400);
                    }
                    return closeNow();
                }
                readBody();
            }));
    }

    // The request is complete: run the handler on a handler thread.
    void dispatch() {
        disarm();
        markRead();
        chunk_.reset();
        keep_alive_ = parser_->keep_alive();
        parser_.reset();
        phase_ = Phase::kHandler;
        if (st_.opts.runs_inline && st_.opts.runs_inline(req_)) {
            return handle(false);
        }
        std::function<void()> task = [self = shared_from_this(), this] { handle(true); };
        if (!st_.pool.TrySubmit(task)) {
            Response busy;
            busy.status = 503;
            busy.headers.Set("Content-Type", "application/json; charset=utf-8");
            busy.headers.Set("Retry-After", "1");
            busy.body = st_.busy_body;
            buildResponse(busy);
            writeResponse();
        }
    }

    // Runs the handler, on a handler thread (pooled) or on the I/O thread: it touches req_ and
    // res_ only, which no I/O of this connection uses until the answer is posted back.
    void handle(bool pooled) {
        // On the heap: a deferred answer is filled in after the handler returned.
        auto res = std::make_shared<Response>();
        try {
            st_.handler(req_, *res);
        } catch (...) {
            res->later.reset();
            *res = Response{};
            res->status = 500;
        }
        std::shared_ptr<Deferred> later = std::move(res->later);
        if (pooled) {
            st_.pool.Release();
        }
        if (later) {
            // The handler's thread is free; the answer is written when it is given.
            AnswerLater(
                std::move(later), [self = shared_from_this(), this, res] { answer(*res); },
                [self = shared_from_this(), this](std::function<void()> task) {
                    asio::post(socket().get_executor(), handler(std::move(task)));
                });
            return;
        }
        answer(*res);
    }

    // Hands a finished answer to the connection's strand (from any thread).
    void answer(Response& res) {
        if (res.close_without_answer) {
            asio::post(socket().get_executor(), handler([this] { closeNow(); }));
            return;
        }
        try {
            buildResponse(res);
        } catch (...) {
            Response failed;
            failed.status = 500;
            buildResponse(failed);
        }
        asio::post(socket().get_executor(), handler([this] { writeResponse(); }));
    }

    void buildResponse(Response& res) {
        if (res.status < 100 || res.status > 999) {
            res = Response{};
            res.status = 500;
        }
        res_ = {};
        res_.result(static_cast<unsigned>(res.status));
        res_.version(req_.version);
        for (const auto& [name, value] : res.headers.All()) {
            res_.insert(name, value);
        }
        if (!bodyForbidden(res.status)) {
            res_.content_length(res.body.size());
            if (req_.method != "HEAD") {
                res_.body() = std::move(res.body);
            }
        }
    }

    void writeResponse() {
        phase_ = Phase::kWrite;
        close_after_ = !keep_alive_ || st_.stopping.load();
        res_.keep_alive(!close_after_);
        arm(st_.opts.write_timeout);
        http::async_write(stream_, res_, handler([this](const error_code& ec, size_t) {
                              res_ = {};
                              req_ = Request{};
                              ++served_;
                              if (ec) {
                                  return closeNow();
                              }
                              if (close_after_) {
                                  return finish(false);
                              }
                              waitRequest();
                          }));
    }

    // An answer for a request that cannot be served, then the close.
    void reject(int status) {
        disarm();
        chunk_.reset();
        parser_.reset();
        phase_ = Phase::kClosing;
        auto text = reasonText(status);
        reject_ = fmt::format(
            "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: {}\r\n\r\n{}",
            text, text.size(), text);
        arm(std::min(st_.opts.write_timeout, std::chrono::milliseconds(kLingerTime) * 5));
        asio::async_write(stream_, asio::buffer(reject_),
                          handler([this](const error_code& ec, size_t) {
                              if (ec) {
                                  return closeNow();
                              }
                              finish(true);
                          }));
    }

    // Ends the connection after its last answer; with linger, what the peer still sends is
    // read and dropped for a moment first.
    void finish(bool linger) {
        phase_ = Phase::kClosing;
        if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>) {
            arm(kLingerTime);
            stream_.async_shutdown(handler([this](const error_code&) { closeNow(); }));
        } else {
            error_code ignored;
            socket().shutdown(tcp::socket::shutdown_send, ignored);
            if (!linger) {
                return closeNow();
            }
            buffer_.clear();
            arm(kLingerTime);
            drain();
        }
    }

    void drain() {
        buffer_.clear();
        socket().async_read_some(buffer_.prepare(kReadChunk),
                                 handler([this](const error_code& ec, size_t n) {
                                     drained_ += n;
                                     if (ec || drained_ > kLingerBytes) {
                                         return closeNow();
                                     }
                                     drain();
                                 }));
    }

    Stream stream_;
    asio::steady_timer timer_;
    uint64_t timer_gen_ = 0;
    Clock::time_point deadline_ = Clock::time_point::max();  // max: no limit now
    bool wait_pending_ = false;
    Clock::time_point wait_until_;
    bool timed_out_ = false;
    Phase phase_ = Phase::kIdle;
    beast::flat_buffer buffer_;
    size_t scanned_ = 0;  // header bytes searched for the end of the block
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::unique_ptr<char[]> chunk_;  // the body read buffer, only while reading a body
    Clock::time_point started_;
    Request req_;
    http::response<http::string_body> res_;
    std::string reject_;
    std::string peer_;
    bool keep_alive_ = false;
    bool close_after_ = false;
    uint64_t served_ = 0;
    size_t drained_ = 0;
};

}  // namespace

void Server::State::add(const std::shared_ptr<SessionBase>& session) {
    std::scoped_lock lock(mutex);
    session->conn_it_ = conns.insert(conns.end(), session);
    session->registered_ = true;
}

std::shared_ptr<SessionBase> Server::State::evictIdle() {
    for (auto it = idle_conns.begin(); it != idle_conns.end(); ++it) {
        if (auto oldest = it->lock()) {
            // Off the list now, so it is not chosen twice.
            oldest->idle_it_.reset();
            idle_conns.erase(it);
            return oldest;
        }
    }
    return nullptr;
}

std::shared_ptr<SessionBase> Server::State::evictUnfinished(
    std::vector<std::shared_ptr<SessionBase>>& seen) {
    for (auto& weak : conns) {
        auto conn = weak.lock();
        if (conn && conn->reading_ && !conn->evicted_) {
            conn->evicted_ = true;
            return conn;
        }
        if (conn) {
            seen.push_back(std::move(conn));
        }
    }
    return nullptr;
}

void Server::State::closeAcceptor() {
    asio::post(acceptor->get_executor(), [this] {
        error_code ignored;
        acceptor->close(ignored);
        backoff->cancel();
        std::scoped_lock lock(mutex);
        accept_done = true;
        changed.notify_all();
    });
}

void Server::State::accept() {
    acceptor->async_accept(asio::make_strand(*ioc),
                           [this](const error_code& ec, tcp::socket socket) {
                               try {
                                   onAccept(ec, std::move(socket));
                               } catch (const std::exception& e) {
                                   log.Errorf(kMsgIOFailure, e.what());
                                   if (!stopping.load()) {
                                       accept();
                                   }
                               }
                           });
}

void Server::State::onAccept(const error_code& ec, tcp::socket socket) {
    if (stopping.load() || ec == asio::error::operation_aborted) {
        error_code ignored;
        socket.close(ignored);
        return;
    }
    if (ec) {
        if (transientAcceptError(ec)) {
            return accept();
        }
        // Out of descriptors, memory or buffers: wait a moment and go on accepting.
        delay = delay.count() == 0 ? std::chrono::milliseconds(kFirstBackoff)
                                   : std::min<std::chrono::milliseconds>(delay * 2, kMaxBackoff);
        if (delay == kFirstBackoff) {
            log.Warnf(kMsgAcceptRetry, ec.message(), delay.count());
        }
        backoff->expires_after(delay);
        backoff->async_wait([this](const error_code& wec) {
            if (!wec && !stopping.load()) {
                accept();
            }
        });
        return;
    }
    delay = std::chrono::milliseconds(0);
    std::vector<std::shared_ptr<SessionBase>> seen;  // dropped after the lock, declared before it
    std::shared_ptr<SessionBase> evicted;
    bool unfinished = false;
    bool refuse = false;
    size_t open = 0;
    {
        std::scoped_lock lock(mutex);
        open = conns.size();
        if (open >= opts.max_connections) {
            evicted = evictIdle();
            if (!evicted && opts.evict_unfinished) {
                evicted = evictUnfinished(seen);
                unfinished = evicted != nullptr;
            }
            refuse = !evicted;
            const auto now = Clock::now();
            if (refuse && now - last_cap_warning >= kCapWarningEvery) {
                last_cap_warning = now;
            } else {
                open = 0;  // no warning now
            }
        }
    }
    if (evicted) {
        if (unfinished) {
            evicted->Close();
        } else {
            evicted->CloseIfIdle();
        }
        evicted.reset();
    }
    if (refuse) {
        if (open > 0) {
            log.Warnf(kMsgConnectionCap, open);
        }
        error_code ignored;
        socket.close(ignored);
        return accept();
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<SessionBase> session;
    if (tls) {
        session = std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(
            *this, std::move(socket), *tls);
    } else {
        session = std::make_shared<Session<tcp::socket>>(*this, std::move(socket));
    }
    add(session);
    session->Start();
    accept();
}

void Server::State::runIO() {
    while (true) {
        try {
            ioc->run();
            return;
        } catch (const std::exception& e) {
            log.Errorf(kMsgIOFailure, e.what());
        } catch (...) {
            log.Errorf(kMsgIOFailure, "unknown exception");
        }
    }
}

Server::Server(Options opts, ServeFunc handler) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.opts = std::move(opts);
    s.handler = std::move(handler);
    s.log = logger::WithContext(s.opts.log_ctx);
    s.pool.Configure(s.opts.handler_threads, s.opts.handler_queue);
    auto busy = util::json::Marshal(errors::ErrorItem{503, std::string(kMsgBusy)});
    s.busy_body = busy ? *busy : std::string();
    s.ioc.emplace();
}

std::vector<std::shared_ptr<SessionBase>> Server::State::beginStop() {
    std::vector<std::shared_ptr<SessionBase>> open;
    std::scoped_lock lock(mutex);
    closing = true;
    stopping = true;
    for (auto& weak : conns) {
        if (auto conn = weak.lock()) {
            open.push_back(std::move(conn));
        }
    }
    return open;
}

Server::~Server() {
    State& s = *state_;
    std::vector<std::shared_ptr<SessionBase>> open = s.beginStop();
    bool listening = false;
    {
        std::scoped_lock lock(s.mutex);
        listening = s.acceptor.has_value();
    }
    if (listening) {
        s.closeAcceptor();
    }
    for (auto& conn : open) {
        conn->Close();
    }
    open.clear();
    s.pool.Stop();
    s.work.reset();
    if (s.io_threads.empty()) {
        s.ioc->run();  // nothing else will run what was posted
    }
    for (auto& t : s.io_threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    s.ioc->stop();
    s.backoff.reset();
    s.acceptor.reset();
    s.ioc.reset();
}

Result<void> Server::Listen() {
    State& s = *state_;
    const std::string address = fmt::format("{}:{}", s.opts.host, s.opts.port);
    if (!s.opts.cert_file.empty() && !s.opts.key_file.empty()) {
        try {
            asio::ssl::context ctx(asio::ssl::context::tls_server);
            ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
            SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
            ctx.use_certificate_chain_file(s.opts.cert_file);
            ctx.use_private_key_file(s.opts.key_file, asio::ssl::context::pem);
            s.tls.emplace(std::move(ctx));
        } catch (const std::exception& e) {
            return Fail(fmt::format(kMsgCert, e.what()));
        }
    }
    error_code ec;
    tcp::endpoint endpoint;
    const bool all_interfaces = s.opts.host.empty();
    if (all_interfaces) {
        endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(s.opts.port));
    } else {
        tcp::resolver resolver(*s.ioc);
        auto results =
            resolver.resolve(s.opts.host, std::to_string(s.opts.port), tcp::resolver::passive, ec);
        if (ec || results.empty()) {
            return Fail(fmt::format(kMsgListen, address, ec ? ec.message() : "no address"));
        }
        endpoint = results.begin()->endpoint();
    }
    tcp::acceptor acceptor(asio::make_strand(*s.ioc));
    acceptor.open(endpoint.protocol(), ec);
    if (ec && all_interfaces) {
        // No IPv6 on this host: all IPv4 interfaces.
        endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(s.opts.port));
        ec = {};
        acceptor.open(endpoint.protocol(), ec);
    }
    if (!ec && all_interfaces && endpoint.protocol() == tcp::v6()) {
        // One dual-stack socket serves IPv4 (as mapped addresses) and IPv6 alike.
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return Fail(fmt::format(kMsgListen, address, ec.message()));
    }
    std::scoped_lock lock(s.mutex);
    s.port = acceptor.local_endpoint(ec).port();
    s.acceptor.emplace(std::move(acceptor));
    s.backoff.emplace(s.acceptor->get_executor());
    return {};
}

uint16_t Server::Port() const {
    std::scoped_lock lock(state_->mutex);
    return state_->port;
}

Result<void> Server::Serve() {
    State& s = *state_;
    {
        std::unique_lock lock(s.mutex);
        if (!s.acceptor) {
            return Fail(std::string(kMsgNotListening));
        }
        if (s.closing) {
            return {};
        }
        s.work.emplace(s.ioc->get_executor());
        size_t threads = s.opts.io_threads;
        if (threads == 0) {
            threads = std::max<size_t>(std::thread::hardware_concurrency(), 1);
        }
        for (size_t i = 0; i < threads; ++i) {
            s.io_threads.emplace_back([&s] { s.runIO(); });
        }
        asio::post(s.acceptor->get_executor(), [&s] { s.accept(); });
        s.changed.wait(lock, [&s] { return s.accept_done; });
    }
    return {};
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
    State& s = *state_;
    std::vector<std::shared_ptr<SessionBase>> open = s.beginStop();
    bool listening = false;
    {
        // Listen may be setting the acceptor up on another thread right now.
        std::scoped_lock lock(s.mutex);
        listening = s.acceptor.has_value();
        if (!listening) {
            s.accept_done = true;
            s.changed.notify_all();
        }
    }
    if (listening) {
        // The acceptor belongs to its strand; it is closed there, and Serve returns then.
        s.closeAcceptor();
    }
    // Connections that finish their request close themselves; idle ones are closed now.
    for (auto& conn : open) {
        conn->CloseIfIdle();
    }
    open.clear();
    std::unique_lock lock(s.mutex);
    if (!s.changed.wait_until(lock, deadline, [&s] { return s.active == 0; })) {
        return Fail(std::string(kMsgDeadline));
    }
    return {};
}

Result<std::unique_ptr<BackgroundServer>> BackgroundServer::Start(Server::Options opts,
                                                                  ServeFunc handler) {
    std::unique_ptr<BackgroundServer> bg(new BackgroundServer());
    bg->server_ = std::make_unique<Server>(std::move(opts), std::move(handler));
    if (auto listening = bg->server_->Listen(); !listening) {
        return Fail(listening.error());
    }
    bg->port_ = bg->server_->Port();
    // Serve fails only before Listen.
    bg->thread_ = std::thread([server = bg->server_.get()] { (void)server->Serve(); });
    return bg;
}

BackgroundServer::~BackgroundServer() {
    Stop();
}

void BackgroundServer::Stop(std::chrono::steady_clock::duration grace) {
    std::scoped_lock lock(mutex_);
    if (!server_) {
        return;
    }
    // Past the grace the requests still running are left to the destructor, which waits for
    // them after closing their connections.
    (void)server_->Shutdown(Clock::now() + grace);
    if (thread_.joinable()) {
        thread_.join();
    }
    server_.reset();
}

Server::Options ServerOptions(const config::HTTP& cfg) {
    Server::Options opts;
    opts.host = cfg.Host;
    opts.port = cfg.Port;
    opts.cert_file = cfg.CertFile;
    opts.key_file = cfg.KeyFile;
    opts.body_keep_limit = BodyLimit(cfg.MaxContentLength);
    auto seconds = [](int64_t value, std::chrono::milliseconds fallback) {
        return value > 0 ? std::chrono::milliseconds(std::chrono::seconds(value)) : fallback;
    };
    opts.read_header_timeout = seconds(cfg.ReadHeaderTimeout, opts.read_header_timeout);
    opts.read_timeout = seconds(cfg.ReadTimeout, opts.read_timeout);
    opts.idle_timeout = seconds(cfg.IdleTimeout, opts.idle_timeout);
    if (cfg.MaxHeaderBytes > 0) {
        opts.max_header_bytes = static_cast<size_t>(cfg.MaxHeaderBytes);
    }
    if (cfg.MaxConnections > 0) {
        opts.max_connections = static_cast<size_t>(cfg.MaxConnections);
    }
    return opts;
}

Result<uint64_t> RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return Fail(fmt::format("getrlimit: {}", std::system_category().message(errno)));
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return Fail(fmt::format("setrlimit: {}", std::system_category().message(errno)));
        }
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

CleanFunc InitHTTPServer(const logger::Context& ctx,
                         const config::HTTP& cfg,
                         ServeFunc handler,
                         std::function<bool(const Request&)> runs_inline) {
    Server::Options opts = ServerOptions(cfg);
    opts.log_ctx = ctx;
    opts.runs_inline = std::move(runs_inline);
    auto server = std::make_shared<Server>(std::move(opts), std::move(handler));
    const std::string address = fmt::format("{}:{}", cfg.Host, cfg.Port);
    auto listening = std::make_shared<std::thread>([server, ctx, address] {
        logger::WithContext(ctx).Infof(kMsgRunning, address);
        auto served = server->Listen();
        if (served) {
            served = server->Serve();
        }
        if (!served) {
            logger::WithContext(ctx).Log(logger::Level::kFatal, served.error().Text());
            std::_Exit(1);
        }
    });
    const int64_t timeout = cfg.ShutdownTimeout;
    return [server, listening, ctx, timeout] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
        auto stopped = server->Shutdown(deadline);
        if (!stopped) {
            logger::WithContext(ctx).Error(stopped.error().Text());
        }
        if (listening->joinable()) {
            listening->join();
        }
    };
}

}  // namespace kestrune::web
