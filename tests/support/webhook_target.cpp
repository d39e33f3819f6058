#include "support/webhook_target.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/gzip.h"

namespace kestrune::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) {
            return false;
        }
    }
    return true;
}

}  // namespace

TargetReply Answer(int status, std::string content_type, std::string body) {
    TargetReply reply;
    reply.status = status;
    reply.content_type = std::move(content_type);
    reply.body = std::move(body);
    return reply;
}

TargetReply Redirect(int status, std::string location) {
    TargetReply reply = Answer(status, "", "");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

TargetReply LargeAnswer(std::size_t size) {
    std::string body = R"({"data":")";
    body.append(size, 'x');
    body += R"("})";
    return Answer(200, "application/json", std::move(body));
}

TargetReply GzipBomb(std::size_t inflated) {
    TargetReply reply = Answer(200, "application/json", Gzip(std::string(inflated, ' ')));
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
}

TargetReply Held() {
    TargetReply reply;
    reply.hold = true;
    return reply;
}

TargetReply Dropped() {
    TargetReply reply;
    reply.drop = true;
    return reply;
}

const std::string* TargetRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFold(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

std::size_t TargetRequest::HeaderCount(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [key, value] : headers) {
        n += equalFold(key, name) ? 1 : 0;
    }
    return n;
}

struct WebhookTarget::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable released_cv;
    bool released = false;
    bool stopping = false;
    std::map<std::string, TargetReply> replies;
    std::vector<TargetRequest> requests;
    std::vector<std::thread> connections;
    std::vector<int> open_fds;
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;

    TargetReply replyFor(const std::string& path) {
        std::scoped_lock lock(mutex);
        auto it = replies.find(path);
        if (it != replies.end()) {
            return it->second;
        }
        it = replies.find("");
        return it != replies.end() ? it->second : TargetReply{};
    }

    void forget(int fd) {
        std::scoped_lock lock(mutex);
        std::erase(open_fds, fd);
    }

    void serve(tcp::socket socket) {
        int fd = socket.native_handle();
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        beast::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec) {
            forget(fd);
            return;
        }
        const auto& req = parser.get();
        TargetRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        auto q = rec.target.find('?');
        rec.path = rec.target.substr(0, q);
        rec.query = q == std::string::npos ? std::string() : rec.target.substr(q + 1);
        for (const auto& field : req) {
            rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        rec.body = req.body();
        TargetReply reply = replyFor(rec.path);
        {
            std::scoped_lock lock(mutex);
            requests.push_back(std::move(rec));
            max_in_flight = std::max(max_in_flight, ++in_flight);
        }
        if (reply.hold) {
            std::unique_lock lock(mutex);
            released_cv.wait(lock, [this] { return released || stopping; });
            reply.drop = !reply.answer_on_release || stopping;
        }
        if (!reply.drop) {
            http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
            if (!reply.content_type.empty()) {
                res.set(http::field::content_type, reply.content_type);
            }
            for (const auto& [name, value] : reply.headers) {
                res.insert(name, value);
            }
            res.set(http::field::connection, "close");
            res.body() = reply.body;
            res.prepare_payload();
            {
                std::scoped_lock lock(mutex);
                --in_flight;
            }
            http::write(socket, res, ec);
        } else {
            std::scoped_lock lock(mutex);
            --in_flight;
        }
        forget(fd);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    void acceptLoop() {
        for (int i = 0; i < 100000; ++i) {
            beast::error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            std::scoped_lock lock(mutex);
            if (stopping || ec) {
                return;
            }
            open_fds.push_back(socket.native_handle());
            connections.emplace_back(
                [this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }
};

WebhookTarget::WebhookTarget(const std::string& address)
    : impl_(std::make_unique<Impl>()), address_(address) {
    tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] { impl_->acceptLoop(); });
}

WebhookTarget::~WebhookTarget() {
    std::vector<std::thread> connections;
    {
        std::scoped_lock lock(impl_->mutex);
        impl_->stopping = true;
        // Wakes the blocking accept and reads; the threads then end on their own.
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        for (int fd : impl_->open_fds) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    impl_->released_cv.notify_all();
    impl_->accept_thread.join();
    {
        std::scoped_lock lock(impl_->mutex);
        connections.swap(impl_->connections);
    }
    for (auto& t : connections) {
        t.join();
    }
}

std::string WebhookTarget::URL(std::string_view path_and_query) const {
    std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
    return "http://" + host + ":" + std::to_string(port_) + std::string(path_and_query);
}

void WebhookTarget::SetReply(const std::string& path, TargetReply reply) {
    std::scoped_lock lock(impl_->mutex);
    impl_->replies[path] = std::move(reply);
}

std::vector<TargetRequest> WebhookTarget::Requests() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->requests;
}

std::size_t WebhookTarget::RequestCount() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->requests.size();
}

std::size_t WebhookTarget::InFlight() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->in_flight;
}

std::size_t WebhookTarget::MaxInFlight() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->max_in_flight;
}

void WebhookTarget::Rearm() {
    std::scoped_lock lock(impl_->mutex);
    impl_->released = false;
    impl_->max_in_flight = impl_->in_flight;
}

void WebhookTarget::Release() {
    {
        std::scoped_lock lock(impl_->mutex);
        impl_->released = true;
    }
    impl_->released_cv.notify_all();
}

}  // namespace kestrune::testing
