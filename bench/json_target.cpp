// A minimal HTTP/1.1 JSON target for the benchmarks: answers every request with the same small
// JSON document, honours keep-alive and Connection: close, one thread per connection.
// Usage: kestrune_bench_target [port] [delay-ms]   (port 0 or absent: any free port; the bound
// port is printed on the first line of standard output). With a delay every answer is held back
// that long, like a webhook that takes its time.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view kBody = R"({"code":0,"data":{"id":7,"name":"pump","values":[1,2,3]}})";

std::chrono::milliseconds delay{0};

void serve(tcp::socket socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        if (ec) {
            break;
        }
        if (delay.count() > 0) {
            std::this_thread::sleep_for(delay);
        }
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.keep_alive(req.keep_alive());
        res.body() = kBody;
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !req.keep_alive()) {
            break;
        }
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
        delay = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 0);
        boost::asio::io_context io;
        tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), port});
        std::cout << acceptor.local_endpoint().port() << std::endl;
        for (;;) {
            tcp::socket socket(io);
            acceptor.accept(socket);
            std::thread(serve, std::move(socket)).detach();
        }
    } catch (const std::exception& e) {
        std::cerr << "kestrune_bench_target: " << e.what() << '\n';
        return 1;
    }
}
