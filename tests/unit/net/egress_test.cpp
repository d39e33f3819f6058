/*
 * Tests the policy that decides which addresses outgoing connections may reach, and the text form
 * of such addresses. Each row parses a deny and an allow list into a policy, turns a literal IP
 * into a socket address and asks for the verdict. The longest matching range wins and a tie goes
 * to deny. An address in neither list passes only if the allow list is empty, and unspecified
 * addresses follow the loopback rules as well.
 */
#include "net/egress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::net {
namespace {

// Turns a literal IP into the form the socket calls use. Both pointers view the same zeroed
// storage, and the family that parses decides which layout is filled in. Text that is neither IPv4
// nor IPv6 leaves the family at 0, AF_UNSPEC.
sockaddr_storage address(const std::string& ip, uint16_t port = 80) {
    sockaddr_storage out{};
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
    }
    return out;
}

TEST(EgressPolicy, LongestMatchDecidesAndTheAllowListClosesTheRest) {
    struct Case {
        std::vector<std::string> deny;
        std::vector<std::string> allow;
        const char* ip;
        bool allowed;
    };
    const Case cases[] = {
        {{}, {}, "127.0.0.1", true},
        {{"127.0.0.0/8"}, {}, "127.0.0.1", false},
        {{"127.0.0.0/8"}, {}, "127.255.1.2", false},
        {{"127.0.0.0/8"}, {}, "10.0.0.1", true},
        {{"127.0.0.0/8"}, {}, "::ffff:127.0.0.1", false},  // mapped IPv4 counts as IPv4
        {{"127.0.0.0/8"}, {}, "::1", true},
        {{"127.0.0.0/8"}, {"127.0.0.2/32"}, "127.0.0.2", true},
        {{"127.0.0.0/8"}, {"127.0.0.2/32"}, "127.0.0.1", false},
        {{"127.0.0.0/8"}, {"127.0.0.2/32"}, "::1", false},  // in neither, allow list set
        {{"10.9.0.0/16"}, {"10.0.0.0/8"}, "10.9.1.1", false},
        {{"10.9.0.0/16"}, {"10.0.0.0/8"}, "10.8.1.1", true},
        {{"10.0.0.0/8"}, {"10.0.0.0/8"}, "10.1.1.1", false},  // a tie goes to deny
        {{"::1"}, {}, "::1", false},
        {{"fd00::/8"}, {}, "fd12::1", false},
        {{"fd00::/8"}, {}, "fe80::1", true},
        {{"0.0.0.0/0"}, {}, "8.8.8.8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        auto policy = EgressPolicy::Parse(c.deny, c.allow);
        // The assertion ends the test here if parsing failed, since policy is dereferenced below.
        ASSERT_TRUE(policy) << policy.error().Text();
        auto sa = address(c.ip);
        EXPECT_EQ(policy->Allows(reinterpret_cast<const sockaddr*>(&sa)), c.allowed);
    }
}

// The unspecified addresses reach the local host: refused whenever a denied range holds a
// loopback address, judged as themselves otherwise.
TEST(EgressPolicy, UnspecifiedAddressesCountAsTheLocalHost) {
    struct Case {
        std::vector<std::string> deny;
        std::vector<std::string> allow;
        const char* ip;
        bool allowed;
    };
    const std::vector<std::string> loopback = {"127.0.0.0/8", "::1/128"};
    const Case cases[] = {
        {loopback, {}, "0.0.0.0", false},
        {loopback, {}, "0.1.2.3", false},
        {loopback, {}, "::", false},
        {loopback, {}, "::ffff:0.0.0.0", false},
        {loopback, {}, "1.0.0.0", true},
        {loopback, {}, "::2", true},
        {{"127.0.0.1/32"}, {}, "0.0.0.0", false},  // any part of loopback
        {{"::1"}, {}, "0.0.0.0", false},
        {{"0.0.0.0/0"}, {}, "::", false},  // a range holding loopback
        {{"::/0"}, {}, "0.0.0.0", false},
        {loopback, {"0.0.0.0/8", "::/128"}, "0.0.0.0", false},  // denied loopback wins
        {{"10.0.0.0/8"}, {}, "0.0.0.0", true},                  // loopback not denied
        {{"10.0.0.0/8"}, {}, "::", true},
        {{}, {"127.0.0.0/8"}, "0.0.0.0", false},  // an allow list not holding them
        {{}, {"127.0.0.0/8", "::1/128"}, "::", false},
        {{}, {"0.0.0.0/8"}, "0.0.0.0", true},
        {{}, {"::/128"}, "::", true},
        {{}, {"0.0.0.0/0"}, "0.0.0.0", true},
    };
    for (const auto& c : cases) {
        // The same IP appears in many rows, so the trace names both lists as well.
        SCOPED_TRACE(std::string(c.ip) + " deny " + ::testing::PrintToString(c.deny) + " allow " +
                     ::testing::PrintToString(c.allow));
        auto policy = EgressPolicy::Parse(c.deny, c.allow);
        ASSERT_TRUE(policy) << policy.error().Text();
        auto sa = address(c.ip);
        EXPECT_EQ(policy->Allows(reinterpret_cast<const sockaddr*>(&sa)), c.allowed);
    }
}

TEST(EgressPolicy, RejectsRangesThatAreNotOnes) {
    // Prefix lengths end at 32 for IPv4 and 128 for IPv6, and a slash must be followed by a
    // number. The error repeats the text as it was given.
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0/8", "x", "10.0.0.0/", "1.2.3.4/a"}) {
        SCOPED_TRACE(bad);
        auto policy = EgressPolicy::Parse({bad}, {});
        ASSERT_FALSE(policy);
        EXPECT_EQ(policy.error().Text(), std::string("invalid CIDR address: ") + bad);
    }
}

// With a port, an IPv6 address is put in brackets so that its own colons cannot be mistaken for
// the one before the port. Without a port it stays bare.
TEST(AddressText, ShowsPortsLikeDialErrors) {
    auto v4 = address("127.0.0.1", 8080);
    auto v6 = address("::1", 443);
    EXPECT_EQ(AddressText(reinterpret_cast<const sockaddr*>(&v4), true), "127.0.0.1:8080");
    EXPECT_EQ(AddressText(reinterpret_cast<const sockaddr*>(&v6), true), "[::1]:443");
    EXPECT_EQ(AddressText(reinterpret_cast<const sockaddr*>(&v6), false), "::1");
}

}  // namespace
}  // namespace kestrune::net
