#include "web/httpserver.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <openssl/ssl.h>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "web/middleware.h"

namespace kestrune::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kMsgRunning = "HTTP server is running at {}.";
constexpr std::string_view kMsgDeadline = "context deadline exceeded";
constexpr std::string_view kMsgListen = "listen tcp {}: {}";
constexpr std::string_view kMsgCert = "tls: failed to load key pair: {}";
constexpr std::string_view kMsgAccept = "accept: {}";
// Go's default limit on the request line and headers.
constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr std::chrono::seconds kIdleWorkerLife{30};
constexpr size_t kReadChunk = 16384;

bool bodyForbidden(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string peerAddress(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) {
        return {};
    }
    if (ep.address().is_v6()) {
        return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    }
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool idle = true;  // guarded by State::mutex
};

struct Server::State : std::enable_shared_from_this<Server::State> {
    Options opts;
    ServeFunc handler;
    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::ssl::context> tls;
    uint16_t port = 0;

    std::mutex mutex;  // guards closing, conns, every Conn::idle, pending and waiting
    std::condition_variable changed;
    bool closing = false;
    std::set<Conn*> conns;

    // Accepted connections wait in pending for a worker. A worker serves one connection at a
    // time and then waits for the next, so a short connection costs no thread start; one that
    // waits kIdleWorkerLife in vain ends.
    std::condition_variable work;
    std::deque<Conn*> pending;
    size_t waiting = 0;  // workers blocked on work

    void hand(Conn* conn) {  // with mutex held
        pending.push_back(conn);
        if (pending.size() <= waiting) {
            work.notify_one();
            return;
        }
        try {
            std::thread([self = shared_from_this()] { self->worker(); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: refuse this connection rather than end the server.
            pending.pop_back();
            conns.erase(conn);
            boost::system::error_code ec;
            conn->socket.close(ec);
            delete conn;
        }
    }

    void worker() {
        std::unique_lock lock(mutex);
        while (true) {
            ++waiting;
            work.wait_for(lock, kIdleWorkerLife, [this] { return !pending.empty() || closing; });
            --waiting;
            if (pending.empty()) {
                return;  // idle too long, or the server is closing
            }
            std::unique_ptr<Conn> conn(pending.front());
            pending.pop_front();
            lock.unlock();
            run(conn.get());
            lock.lock();
        }
    }

    // One connection, served by one worker until the peer leaves or the server closes.
    template <class Stream>
    void serve(Conn& conn, Stream& stream) {
        beast::flat_buffer buffer;
        const size_t keep = static_cast<size_t>(std::max<int64_t>(opts.body_keep_limit, 0)) + 1;
        while (true) {
            {
                std::scoped_lock lock(mutex);
                if (closing) {
                    return;
                }
                conn.idle = true;
            }
            http::request_parser<http::buffer_body> parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(std::numeric_limits<uint64_t>::max());
            boost::system::error_code ec;
            http::read_header(stream, buffer, parser, ec);
            if (ec) {
                return;
            }
            {
                std::scoped_lock lock(mutex);
                conn.idle = false;
            }
            // Whatever happens below, the connection counts as active until the answer is out.
            struct Done {
                State* state;
                Conn* conn;
                bool* close;
                ~Done() {
                    std::scoped_lock lock(state->mutex);
                    if (*close || state->closing) {
                        *close = true;
                    }
                    conn->idle = true;
                    state->changed.notify_all();
                }
            };
            bool close = true;
            Done done{this, &conn, &close};

            auto& header = parser.get();
            Request req;
            req.method = std::string(header.method_string());
            req.target = std::string(header.target());
            req.version = header.version() == 10 ? 10 : 11;
            for (const auto& field : header) {
                req.headers.Add(std::string(field.name_string()), std::string(field.value()));
            }
            if (parser.chunked()) {
                req.content_length = -1;
            } else if (auto length = parser.content_length()) {
                req.content_length = static_cast<int64_t>(*length);
            }
            req.remote_addr = peerAddress(conn.socket);

            if (beast::iequals(header[http::field::expect], "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, header.version()};
                http::write(stream, cont, ec);
                if (ec) {
                    return;
                }
            }
            char chunk[kReadChunk];
            while (!parser.is_done()) {
                parser.get().body().data = chunk;
                parser.get().body().size = sizeof(chunk);
                http::read(stream, buffer, parser, ec);
                if (ec == http::error::need_buffer) {
                    ec = {};
                }
                if (ec) {
                    return;
                }
                size_t got = sizeof(chunk) - parser.get().body().size;
                size_t room = keep - std::min(keep, req.body.size());
                req.body.append(chunk, std::min(got, room));
            }
            const bool keep_alive = parser.get().keep_alive();

            Response res;
            try {
                handler(req, res);
            } catch (...) {
                res = Response{};
                res.status = 500;
            }
            {
                std::scoped_lock lock(mutex);
                close = !keep_alive || closing;
            }
            http::response<http::string_body> out{static_cast<http::status>(res.status),
                                                  req.version};
            for (const auto& [name, value] : res.headers.All()) {
                out.insert(name, value);
            }
            if (bodyForbidden(res.status)) {
                out.body().clear();
            } else {
                out.content_length(res.body.size());
                if (req.method != "HEAD") {
                    out.body() = std::move(res.body);
                }
            }
            out.keep_alive(!close);
            http::write(stream, out, ec);
            if (ec) {
                close = true;
                return;
            }
            if (close) {
                return;
            }
        }
    }

    void run(Conn* conn) {
        if (tls) {
            asio::ssl::stream<tcp::socket&> stream(conn->socket, *tls);
            boost::system::error_code ec;
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (!ec) {
                serve(*conn, stream);
                stream.shutdown(ec);
            }
        } else {
            serve(*conn, conn->socket);
            boost::system::error_code ec;
            conn->socket.shutdown(tcp::socket::shutdown_send, ec);
        }
        // Closed under the lock: Shutdown reads the descriptor of every listed connection, and
        // a number read after close could already name another file.
        std::scoped_lock lock(mutex);
        boost::system::error_code ec;
        conn->socket.close(ec);
        conns.erase(conn);
        changed.notify_all();
    }
};

Server::Server(Options opts, ServeFunc handler) : state_(std::make_shared<State>()) {
    state_->opts = std::move(opts);
    state_->handler = std::move(handler);
}

Server::~Server() {
    std::scoped_lock lock(state_->mutex);
    state_->closing = true;
    state_->work.notify_all();
    if (state_->acceptor && state_->acceptor->is_open()) {
        ::shutdown(state_->acceptor->native_handle(), SHUT_RDWR);
    }
    for (Conn* conn : state_->conns) {
        if (conn->idle) {
            ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
        }
    }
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
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (s.opts.host.empty()) {
        endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(s.opts.port));
    } else {
        tcp::resolver resolver(s.ioc);
        auto results =
            resolver.resolve(s.opts.host, std::to_string(s.opts.port), tcp::resolver::passive, ec);
        if (ec || results.empty()) {
            return Fail(fmt::format(kMsgListen, address, ec ? ec.message() : "no address"));
        }
        endpoint = results.begin()->endpoint();
    }
    tcp::acceptor acceptor(s.ioc);
    acceptor.open(endpoint.protocol(), ec);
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
    if (s.closing) {
        ::shutdown(s.acceptor->native_handle(), SHUT_RDWR);
    }
    return {};
}

uint16_t Server::Port() const {
    std::scoped_lock lock(state_->mutex);
    return state_->port;
}

Result<void> Server::Serve() {
    std::shared_ptr<State> s = state_;
    while (true) {
        tcp::socket socket(s->ioc);
        boost::system::error_code ec;
        s->acceptor->accept(socket, ec);
        std::unique_lock lock(s->mutex);
        if (s->closing) {
            s->acceptor->close(ec);  // under the lock, for the same reason as connections
            return {};
        }
        if (ec) {
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
                continue;
            }
            return Fail(fmt::format(kMsgAccept, ec.message()));
        }
        if (s->conns.size() >= s->opts.max_connections) {
            socket.close(ec);
            continue;
        }
        auto* conn = new Conn(std::move(socket));
        s->conns.insert(conn);
        s->hand(conn);
    }
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.closing = true;
    s.work.notify_all();
    if (s.acceptor && s.acceptor->is_open()) {
        ::shutdown(s.acceptor->native_handle(), SHUT_RDWR);
    }
    for (Conn* conn : s.conns) {
        if (conn->idle) {
            ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
        }
    }
    auto quiet = [&] {
        for (Conn* conn : s.conns) {
            if (!conn->idle) {
                return false;
            }
        }
        return true;
    };
    // Connections that finish their request close themselves; idle ones were shut above.
    if (!s.changed.wait_until(lock, deadline, quiet)) {
        return Fail(std::string(kMsgDeadline));
    }
    return {};
}

CleanFunc InitHTTPServer(const logger::Context& ctx, const config::HTTP& cfg, ServeFunc handler) {
    Server::Options opts;
    opts.host = cfg.Host;
    opts.port = cfg.Port;
    opts.cert_file = cfg.CertFile;
    opts.key_file = cfg.KeyFile;
    opts.body_keep_limit = BodyLimit(cfg.MaxContentLength);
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
