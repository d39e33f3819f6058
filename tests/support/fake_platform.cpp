#include "support/fake_platform.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kestrune::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Splits an origin-form or absolute-form target into authority, path and query.
void splitTarget(RecordedRequest& rec) {
    std::string rest = rec.target;
    if (auto scheme = rest.find("://"); scheme != std::string::npos && rest.front() != '/') {
        rest = rest.substr(scheme + 3);
        auto slash = rest.find_first_of("/?");
        rec.authority = rest.substr(0, slash);
        rest = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    auto q = rest.find('?');
    rec.path = rest.substr(0, q);
    rec.query = q == std::string::npos ? "" : rest.substr(q + 1);
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    return headers.count(lower(name)) != 0;
}

struct FakePlatform::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable cv;
    std::map<std::string, FakeReply> replies;
    std::vector<RecordedRequest> requests;
    std::set<std::shared_ptr<tcp::socket>> open;
    std::vector<std::thread> workers;
    bool released = false;
    bool stopped = false;

    void acceptLoop() {
        for (;;) {
            auto sock = std::make_shared<tcp::socket>(io);
            beast::error_code ec;
            acceptor.accept(*sock, ec);
            std::scoped_lock lock(mutex);
            if (stopped) {
                return;
            }
            if (ec) {
                continue;
            }
            open.insert(sock);
            workers.emplace_back([this, sock] { serve(sock); });
        }
    }

    FakeReply replyFor(const std::string& path) const {
        auto it = replies.find(path);
        if (it == replies.end()) {
            it = replies.find("");
        }
        return it == replies.end() ? FakeReply{} : it->second;
    }

    void serve(const std::shared_ptr<tcp::socket>& sock) {
        beast::flat_buffer buffer;
        for (int i = 0; i < 1000; ++i) {
            http::request<http::string_body> req;
            beast::error_code ec;
            http::read(*sock, buffer, req, ec);
            if (ec) {
                break;
            }
            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            splitTarget(rec);
            for (const auto& field : req) {
                rec.headers[lower(std::string(field.name_string()))] = std::string(field.value());
            }
            rec.body = req.body();
            FakeReply reply;
            {
                std::unique_lock lock(mutex);
                requests.push_back(rec);
                reply = replyFor(rec.path);
                if (reply.hold) {
                    cv.wait(lock, [this] { return released || stopped; });
                }
            }
            if (reply.hold) {
                break;
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                                  req.version()};
            if (!reply.content_type.empty()) {
                res.set(http::field::content_type, reply.content_type);
            }
            res.body() = reply.body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            http::write(*sock, res, ec);
            if (ec || !req.keep_alive()) {
                break;
            }
        }
        beast::error_code ignored;
        sock->shutdown(tcp::socket::shutdown_both, ignored);
        std::scoped_lock lock(mutex);
        open.erase(sock);
    }
};

FakePlatform::FakePlatform() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] { impl_->acceptLoop(); });
}

FakePlatform::~FakePlatform() {
    Stop();
}

std::string FakePlatform::Host() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void FakePlatform::SetReply(const std::string& path, FakeReply reply) {
    std::scoped_lock lock(impl_->mutex);
    impl_->replies[path] = std::move(reply);
}

std::vector<RecordedRequest> FakePlatform::Requests() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->requests;
}

void FakePlatform::Clear() {
    std::scoped_lock lock(impl_->mutex);
    impl_->requests.clear();
}

void FakePlatform::Release() {
    std::scoped_lock lock(impl_->mutex);
    impl_->released = true;
    impl_->cv.notify_all();
}

void FakePlatform::Stop() {
    {
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped) {
            return;
        }
        impl_->stopped = true;
        impl_->cv.notify_all();
        // Wakes readers blocked on idle keep-alive connections.
        for (const auto& sock : impl_->open) {
            ::shutdown(sock->native_handle(), SHUT_RDWR);
        }
    }
    // Wakes the blocking accept with a connection of our own.
    {
        beast::error_code ec;
        tcp::socket wake(impl_->io);
        wake.connect(impl_->acceptor.local_endpoint(), ec);
    }
    impl_->accept_thread.join();
    std::vector<std::thread> workers;
    {
        std::scoped_lock lock(impl_->mutex);
        workers.swap(impl_->workers);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

}  // namespace kestrune::testing
