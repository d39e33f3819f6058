/*
 * Runs real Redis servers as child processes, alone or as a three-node cluster, and talks to them
 * through a minimal client of the Redis protocol. RedisServer picks its port once; Start launches
 * the binary there and polls it with PING through Command until it answers. RedisCluster starts
 * its nodes one after another, lets redis-cli join them, and then waits until each node reports a
 * working cluster. Ready and Problem tell the test which of these steps did not succeed.
 */
#include "support/redis_server.h"

#include <csignal>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune::testing {

namespace {

constexpr const char* kServerBinary = "/usr/bin/redis-server";
constexpr const char* kCliBinary = "/usr/bin/redis-cli";
constexpr int kClusterBusOffset = 10000;
constexpr auto kIoLimit = std::chrono::seconds(5);

// Closes its descriptor at the end of the scope, which covers the early returns below. A negative
// value is accepted, so the result of socket() can be wrapped directly.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        // send may take fewer bytes than offered; the loop continues with what is left.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads until pred(buffer) holds, EOF or the time limit.
template <class Pred>
std::string readUntil(int fd, Pred pred) {
    std::string buffer;
    auto deadline = std::chrono::steady_clock::now() + kIoLimit;
    char chunk[4096];
    while (!pred(buffer) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms brings the loop back to the deadline check even when the
        // peer sends nothing.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return buffer;
}

// Builds a command as an array of bulk strings: {"PING"} becomes "*1\r\n$4\r\nPING\r\n". The
// lengths count bytes, so arguments may contain spaces and line breaks.
std::string encode(const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) {
        out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    }
    return out;
}

// The first line of a reply, or the body of a bulk reply.
std::string readReply(int fd) {
    auto complete = [](const std::string& b) {
        auto eol = b.find("\r\n");
        if (eol == std::string::npos) {
            return false;
        }
        if (b[0] != '$') {
            return true;
        }
        long len = std::strtol(b.c_str() + 1, nullptr, 10);
        // A bulk reply is complete when its header, body and final line break are there. For
        // "$5\r\nhello\r\n", eol is 2 and 2 + 2 + 5 + 2 = 11 bytes are needed. A negative length
        // means a null reply, which has no body.
        return len < 0 || b.size() >= eol + 2 + static_cast<size_t>(len) + 2;
    };
    std::string b = readUntil(fd, complete);
    if (!complete(b)) {
        return "";
    }
    auto eol = b.find("\r\n");
    if (b[0] != '$') {
        return b.substr(0, eol);
    }
    long len = std::strtol(b.c_str() + 1, nullptr, 10);
    // "$-1" keeps a null reply distinct from an empty string. In the "hello" example the body
    // starts at eol + 2 = 4 and is 5 bytes long.
    return len < 0 ? "$-1" : b.substr(eol + 2, static_cast<size_t>(len));
}

}  // namespace

// A port that the kernel hands out for 127.0.0.1:0; a cluster node also needs port + 10000.
int FreeLoopbackPort(bool with_bus) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        Fd fd(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr = loopback(0);
        if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            continue;
        }
        socklen_t len = sizeof(addr);
        // The bind to port 0 let the kernel choose, so the actual number has to be read back from
        // the socket.
        getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
        int port = ntohs(addr.sin_port);
        if (!with_bus) {
            return port;
        }
        // The highest usable port is 55535; 55536 would put the bus at 65536, outside the port
        // range.
        if (port + kClusterBusOffset > 65535) {
            continue;
        }
        // fd stays bound while the bus port is tried. Both sockets close on return, so the ports
        // are not reserved for the caller.
        Fd bus(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in bus_addr = loopback(port + kClusterBusOffset);
        if (bind(bus.Get(), reinterpret_cast<sockaddr*>(&bus_addr), sizeof(bus_addr)) == 0) {
            return port;
        }
    }
    return 0;
}

RedisServer::RedisServer(Options opts) : opts_(std::move(opts)) {
    port_ = FreeLoopbackPort(opts_.cluster);
    // FreeLoopbackPort returns 0 when it found nothing; then no process is started and Ready()
    // stays false.
    if (port_ != 0) {
        Start();
    }
}

RedisServer::~RedisServer() {
    Stop();
}

bool RedisServer::Start() {
    // Ends a server that is still running, because the new one uses the same port and directory.
    Stop();
    Process::Options p;
    p.cwd = dir_.Path();
    p.args = {"--port",       std::to_string(port_),
              "--bind",       "127.0.0.1",
              "--save",       "",
              "--appendonly", "no",
              "--dir",        dir_.Path().string(),
              "--daemonize",  "no"};
    if (!opts_.password.empty()) {
        p.args.insert(p.args.end(), {"--requirepass", opts_.password});
    }
    if (opts_.cluster) {
        p.args.insert(p.args.end(),
                      {"--cluster-enabled", "yes", "--cluster-config-file",
                       (dir_.Path() / "nodes.conf").string(), "--cluster-node-timeout", "5000"});
    }
    process_ = std::make_unique<Process>(kServerBinary, std::move(p));
    // Any answer will do, NOAUTH included: the server is listening.
    ready_ = Eventually(
        [&] {
            std::string reply = Command({"PING"});
            return reply == "+PONG" || reply.rfind("-NOAUTH", 0) == 0;
        },
        std::chrono::seconds(10));
    return ready_;
}

void RedisServer::Stop() {
    if (!process_) {
        return;
    }
    process_->Signal(SIGTERM);
    // Wait also gives nullopt if the server was killed by a signal. It is reaped by then, so the
    // SIGKILL below does nothing.
    if (!process_->Wait(std::chrono::seconds(5))) {
        process_->Signal(SIGKILL);
        process_->Wait(std::chrono::seconds(5));
    }
    // This removes the process's captured output, while dir_ stays, so a restarted cluster node
    // finds its nodes.conf again.
    process_.reset();
    ready_ = false;
}

// A new connection for each command means that no session state, such as a selected database,
// carries over. The "" returned on failure simply reads as "not ready" to the polling callers.
std::string RedisServer::Command(const std::vector<std::string>& args) const {
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr = loopback(port_);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return "";
    }
    if (!opts_.password.empty()) {
        if (!sendAll(fd.Get(), encode({"AUTH", opts_.password})) || readReply(fd.Get()) != "+OK") {
            return "";
        }
    }
    if (!sendAll(fd.Get(), encode(args))) {
        return "";
    }
    return readReply(fd.Get());
}

RedisCluster::RedisCluster() {
    for (auto& node : nodes_) {
        node = std::make_unique<RedisServer>(RedisServer::Options{"", true});
        if (!node->Ready()) {
            problem_ = "a node did not start";
            return;
        }
    }
    Process::Options p;
    p.args = {"--cluster", "create"};
    for (auto& node : nodes_) {
        p.args.push_back(node->Addr());
    }
    // With no replicas all three nodes become masters. --cluster-yes accepts the proposed layout
    // without a prompt, which nobody could answer because the child's standard input is /dev/null.
    p.args.insert(p.args.end(), {"--cluster-replicas", "0", "--cluster-yes"});
    Process cli(kCliBinary, std::move(p));
    auto status = cli.Wait(std::chrono::seconds(30));
    // status is an optional, and an empty one also differs from 0, so a timeout or death by a
    // signal counts as failure too.
    if (status != 0) {
        problem_ = "redis-cli --cluster create failed: " + cli.Stdout() + cli.Stderr();
        return;
    }
    ready_ = Eventually(
        [&] {
            for (auto& node : nodes_) {
                // Each node keeps its own view of the cluster, so all of them are asked. An
                // unreachable node answers "", which does not match and keeps the polling going.
                if (node->Command({"CLUSTER", "INFO"}).find("cluster_state:ok") ==
                    std::string::npos) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(20));
    if (!ready_) {
        problem_ = "cluster_state did not become ok";
    }
}

std::vector<std::string> RedisCluster::Addrs() const {
    std::vector<std::string> out;
    for (const auto& node : nodes_) {
        out.push_back(node->Addr());
    }
    return out;
}

}  // namespace kestrune::testing
