// A minimal HTTP/1.1 JSON target for the benchmarks: answers every request with the same small
// JSON document, honours keep-alive and Connection: close. Asynchronous on one event loop per
// core, so a delayed answer holds a timer, not a thread: the target adds no cost of its own
// beyond the delay to what is measured through it.
// Usage: kestrune_bench_target [port] [delay-ms]   (port 0 or absent: any free port; the bound
// port is printed on the first line of standard output). With a delay every answer is held back
// that long, like a webhook that takes its time.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kBody = R"({"code":0,"data":{"id":7,"name":"pump","values":[1,2,3]}})";

std::chrono::milliseconds delay{0};

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket)
        : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

    void Read() {
        req_ = {};
        http::async_read(socket_, buffer_, req_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) {
                                 return self->Close();
                             }
                             if (delay.count() == 0) {
                                 return self->Write();
                             }
                             self->timer_.expires_after(delay);
                             self->timer_.async_wait([self](beast::error_code) { self->Write(); });
                         });
    }

private:
    void Write() {
        res_ = {http::status::ok, req_.version()};
        res_.set(http::field::content_type, "application/json");
        res_.keep_alive(req_.keep_alive());
        res_.body() = kBody;
        res_.prepare_payload();
        http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec || !self->res_.keep_alive()) {
                return self->Close();
            }
            self->Read();
        });
    }
    void Close() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
};

void accept(asio::io_context& io, tcp::acceptor& acceptor) {
    acceptor.async_accept(asio::make_strand(io),
                          [&io, &acceptor](beast::error_code ec, tcp::socket socket) {
                              if (!ec) {
                                  std::make_shared<Session>(std::move(socket))->Read();
                              }
                              accept(io, acceptor);
                          });
}

}  // namespace

int main(int argc, char** argv) {
    try {
        unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
        delay = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 0);
        const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
        asio::io_context io(static_cast<int>(threads));
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
        acceptor.listen(asio::socket_base::max_listen_connections);
        std::cout << acceptor.local_endpoint().port() << std::endl;
        accept(io, acceptor);
        std::vector<std::thread> pool;
        for (unsigned i = 1; i < threads; ++i) {
            pool.emplace_back([&io] {
                try {
                    io.run();
                } catch (const std::exception& e) {
                    std::cerr << "kestrune_bench_target: " << e.what() << '\n';
                    std::_Exit(1);
                }
            });
        }
        io.run();
        for (auto& t : pool) {
            t.join();
        }
    } catch (const std::exception& e) {
        std::cerr << "kestrune_bench_target: " << e.what() << '\n';
        return 1;
    }
}
