/*
 * Checks the parts of the command layer that need no server: mapping keys to slots, building
 * argument lists, converting replies and splitting a transaction's replies. Inputs are literal
 * keys, durations and hand-built Reply values, so each expected result can be read next to its
 * input.
 */
#include "redisdb/command.h"

#include <gtest/gtest.h>

#include "redisdb/redis_cluster.h"

namespace kestrune::redisdb {
namespace {

using std::chrono::milliseconds;

// Slots are the key's CRC16 modulo 16384: "123456789" gives 0x31C3, which is 12739 and already in
// range. The lone "{" has no closing brace, so the whole key is hashed.
TEST(KeySlotTest, HashesKeyOrItsTag) {
    struct Case {
        const char* key;
        uint16_t slot;
    };
    // Reference values as redis-server's CLUSTER KEYSLOT gives them.
    const Case cases[] = {
        {"", 0},
        {"foo", 12182},
        {"123456789", 12739},
        {"{user1000}.following", 3443},
        {"{user1000}.followers", 3443},
        {"user1000", 3443},
        {"foo{}{bar}", 8363},     // empty first tag: the whole key
        {"foo{{bar}}zap", 4015},  // tag is "{bar"
        {"foo{bar}{zap}", 5061},  // first tag only: "bar"
        {"{", 4092},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(KeySlot(c.key), c.slot);
    }
}

// Whole seconds are sent as EX and anything finer as PX, so 2000 ms becomes "EX 2" while 1500 ms
// stays "PX 1500" and loses nothing. SETNX has no room for an expiration, so every other form uses
// SET with NX at the end.
TEST(CommandArgsTest, SetExpirationForms) {
    struct Case {
        milliseconds expiration;
        Args set;
        Args set_nx;
    };
    const Case cases[] = {
        {milliseconds(0), {"SET", "k", "v"}, {"SETNX", "k", "v"}},
        {milliseconds(2000), {"SET", "k", "v", "EX", "2"}, {"SET", "k", "v", "EX", "2", "NX"}},
        {milliseconds(1500),
         {"SET", "k", "v", "PX", "1500"},
         {"SET", "k", "v", "PX", "1500", "NX"}},
        {milliseconds(999), {"SET", "k", "v", "PX", "999"}, {"SET", "k", "v", "PX", "999", "NX"}},
        {kKeepTTL, {"SET", "k", "v", "KEEPTTL"}, {"SET", "k", "v", "KEEPTTL", "NX"}},
        // Other negative values: no expiration for SET; the server refuses them for SET NX.
        {milliseconds(-5), {"SET", "k", "v"}, {"SET", "k", "v", "PX", "-5", "NX"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expiration.count());
        EXPECT_EQ(SetArgs("k", "v", c.expiration), c.set);
        EXPECT_EQ(SetNXArgs("k", "v", c.expiration), c.set_nx);
    }
}

TEST(CommandArgsTest, NilAndErrorConversions) {
    EXPECT_TRUE(IsNil(ToString(Reply{}).error()));
    EXPECT_EQ(ToString(Reply{}).error().Text(), "redis: nil");
    EXPECT_FALSE(IsNil(Error("redis: nil")));  // only the typed detail counts
    // The server answers SET NX with nil when the key already exists. As a bool that is a plain
    // false, not an error.
    auto set_nx_lost = ToBool(Reply{});
    ASSERT_TRUE(set_nx_lost.has_value());
    EXPECT_FALSE(*set_nx_lost);
}

TEST(CommandArgsTest, UnpackTxAssignsQueueAndExecErrors) {
    Reply ok{Reply::Kind::kStatus, "OK", 0, {}};
    Reply queued{Reply::Kind::kStatus, "QUEUED", 0, {}};
    // The replies are MULTI's OK, one per queued command, then EXEC's, so two commands give four
    // entries.
    std::vector<Result<Reply>> aborted{ok, queued, Fail("ERR wrong number of arguments"),
                                       Fail("EXECABORT Transaction discarded")};
    auto out = UnpackTx(aborted, 2);
    ASSERT_EQ(out.size(), 2U);
    // The first command was queued without trouble, so it takes EXEC's error, while the second
    // keeps the more telling error from its own queueing.
    EXPECT_EQ(out[0].error().Text(), "EXECABORT Transaction discarded");
    EXPECT_EQ(out[1].error().Text(), "ERR wrong number of arguments");

    Reply exec{Reply::Kind::kArray,
               "",
               0,
               {Reply{Reply::Kind::kInteger, "", 7, {}},
                Reply{Reply::Kind::kError, "WRONGTYPE x", 0, {}}}};
    // Elements of EXEC's array go to the commands by position. An error element fails only its own
    // command, so the 7 before it survives.
    auto ran = UnpackTx({ok, queued, queued, exec}, 2);
    ASSERT_EQ(ran.size(), 2U);
    EXPECT_EQ(ran[0]->integer, 7);
    EXPECT_EQ(ran[1].error().Text(), "WRONGTYPE x");
}

}  // namespace
}  // namespace kestrune::redisdb
