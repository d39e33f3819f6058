/*
 * Sends HTTP requests over one loopback connection and returns each answer as plain data. The
 * constructor connects, and Do writes a request and reads its response in turn on that socket.
 * Errors are not thrown: a failed connect, write or read leaves connected false, and from then on
 * Do returns a reply with status 0 without touching the socket. There is no reconnect, so a test
 * needs a new client after that.
 */
#include "support/http_test_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace kestrune::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpTestClient::Impl {
    asio::io_context ioc;
    // Declared after ioc, which it refers to and which must outlive it.
    tcp::socket socket{ioc};
    // Kept across requests, because a read may take in bytes beyond the end of the current
    // response.
    boost::beast::flat_buffer buffer;
    bool connected = false;
};

std::string HttpReply::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) {
            return value;
        }
    }
    return {};
}

bool HttpReply::HasHeader(const std::string& name) const {
    for (const auto& field : headers) {
        if (boost::beast::iequals(field.first, name)) {
            return true;
        }
    }
    return false;
}

HttpTestClient::HttpTestClient(uint16_t port, std::chrono::milliseconds io_limit)
    : impl_(std::make_unique<Impl>()) {
    boost::system::error_code ec;
    impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
        return;
    }
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 and 500000.
    timeval tv{static_cast<time_t>(io_limit.count() / 1000),
               static_cast<suseconds_t>(io_limit.count() % 1000 * 1000)};
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    impl_->connected = true;
}

HttpTestClient::~HttpTestClient() = default;

bool HttpTestClient::Connected() const {
    return impl_->connected;
}

HttpReply HttpTestClient::Do(const std::string& method,
                             const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body,
                             bool chunked) {
    HttpReply reply;
    if (!impl_->connected) {
        return reply;
    }
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    // A method Beast does not know is sent as the text given, so tests can use made-up ones.
    if (req.method() == http::verb::unknown) {
        req.method_string(method);
    }
    // Set before the caller's headers, so that a Host among them replaces it. As set replaces, a
    // name given twice keeps its last value.
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) {
        req.set(name, value);
    }
    req.body() = body;
    if (chunked) {
        req.chunked(true);
    } else if (!body.empty() || method == "POST" || method == "PUT") {
        // An empty POST or PUT still states Content-Length: 0, while a GET without a body gets no
        // length from here.
        req.content_length(body.size());
    }
    boost::system::error_code ec;
    http::write(impl_->socket, req, ec);
    if (ec) {
        impl_->connected = false;
        return reply;
    }
    http::response_parser<http::string_body> parser;
    // 64 MiB, above Beast's default limit for responses, which would turn a larger body into a
    // read error.
    parser.body_limit(64u << 20);
    if (method == "HEAD") {
        // An answer to HEAD may carry a Content-Length with no body after it; without skip the
        // parser would wait for those bytes.
        parser.skip(true);
    }
    http::read(impl_->socket, impl_->buffer, parser, ec);
    if (ec) {
        impl_->connected = false;
        return reply;
    }
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = res.body();
    reply.keep_alive = res.keep_alive();
    return reply;
}

bool HttpTestClient::ServerClosed() {
    if (!impl_->connected) {
        return true;
    }
    char byte = 0;
    boost::system::error_code ec;
    impl_->socket.read_some(asio::buffer(&byte, 1), ec);
    // Only an end of stream or a reset counts as closed. Arriving data gives false, and the byte
    // read is lost to a later Do, so call this when no answer is outstanding.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

bool WaitForListening(uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Each try makes a real connection and drops it at once, which the server sees. The first
        // try comes before the deadline check, so even a zero limit tries once.
        if (HttpTestClient(port).Connected()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kestrune::testing
