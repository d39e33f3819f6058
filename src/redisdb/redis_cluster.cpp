/*
 * Routes commands to the master that owns the key's slot and keeps up when slots move. KeySlot
 * hashes the key, addrFor turns the slot into an address, pool() supplies that node's connections,
 * and a redirect answer leads to another attempt. The slot map and the pools are shared by all
 * callers under mutex_, which is released before network traffic starts. A MOVED answer or a
 * broken connection marks the map stale, and the next addrFor reads it again through loadSlots.
 */
#include "redisdb/redis_cluster.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "redisdb/command.h"

namespace kestrune::redisdb {

namespace {

constexpr std::string_view kMsgClosed = "redis: client is closed";
constexpr std::string_view kMsgNoNodes = "redis: cluster has no nodes";
constexpr std::string_view kMsgBadSlots = "redis: unexpected CLUSTER SLOTS reply";

struct Redirect {
    bool ask = false;
    int slot = 0;
    std::string addr;
};

std::string hostOf(const std::string& addr) {
    std::string host;
    int port = 0;
    SplitAddr(addr, host, port);
    return host;
}

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381"; an empty host means the host of
// the node that answered.
std::optional<Redirect> parseRedirect(const Error& err, const std::string& from) {
    const std::string& text = err.Text();
    bool ask = text.rfind("ASK ", 0) == 0;
    if (!ask && text.rfind("MOVED ", 0) != 0) {
        return std::nullopt;
    }
    std::istringstream in(text);
    std::string kind;
    Redirect r;
    r.ask = ask;
    // Slots outside 0 to 16383 are rejected here, which lets moved() index the map without a check
    // of its own.
    if (!(in >> kind >> r.slot >> r.addr) || r.slot < 0 || r.slot >= kSlotCount) {
        return std::nullopt;
    }
    // "MOVED 3999 :6381" answered by "node-a:7000" gives "node-a:6381".
    if (!r.addr.empty() && r.addr.front() == ':') {
        r.addr = hostOf(from) + r.addr;
    }
    return r;
}

// Looks at the prefix alone, so text that parseRedirect would reject counts too; runOnSlot parses
// whatever answer it gets when it sends the command again.
bool isRedirect(const Result<Reply>& reply) {
    if (reply) {
        return false;
    }
    const std::string& text = reply.error().Text();
    return text.rfind("MOVED ", 0) == 0 || text.rfind("ASK ", 0) == 0;
}

std::string joinHostPort(const std::string& host, int64_t port) {
    // A colon in the host means an IPv6 literal; the brackets keep its colons apart from the one
    // before the port.
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

// Master address per slot from a CLUSTER SLOTS reply.
Result<std::vector<std::string>> parseSlots(const Reply& reply, const std::string& from) {
    if (reply.kind != Reply::Kind::kArray) {
        return Fail(std::string(kMsgBadSlots));
    }
    std::vector<std::string> slots(kSlotCount);
    bool any = false;
    for (const auto& range : reply.elements) {
        // A range is first slot, last slot, then the master as host and port; replicas may follow
        // and are ignored. One malformed range rejects the whole reply, so a partly read map never
        // replaces the current one.
        if (range.kind != Reply::Kind::kArray || range.elements.size() < 3 ||
            range.elements[0].kind != Reply::Kind::kInteger ||
            range.elements[1].kind != Reply::Kind::kInteger ||
            range.elements[2].kind != Reply::Kind::kArray ||
            range.elements[2].elements.size() < 2 ||
            range.elements[2].elements[1].kind != Reply::Kind::kInteger) {
            return Fail(std::string(kMsgBadSlots));
        }
        // Clamping keeps the loop inside the vector: a range of 16000 to 20000 fills 16000 to
        // 16383, and one whose first slot lies above its last fills nothing.
        int64_t first = std::max<int64_t>(range.elements[0].integer, 0);
        int64_t last = std::min<int64_t>(range.elements[1].integer, kSlotCount - 1);
        std::string host = range.elements[2].elements[0].str;
        if (host.empty()) {
            host = hostOf(from);
        }
        std::string addr = joinHostPort(host, range.elements[2].elements[1].integer);
        for (int64_t s = first; s <= last; ++s) {
            slots[static_cast<size_t>(s)] = addr;
            any = true;
        }
    }
    // A well-formed reply that assigns no slot is an error too, so loadSlots goes on to the next
    // candidate.
    if (!any) {
        return Fail(std::string(kMsgNoNodes));
    }
    return slots;
}

}  // namespace

uint16_t KeySlot(std::string_view key) {
    auto open = key.find('{');
    // Keys that share a tag share a slot: "{user}:1" and "{user}:2" both hash just "user". The tag
    // runs from the first opening brace to the first closing brace after it. With "a{}b" the tag
    // would be empty, so the whole key is hashed.
    if (open != std::string_view::npos) {
        auto close = key.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1) {
            key = key.substr(open + 1, close - open - 1);
        }
    }
    uint16_t crc = 0;
    for (unsigned char c : key) {
        crc ^= static_cast<uint16_t>(c << 8);
        // Shifts out one bit at a time and applies the polynomial when the top bit was set. The
        // key "123456789" ends at 0x31C3, which is 12739 and, being below 16384, is also its slot.
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<uint16_t>(crc << 1);
        }
    }
    return static_cast<uint16_t>(crc % kSlotCount);
}

// slots_ gets its full length of empty strings at once, so addrFor and moved can index it before
// any map has been read.
RedisClusterClient::RedisClusterClient(std::vector<std::string> seeds, NodeOptions opts)
    : opts_(std::move(opts)), seeds_(std::move(seeds)), slots_(kSlotCount) {}

// Creates the pool on first use of an address. The returned shared_ptr keeps the pool alive during
// a Send that runs without mutex_. A pool created after Close is closed at once, so a late caller
// cannot open new connections.
std::shared_ptr<NodePool> RedisClusterClient::pool(const std::string& addr) {
    std::scoped_lock lock(mutex_);
    auto& pool = pools_[addr];
    if (!pool) {
        NodeOptions opts = opts_;
        opts.addr = addr;
        pool = std::make_shared<NodePool>(std::move(opts));
        if (closed_) {
            pool->Close();
        }
    }
    return pool;
}

Result<> RedisClusterClient::Close() {
    std::map<std::string, std::shared_ptr<NodePool>> pools;
    {
        std::scoped_lock lock(mutex_);
        // The flag is set under the same lock that pool() takes: a pool is either in the copy made
        // here or was created later, when pool() sees closed_ and closes it itself.
        if (closed_.exchange(true)) {
            return Fail(std::string(kMsgClosed));
        }
        pools = pools_;
    }
    for (auto& [addr, pool] : pools) {
        pool->Close();
    }
    return {};
}

Result<> RedisClusterClient::loadSlots() {
    // Known masters first, then the seeds: any reachable node can describe the cluster.
    std::vector<std::string> candidates;
    {
        // The addresses are copied so the lock can be dropped before the loop below, where pool()
        // takes the same non-recursive mutex. A master that owns many slots is added once.
        std::scoped_lock lock(mutex_);
        for (const auto& addr : slots_) {
            if (!addr.empty() &&
                std::find(candidates.begin(), candidates.end(), addr) == candidates.end()) {
                candidates.push_back(addr);
            }
        }
    }
    for (const auto& seed : seeds_) {
        if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
            candidates.push_back(seed);
        }
    }
    Error last{std::string(kMsgNoNodes)};
    for (const auto& addr : candidates) {
        // Checked before every candidate, so a Close during a long search ends it instead of
        // trying the remaining nodes.
        if (closed_) {
            return Fail(std::string(kMsgClosed));
        }
        auto reply = ToReply(std::move(pool(addr)->Send({{"CLUSTER", "SLOTS"}}).replies.front()));
        if (!reply) {
            last = reply.error();
            continue;
        }
        auto slots = parseSlots(*reply, addr);
        if (!slots) {
            last = slots.error();
            continue;
        }
        // The map is replaced in one step under the lock, so other callers see the old map or the
        // new one, never a mixture. If every candidate fails, the old map stays and the last error
        // is returned.
        std::scoped_lock lock(mutex_);
        slots_ = std::move(*slots);
        loaded_ = true;
        return {};
    }
    return Fail(last);
}

Result<std::string> RedisClusterClient::addrFor(int slot) {
    bool reload = false;
    {
        std::scoped_lock lock(mutex_);
        reload = !loaded_ || stale_;
        // Cleared before the read, so one caller refreshes a stale map while others go on with the
        // old one. A MOVED that arrives during the read sets it again and is not lost.
        stale_ = false;
    }
    if (reload) {
        auto loaded = loadSlots();
        std::scoped_lock lock(mutex_);
        // A failed refresh matters only if no map was ever read; otherwise the old map is still
        // used and redirects correct it.
        if (!loaded && !loaded_) {
            return Fail(loaded.error());
        }
    }
    std::scoped_lock lock(mutex_);
    if (slot != kNoSlot && !slots_[static_cast<size_t>(slot)].empty()) {
        return slots_[static_cast<size_t>(slot)];
    }
    // No key, or an unassigned slot (the node then answers with the cluster's own error).
    for (const auto& addr : slots_) {
        if (!addr.empty()) {
            return addr;
        }
    }
    return Fail(std::string(kMsgNoNodes));
}

void RedisClusterClient::moved(int slot, const std::string& addr) {
    std::scoped_lock lock(mutex_);
    // Stored although the map will be read again: if that read fails, the next attempt still goes
    // to the node named in the answer.
    slots_[static_cast<size_t>(slot)] = addr;
    // Other slots have most likely moved with it: read the whole map again on next use.
    stale_ = true;
}

// Sends at most four times: the first attempt and three redirections. Errors other than redirects
// go straight back to the caller, and when the attempts run out the last redirect error is
// returned.
Result<Reply> RedisClusterClient::runOnSlot(int slot, const Args& args) {
    std::string ask_addr;
    Result<Reply> last = Fail(std::string(kMsgNoNodes));
    for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
        std::string addr;
        std::vector<Args> cmds;
        if (!ask_addr.empty()) {
            addr = std::move(ask_addr);
            // A moved-from string has an unspecified value; clearing it makes the next attempt ask
            // addrFor unless a new ASK arrives.
            ask_addr.clear();
            // ASKING holds only for the next command on the same connection, so both go in one
            // Send. The command's own reply is then the last one, which is why back() is read
            // below.
            cmds = {{"ASKING"}, args};
        } else {
            auto found = addrFor(slot);
            if (!found) {
                return Fail(found.error());
            }
            addr = std::move(*found);
            cmds = {args};
        }
        Exchange ex = pool(addr)->Send(cmds);
        last = std::move(ex.replies.back());
        if (ex.io_failed) {
            // The node may be gone; the next command reads the map again. No retry here: a dial
            // that times out would multiply the wait.
            std::scoped_lock lock(mutex_);
            stale_ = true;
            return last;
        }
        if (last) {
            return last;
        }
        auto redirect = parseRedirect(last.error(), addr);
        if (!redirect) {
            return last;
        }
        // ASK concerns this one command while the slot is being migrated, so the map is left
        // alone; MOVED changes the slot's owner in the map.
        if (redirect->ask) {
            ask_addr = redirect->addr;
        } else {
            moved(redirect->slot, redirect->addr);
        }
    }
    return last;
}

Result<Reply> RedisClusterClient::run(const Args& args) {
    if (closed_) {
        return Fail(std::string(kMsgClosed));
    }
    // The argument after the command name is taken as the key, whatever the command is. A command
    // without arguments has no slot and goes to the first master in the map.
    int slot = args.size() > 1 ? KeySlot(args[1]) : kNoSlot;
    return runOnSlot(slot, args);
}

Result<int64_t> RedisClusterClient::sumPerSlot(const std::string& command,
                                               const std::vector<std::string>& keys) {
    // The bare command is sent so that the server's own error for missing arguments comes back.
    if (keys.empty()) {
        return ToInt(run({command}));
    }
    std::vector<std::pair<int, Args>> groups;
    // Groups keys by slot, because a cluster node refuses a command whose keys lie in different
    // slots. DEL of "{a}1", "{b}1" and "{a}2" becomes one command with two keys and one with a
    // single key; replies of 2 and 1 add up to 3.
    for (const auto& key : keys) {
        int slot = KeySlot(key);
        auto it = std::find_if(groups.begin(), groups.end(),
                               [slot](const auto& g) { return g.first == slot; });
        if (it == groups.end()) {
            groups.push_back({slot, Args{command}});
            it = std::prev(groups.end());
        }
        it->second.push_back(key);
    }
    int64_t sum = 0;
    for (const auto& [slot, args] : groups) {
        if (closed_) {
            return Fail(std::string(kMsgClosed));
        }
        auto n = ToInt(runOnSlot(slot, args));
        // Groups already sent have taken effect, but their partial sum is not reported.
        if (!n) {
            return n;
        }
        sum += *n;
    }
    return sum;
}

Result<int64_t> RedisClusterClient::Del(const std::vector<std::string>& keys) {
    return sumPerSlot("DEL", keys);
}

Result<int64_t> RedisClusterClient::Exists(const std::vector<std::string>& keys) {
    return sumPerSlot("EXISTS", keys);
}

Result<> RedisClusterClient::Ping() {
    if (closed_) {
        return Fail(std::string(kMsgClosed));
    }
    // Reads the map even if one is present, so Ping fails when no candidate can describe the
    // cluster, where addrFor would carry on with the old map.
    auto loaded = loadSlots();
    if (!loaded) {
        return loaded;
    }
    return CommandClient::Ping();
}

std::vector<Result<Reply>> RedisClusterClient::runTxGroup(int slot, const std::vector<Args>& cmds) {
    std::vector<Args> wrapped;
    wrapped.reserve(cmds.size() + 2);
    wrapped.push_back({"MULTI"});
    wrapped.insert(wrapped.end(), cmds.begin(), cmds.end());
    wrapped.push_back({"EXEC"});
    std::vector<Result<Reply>> replies;
    // Every attempt sends the complete block from MULTI to EXEC, up to four times. An ASK answer
    // does not cause another attempt; it is left in the replies for UnpackTx.
    for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
        auto addr = addrFor(slot);
        if (!addr) {
            return std::vector<Result<Reply>>(cmds.size(), Fail(addr.error()));
        }
        Exchange ex = pool(*addr)->Send(wrapped);
        replies = std::move(ex.replies);
        if (ex.io_failed) {
            std::scoped_lock lock(mutex_);
            stale_ = true;
            break;
        }
        // A MOVED at queueing time aborts the transaction: nothing ran, send it again.
        bool redirected = false;
        // Skips the replies to MULTI and EXEC: with two commands there are four replies, and 1 and
        // 2 are examined.
        for (size_t i = 1; i + 1 < replies.size(); ++i) {
            if (!replies[i]) {
                auto redirect = parseRedirect(replies[i].error(), *addr);
                if (redirect && !redirect->ask) {
                    moved(redirect->slot, redirect->addr);
                    redirected = true;
                }
            }
        }
        if (!redirected) {
            break;
        }
    }
    return UnpackTx(std::move(replies), cmds.size());
}

std::vector<Result<Reply>> RedisClusterClient::runPipeline(const std::vector<Args>& cmds, bool tx) {
    // Sized up front so that results can be stored by the command's original index, in whatever
    // order the groups run.
    std::vector<Result<Reply>> out(cmds.size(), Fail(std::string(kMsgClosed)));
    if (closed_) {
        return out;
    }
    std::vector<int> slot_of(cmds.size());
    for (size_t i = 0; i < cmds.size(); ++i) {
        slot_of[i] = cmds[i].size() > 1 ? KeySlot(cmds[i][1]) : kNoSlot;
    }

    if (tx) {
        // A transaction cannot span nodes: one MULTI/EXEC per slot.
        std::vector<std::pair<int, std::vector<size_t>>> groups;
        // Commands for slots 5, 9 and 5 form the groups [0, 2] and [1]. Order is kept inside a
        // group, and atomicity holds per slot, not for the whole call.
        for (size_t i = 0; i < cmds.size(); ++i) {
            auto it = std::find_if(groups.begin(), groups.end(),
                                   [&](const auto& g) { return g.first == slot_of[i]; });
            if (it == groups.end()) {
                groups.push_back({slot_of[i], {}});
                it = std::prev(groups.end());
            }
            it->second.push_back(i);
        }
        for (const auto& [slot, indexes] : groups) {
            std::vector<Args> sub;
            for (size_t i : indexes) {
                sub.push_back(cmds[i]);
            }
            auto replies = runTxGroup(slot, sub);
            for (size_t j = 0; j < indexes.size(); ++j) {
                out[indexes[j]] = std::move(replies[j]);
            }
        }
        return out;
    }

    // One round trip per node; commands redirected meanwhile are sent again one by one.
    std::vector<std::pair<std::string, std::vector<size_t>>> groups;
    for (size_t i = 0; i < cmds.size(); ++i) {
        auto addr = addrFor(slot_of[i]);
        if (!addr) {
            // Only this command fails; the others are still sent.
            out[i] = Fail(addr.error());
            continue;
        }
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == *addr; });
        if (it == groups.end()) {
            groups.push_back({*addr, {}});
            it = std::prev(groups.end());
        }
        it->second.push_back(i);
    }
    for (const auto& [addr, indexes] : groups) {
        std::vector<Args> sub;
        for (size_t i : indexes) {
            sub.push_back(cmds[i]);
        }
        Exchange ex = pool(addr)->Send(sub);
        if (ex.io_failed) {
            std::scoped_lock lock(mutex_);
            stale_ = true;
        }
        for (size_t j = 0; j < indexes.size(); ++j) {
            size_t i = indexes[j];
            // The command starts again at its slot's owner, so runOnSlot meets the redirect itself
            // and handles ASK as well as MOVED. It therefore runs after the rest of its node's
            // batch. I/O errors are not redirects and are passed on without another send.
            if (isRedirect(ex.replies[j])) {
                out[i] = runOnSlot(slot_of[i], cmds[i]);
            } else {
                out[i] = std::move(ex.replies[j]);
            }
        }
    }
    return out;
}

}  // namespace kestrune::redisdb
