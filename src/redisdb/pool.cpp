/*
 * Keeps a bounded set of hiredis connections to one server and runs command batches over them.
 * Send() borrows a connection, writes the batch, reads the replies and gives the connection back,
 * or has it freed after a failed exchange. open_ counts idle, borrowed and currently dialing
 * connections; like idle_ and closed_ it is guarded by mutex_, while dialing, exchanging and
 * freeing happen outside that lock. Threads waiting on released_ are woken when a connection or a
 * slot becomes free.
 */
#include "redisdb/pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <utility>

#include <hiredis/hiredis.h>

#include "metrics/service.h"
#include "util/text.h"

namespace kestrune::redisdb {

namespace {

constexpr std::string_view kMsgClosed = "redis: client is closed";
constexpr std::string_view kMsgPoolTimeout = "redis: connection pool timeout";
constexpr std::string_view kMsgOutOfMemory = "redis: out of memory";
constexpr int kDefaultPort = 6379;

// Splits into whole seconds and remaining microseconds: 1500 ms becomes 1 s and 500000 us.
timeval toTimeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms.count() % 1000) * 1000);
    return tv;
}

// hiredis may prefix its errno text with the failed step ("connect: ..."); keep the errno part.
std::string errnoPart(const char* errstr) {
    // "connect: Connection refused" becomes "connection refused"; text without ": " is only
    // lower-cased. The comparisons in isTimeoutText() and isStale() rely on the lower case.
    std::string text(errstr);
    auto colon = text.rfind(": ");
    if (colon != std::string::npos) {
        text = text.substr(colon + 2);
    }
    return util::ToLowerASCII(text);
}

bool isTimeoutText(const std::string& text) {
    // A blocking socket with a receive timeout reports its expiry as "resource temporarily
    // unavailable", so that text counts as a timeout too.
    return text == "resource temporarily unavailable" || text == "connection timed out" ||
           text.find("timed out") != std::string::npos;
}

std::string sockName(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    int rc = peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len);
    if (rc != 0) {
        return "?";
    }
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
        return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "?";
}

// The text of a failed exchange: "EOF" when the server closed the connection, "read tcp
// <local>-><remote>: i/o timeout" or "...: read: <reason>" for socket errors, else
// "redis: <reason>".
std::string ioErrorText(const redisContext* ctx, const std::string& remote) {
    if (ctx->err == REDIS_ERR_EOF) {
        return "EOF";
    }
    if (ctx->err == REDIS_ERR_IO) {
        std::string detail = errnoPart(ctx->errstr);
        std::string local = ctx->fd >= 0 ? sockName(ctx->fd, false) : "?";
        std::string prefix = "read tcp " + local + "->" + remote + ": ";
        if (isTimeoutText(detail)) {
            return prefix + "i/o timeout";
        }
        return prefix + "read: " + detail;
    }
    return "redis: " + std::string(ctx->errstr);
}

// A closed idle connection shows as EOF, reset or broken pipe on its next use.
bool isStale(const redisContext* ctx) {
    if (ctx->err == REDIS_ERR_EOF) {
        return true;
    }
    if (ctx->err != REDIS_ERR_IO) {
        return false;
    }
    // A timeout is deliberately not stale: the server may still be carrying out the commands, so
    // they must not be sent again.
    std::string detail = errnoPart(ctx->errstr);
    return detail == "connection reset by peer" || detail == "broken pipe";
}

Reply convertReply(const redisReply* r) {
    Reply out;
    switch (r->type) {
        case REDIS_REPLY_STRING:
            out.kind = Reply::Kind::kString;
            // The explicit length keeps zero bytes inside binary values.
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.kind = Reply::Kind::kStatus;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ERROR:
            out.kind = Reply::Kind::kError;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.kind = Reply::Kind::kInteger;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.kind = Reply::Kind::kArray;
            out.elements.reserve(r->elements);
            for (size_t i = 0; i < r->elements; ++i) {
                // Arrays can nest, hence the recursion. An error inside one stays an element of
                // kind kError, so the other elements survive.
                out.elements.push_back(convertReply(r->element[i]));
            }
            break;
        default:
            out.kind = Reply::Kind::kNil;
            break;
    }
    return out;
}

// Appends all commands, then reads one reply per command.
Exchange exchange(redisContext* ctx, const std::vector<Args>& cmds, const std::string& remote) {
    Exchange ex;
    ex.replies.reserve(cmds.size());
    for (const auto& args : cmds) {
        // hiredis formats the command into its own output buffer before returning, so these
        // pointers into cmds need to last for this iteration only.
        std::vector<const char*> argv;
        std::vector<size_t> argvlen;
        argv.reserve(args.size());
        argvlen.reserve(args.size());
        for (const auto& a : args) {
            argv.push_back(a.data());
            argvlen.push_back(a.size());
        }
        if (redisAppendCommandArgv(ctx, static_cast<int>(args.size()), argv.data(),
                                   argvlen.data()) != REDIS_OK) {
            // Earlier commands may already sit in the output buffer, so the connection can no
            // longer be used; io_failed makes Send() discard it.
            ex.io_failed = true;
            ex.replies.assign(cmds.size(), Fail(std::string(kMsgOutOfMemory)));
            return ex;
        }
    }
    for (size_t i = 0; i < cmds.size(); ++i) {
        void* raw = nullptr;
        // The first call flushes all buffered commands before it waits for a reply, which is what
        // makes the batch a single round trip.
        if (redisGetReply(ctx, &raw) != REDIS_OK || raw == nullptr) {
            ex.io_failed = true;
            std::string text = ioErrorText(ctx, remote);
            // Replies already read are kept and the rest share one error: if the second of three
            // reads fails, the first result stays and the other two get the text.
            while (ex.replies.size() < cmds.size()) {
                ex.replies.emplace_back(Fail(text));
            }
            return ex;
        }
        auto* reply = static_cast<redisReply*>(raw);
        // An error reply is a normal answer. It does not set io_failed, so the connection remains
        // in step and goes back to the pool.
        if (reply->type == REDIS_REPLY_ERROR) {
            ex.replies.emplace_back(Fail(std::string(reply->str, reply->len)));
        } else {
            ex.replies.emplace_back(convertReply(reply));
        }
        freeReplyObject(reply);
    }
    return ex;
}

}  // namespace

// Splits at the last colon: "cache:6380" gives "cache" and 6380, "[::1]:6380" gives "::1" and
// 6380, and "cache" alone gets the default port. On false, host and port may be partly written and
// must not be used.
bool SplitAddr(const std::string& addr, std::string& host, int& port) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
        host = addr;
        port = kDefaultPort;
        return !host.empty();
    }
    host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::string port_text = addr.substr(colon + 1);
    // At most five digits keeps std::stoi from overflowing; a value such as 99999 still parses and
    // is refused by the range check below.
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return false;
    }
    port = std::stoi(port_text);
    return port > 0 && port < 65536;
}

NodePool::NodePool(NodeOptions opts) : opts_(std::move(opts)) {}

NodePool::~NodePool() {
    Close();
}

Result<redisContext*> NodePool::dial() const {
    std::string host;
    int port = 0;
    if (!SplitAddr(opts_.addr, host, port)) {
        return Fail("dial tcp: address " + opts_.addr + ": missing port in address");
    }
    redisContext* ctx = redisConnectWithTimeout(host.c_str(), port, toTimeval(opts_.dial_timeout));
    if (ctx == nullptr) {
        return Fail(std::string(kMsgOutOfMemory));
    }
    // hiredis reports a failed connect in a context that is not null, so it has to be freed here
    // once its error text has been copied.
    if (ctx->err != 0) {
        std::string text;
        if (ctx->err == REDIS_ERR_IO) {
            std::string detail = errnoPart(ctx->errstr);
            text = "dial tcp " + opts_.addr + ": " +
                   (isTimeoutText(detail) ? "i/o timeout" : "connect: " + detail);
        } else {
            text = "dial tcp: lookup " + host + ": " + util::ToLowerASCII(ctx->errstr);
        }
        redisFree(ctx);
        return Fail(std::move(text));
    }
    if (redisSetTimeout(ctx, toTimeval(opts_.io_timeout)) != REDIS_OK) {
        std::string text = ioErrorText(ctx, opts_.addr);
        redisFree(ctx);
        return Fail(std::move(text));
    }
    if (!opts_.password.empty()) {
        // Authentication is finished before the connection is handed out, so borrowers need not
        // deal with it. It uses exchange() directly because the connection is not part of the
        // pool's traffic yet.
        Exchange ex = exchange(ctx, {{"AUTH", opts_.password}}, opts_.addr);
        if (!ex.replies.front()) {
            redisFree(ctx);
            return Fail(ex.replies.front().error());
        }
    }
    return ctx;
}

Result<NodePool::Borrowed> NodePool::borrow() {
    std::unique_lock lock(mutex_);
    // Fixed once before the loop, so repeated wake-ups do not extend the total wait. The limit is
    // the I/O timeout.
    auto deadline = std::chrono::steady_clock::now() + opts_.io_timeout;
    while (true) {
        if (closed_) {
            return Fail(std::string(kMsgClosed));
        }
        if (!idle_.empty()) {
            // The most recently returned connection is reused first. It is marked as reused
            // because the server may have closed it while it was idle.
            redisContext* ctx = idle_.back();
            idle_.pop_back();
            return Borrowed{ctx, true};
        }
        if (open_ < opts_.pool_size) {
            // The slot is reserved before unlocking, so that other threads cannot exceed pool_size
            // during a slow dial.
            ++open_;
            lock.unlock();
            auto ctx = dial();
            if (!ctx) {
                lock.lock();
                // A failed dial gives its slot back and wakes one waiter, which may then try to
                // dial itself.
                --open_;
                released_.notify_one();
                return Fail(ctx.error());
            }
            return Borrowed{*ctx, false};
        }
        // A connection or slot can become free just as the wait expires; the extra checks make the
        // loop take it instead of reporting a timeout.
        if (released_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= opts_.pool_size) {
            return Fail(std::string(kMsgPoolTimeout));
        }
    }
}

// Takes ownership of ctx, which the caller must not touch afterwards. A connection returned after
// Close() is freed instead of becoming idle again.
void NodePool::giveBack(redisContext* ctx, bool broken) {
    {
        std::scoped_lock lock(mutex_);
        if (!broken && !closed_) {
            idle_.push_back(ctx);
            released_.notify_one();
            return;
        }
        --open_;
        released_.notify_one();
    }
    redisFree(ctx);
}

void NodePool::dropIdle() {
    std::deque<redisContext*> idle;
    {
        std::scoped_lock lock(mutex_);
        idle.swap(idle_);
        // The dropped connections free their slots at once, possibly several, so all waiters are
        // woken. Borrowed connections are unaffected and remain counted.
        open_ -= idle.size();
        released_.notify_all();
    }
    for (auto* ctx : idle) {
        redisFree(ctx);
    }
}

void NodePool::Close() {
    {
        std::scoped_lock lock(mutex_);
        // The flag must be set before the idle connections are dropped; otherwise one returned in
        // between would go back to idle_ and stay open. The wake-up in dropIdle() then lets
        // waiters see the flag.
        closed_ = true;
    }
    dropIdle();
}

Exchange NodePool::Send(const std::vector<Args>& cmds) {
    // A second attempt only when a reused connection turned out closed by the server: the
    // command then never reached it. A fresh connection's failure is reported as is.
    for (int attempt = 0;; ++attempt) {
        auto borrowed = borrow();
        if (!borrowed) {
            Exchange ex;
            // No connection could be obtained, so every command gets the same error and the result
            // keeps one entry per command.
            ex.io_failed = true;
            ex.replies.assign(cmds.size(), Fail(borrowed.error()));
            metrics::RedisError();
            return ex;
        }
        Exchange ex = exchange(borrowed->ctx, cmds, opts_.addr);
        if (!ex.io_failed) {
            giveBack(borrowed->ctx, false);
            return ex;
        }
        // Evaluated before giveBack(), which frees the context that isStale() reads. The attempt
        // check limits a call to two exchanges.
        bool retry = borrowed->reused && attempt == 0 && isStale(borrowed->ctx);
        giveBack(borrowed->ctx, true);
        if (!retry) {
            metrics::RedisError();
            return ex;
        }
        // The server most likely restarted or dropped its clients: the other idle ones are gone
        // as well.
        dropIdle();
    }
}

}  // namespace kestrune::redisdb
