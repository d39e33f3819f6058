#pragma once

// Which addresses outbound calls may connect to: two lists of networks in CIDR form (IPv4 and
// IPv6). The longest matching prefix decides, a tie going to the deny list; an address in
// neither list is allowed when the allow list is empty and refused otherwise. The unspecified
// addresses (0.0.0.0/8, :: and ::ffff:0.0.0.0/104) connect to the local host, so they are refused
// whenever a denied range holds any loopback address; otherwise the lists judge them as
// themselves (an allow list that does not hold them refuses them). Immutable after Parse; safe
// to share between threads.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "util/result.h"

namespace kestrune::net {

struct Network {
    std::array<uint8_t, 16> bytes{};  // IPv4 as an IPv4-mapped IPv6 address
    int prefix = 0;                   // over the 128 bits
};

class EgressPolicy {
public:
    // "10.0.0.0/8", "::1/128"; a bare address stands for itself alone. Fails with
    // "invalid CIDR address: <text>".
    static Result<EgressPolicy> Parse(const std::vector<std::string>& deny,
                                      const std::vector<std::string>& allow);

    bool Empty() const { return deny_.empty() && allow_.empty(); }
    bool Allows(const sockaddr* address) const;

private:
    std::vector<Network> deny_;
    std::vector<Network> allow_;
    bool denies_loopback_ = false;  // a deny range overlaps 127.0.0.0/8 or ::1
};

// "127.0.0.1" or "::1" for an AF_INET/AF_INET6 address, with ":port" ("[::1]:port") when
// with_port is set; empty for other families.
std::string AddressText(const sockaddr* address, bool with_port);

}  // namespace kestrune::net
