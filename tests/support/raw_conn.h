/*
 * Lets a test write chosen bytes to a local TCP port and read back whatever comes. The constructor
 * connects at once and does not throw; callers check Ok() before the first Send. The object owns
 * its socket until destruction, and ReadUntilClose can tell a closed connection from an expired
 * limit.
 */
#pragma once

// A raw loopback connection for requests a normal client would not send (hostile or malformed
// ones); every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::testing {

class RawConn {
public:
    explicit RawConn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd_);
            // -1 makes Ok() report the failed connection and keeps the destructor from closing the
            // descriptor a second time.
            fd_ = -1;
        }
    }
    ~RawConn() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    bool Ok() const { return fd_ >= 0; }

    // Sends all of data; false when the peer stops taking it.
    bool Send(std::string_view data) {
        while (!data.empty()) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                return false;
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE could end the test runner. The call may take only part of data, so the loop
            // goes on with the rest.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Everything the server sends until it closes, or until the limit passes.
    std::string ReadUntilClose(std::chrono::milliseconds limit, bool* closed = nullptr) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // left is cut to whole milliseconds, so 0.4 ms becomes 0 and is raised to 1 to avoid
            // spinning. The minimum also matters if the deadline has just passed, since poll takes
            // a negative timeout as no limit.
            if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) {
                continue;
            }
            ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) {
                // Set on end of stream and on a receive error, but not touched when the limit
                // passes, so the caller has to initialise it to false.
                if (closed != nullptr) {
                    *closed = true;
                }
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
};

}  // namespace kestrune::testing
