/*
 * Decides whether a socket address may be dialled, and writes addresses as text. Parse turns both
 * text lists into networks over one 128-bit form, in which IPv4 sits under ::ffff:0:0/96, so one
 * bit comparison serves both families. Allows brings the address to the same form, settles the
 * unspecified addresses first, then weighs the longest deny match against the longest allow match.
 */
#include "net/egress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

namespace kestrune::net {
namespace {

constexpr std::string_view kMsgBadCIDR = "invalid CIDR address: ";

// The 16 bytes of the address; IPv4 and IPv4-mapped IPv6 come out alike.
std::optional<std::array<uint8_t, 16>> bytesOf(const sockaddr* address) {
    std::array<uint8_t, 16> out{};
    if (address == nullptr) {
        return std::nullopt;
    }
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        out[10] = 0xff;
        out[11] = 0xff;
        std::memcpy(&out[12], &in->sin_addr, 4);
        return out;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        std::memcpy(out.data(), &in6->sin6_addr, 16);
        return out;
    }
    return std::nullopt;
}

bool contains(const Network& net, const std::array<uint8_t, 16>& addr) {
    int bits = net.prefix;
    for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((net.bytes[i] & mask) != (addr[i] & mask)) {
            return false;
        }
    }
    return true;
}

// The longest prefix of the list that holds addr, -1 when none.
int longestMatch(const std::vector<Network>& list, const std::array<uint8_t, 16>& addr) {
    // Starts below 0 so that a network with prefix 0 still counts as a match.
    int best = -1;
    for (const auto& net : list) {
        if (net.prefix > best && contains(net, addr)) {
            best = net.prefix;
        }
    }
    return best;
}

// True when one network holds the other (two prefixes either nest or are disjoint).
bool overlaps(const Network& a, const Network& b) {
    return a.prefix <= b.prefix ? contains(a, b.bytes) : contains(b, a.bytes);
}

// The loopback ranges, and the unspecified ones that the kernel connects to the local host.
Network mappedV4(uint8_t first, int prefix) {
    Network net;
    net.bytes[10] = 0xff;
    net.bytes[11] = 0xff;
    net.bytes[12] = first;
    net.prefix = 96 + prefix;
    return net;
}
const Network kLoopbackV4 = mappedV4(127, 8);
const Network kLoopbackV6 = [] {
    Network net;
    net.bytes[15] = 1;
    net.prefix = 128;
    return net;
}();
const Network kUnspecifiedV4 = mappedV4(0, 8);
const Network kUnspecifiedV6 = Network{{}, 128};

Result<Network> parseNetwork(std::string_view text) {
    auto bad = [&] { return Fail(std::string(kMsgBadCIDR) + std::string(text)); };
    std::string addr(text);
    std::optional<int> prefix;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        addr = std::string(text.substr(0, slash));
        std::string_view digits = text.substr(slash + 1);
        // At most three digits keep n at 999 or less, so it cannot overflow before the range
        // checks below.
        if (digits.empty() || digits.size() > 3) {
            return bad();
        }
        int n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                return bad();
            }
            n = n * 10 + (c - '0');
        }
        prefix = n;
    }
    Network net;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
        if (prefix && *prefix > 32) {
            return bad();
        }
        net.bytes[10] = 0xff;
        net.bytes[11] = 0xff;
        std::memcpy(&net.bytes[12], &v4, 4);
        net.prefix = 96 + prefix.value_or(32);
    } else if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
        if (prefix && *prefix > 128) {
            return bad();
        }
        std::memcpy(net.bytes.data(), &v6, 16);
        net.prefix = prefix.value_or(128);
    } else {
        return bad();
    }
    return net;
}

}  // namespace

Result<EgressPolicy> EgressPolicy::Parse(const std::vector<std::string>& deny,
                                         const std::vector<std::string>& allow) {
    EgressPolicy policy;
    for (const auto& [texts, list] : {std::pair{&deny, &policy.deny_}, {&allow, &policy.allow_}}) {
        for (const auto& text : *texts) {
            auto net = parseNetwork(text);
            if (!net) {
                return Fail(net.error());
            }
            list->push_back(*net);
        }
    }
    for (const auto& net : policy.deny_) {
        if (overlaps(net, kLoopbackV4) || overlaps(net, kLoopbackV6)) {
            policy.denies_loopback_ = true;
        }
    }
    return policy;
}

bool EgressPolicy::Allows(const sockaddr* address) const {
    if (Empty()) {
        return true;
    }
    auto addr = bytesOf(address);
    if (!addr) {
        return false;
    }
    if (denies_loopback_ && (contains(kUnspecifiedV4, *addr) || contains(kUnspecifiedV6, *addr))) {
        return false;
    }
    int denied = longestMatch(deny_, *addr);
    int allowed = longestMatch(allow_, *addr);
    if (denied < 0 && allowed < 0) {
        return allow_.empty();
    }
    return allowed > denied;
}

std::string AddressText(const sockaddr* address, bool with_port) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (address == nullptr) {
        return {};
    }
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
        std::string text = buf;
        return with_port ? text + ":" + std::to_string(ntohs(in->sin_port)) : text;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
        std::string text = buf;
        // The brackets keep the port's colon apart from the address's own; the HTTP client splits
        // such text at its last colon.
        return with_port ? "[" + text + "]:" + std::to_string(ntohs(in6->sin6_port)) : text;
    }
    return {};
}

}  // namespace kestrune::net
