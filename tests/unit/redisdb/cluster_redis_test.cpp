/*
 * Runs the cluster client against a real Redis cluster that the whole test process shares. Each
 * test writes through client_ under the prefix p_, then sends raw commands to single nodes to
 * learn who owns a key or where a write landed. The migration helpers move a slot by hand, so that
 * cached slot maps go stale and the client has to follow MOVED or ASK. Slots stay where a test
 * moved them and a restarted node comes back without its data, so tests look up the owner afresh
 * and rely on no keys left by another test.
 */
#include "redisdb/redis_cluster.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "support/redis_server.h"

namespace kestrune::redisdb {
namespace {

using std::chrono::milliseconds;
using testing::RedisCluster;
using testing::RedisServer;

// Started on first use and kept until the process exits, because the static is local to the
// function.
RedisCluster& sharedCluster() {
    static RedisCluster cluster;
    return cluster;
}

// The node that serves key: the others answer MOVED (or ASK).
size_t nodeServing(RedisCluster& cluster, const std::string& key) {
    // EXISTS answers an integer (":0" or ":1") even for an absent key, so the key need not be
    // stored. In a half-moved slot the source may answer ASK and the target MOVED. No node then
    // matches and the result is Size(), which callers must check before using it as an index.
    for (size_t i = 0; i < cluster.Size(); ++i) {
        std::string reply = cluster.Node(i).Command({"EXISTS", key});
        if (!reply.empty() && reply[0] == ':') {
            return i;
        }
    }
    return cluster.Size();
}

// The reply is used unchanged as the node argument of CLUSTER SETSLOT.
std::string nodeId(RedisServer& node) {
    return node.Command({"CLUSTER", "MYID"});
}

class RedisClusterTest : public ClientFixture {
protected:
    void SetUp() override {
        auto& cluster = sharedCluster();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // cluster that did not come up.
        ASSERT_TRUE(cluster.Ready()) << cluster.Problem();
        config::Redis cfg;
        cfg.Type = "cluster";
        cfg.Addrs = cluster.Addrs();
        Open(cfg);
    }
};

TEST_F(RedisClusterTest, KeysSpreadOverAllNodes) {
    std::vector<std::string> keys;
    std::set<size_t> nodes;
    for (int i = 0; i < 30; ++i) {
        keys.push_back(p_ + std::to_string(i));
        ASSERT_TRUE(client_->Set(keys.back(), std::to_string(i), milliseconds(0)));
        nodes.insert(nodeServing(sharedCluster(), keys.back()));
    }
    // With three nodes, a key that nobody serves would add 3 to the set and break this equality
    // too.
    EXPECT_EQ(nodes, (std::set<size_t>{0, 1, 2}));
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(client_->Get(keys[static_cast<size_t>(i)]).value(), std::to_string(i));
    }
    // Keys of different slots: split per slot and summed.
    EXPECT_EQ(client_->Exists(keys).value(), 30);
    EXPECT_EQ(client_->Del(keys).value(), 30);
    EXPECT_EQ(client_->Exists(keys).value(), 0);
    EXPECT_TRUE(IsNil(client_->Get(keys.front()).error()));
}

TEST_F(RedisClusterTest, HashOperationsAndHashTags) {
    // Only the text between the braces is hashed, so both keys land in one slot whatever follows
    // the tag. The "s" appended further down does not change that.
    const std::string a = "{" + p_ + "user}.a";
    const std::string b = "{" + p_ + "user}.b";
    ASSERT_EQ(KeySlot(a), KeySlot(b));
    EXPECT_EQ(client_->HSet(a, {{"f", "1"}, {"g", "2"}}).value(), 2);
    EXPECT_TRUE(client_->HMSet(b, {{"f", "3"}}).value());
    EXPECT_EQ(client_->HGet(a, "g").value(), "2");
    EXPECT_TRUE(IsNil(client_->HGet(b, "g").error()));
    auto both = client_->HMGet(a, {"f", "x"}).value();
    // A missing field keeps its place as nullopt, so results line up with the requested fields.
    EXPECT_EQ(both, (std::vector<std::optional<std::string>>{"1", std::nullopt}));

    // Same slot: one transaction on one node.
    auto tx = client_->TxPipeline();
    auto set_a = tx->Set(a + "s", "x", milliseconds(0));
    auto set_b = tx->Set(b + "s", "y", milliseconds(0));
    auto exec = tx->Exec();
    ASSERT_TRUE(exec.has_value()) << exec.error().Text();
    EXPECT_EQ(set_a->Value().value(), "OK");
    EXPECT_EQ(client_->Get(b + "s").value(), "y");
}

TEST_F(RedisClusterTest, PipelineAcrossSlots) {
    auto pipe = client_->Pipeline();
    std::vector<CmdPtr<std::string>> gets;
    for (int i = 0; i < 12; ++i) {
        // Set and Get of one key share a slot and so a node. The Get has to see the value queued
        // just before it, which fails if order within a node is lost.
        pipe->Set(p_ + std::to_string(i), "v" + std::to_string(i), milliseconds(0));
        gets.push_back(pipe->Get(p_ + std::to_string(i)));
    }
    auto missing = pipe->Get(p_ + "absent");
    auto exec = pipe->Exec();
    // Exec reports the nil of the one absent key as its error, yet the other 24 commands succeeded
    // and keep their own results.
    ASSERT_FALSE(exec.has_value());
    EXPECT_TRUE(IsNil(exec.error())) << exec.error().Text();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(gets[static_cast<size_t>(i)]->Value().value(), "v" + std::to_string(i));
    }
    EXPECT_TRUE(IsNil(missing->Value().error()));

    // A transaction over several slots runs as one MULTI/EXEC per slot.
    auto tx = client_->TxPipeline();
    auto first = tx->Get(p_ + "0");
    auto other = tx->Get(p_ + "1");
    // Guards the premise: in one slot, the two reads would not test the split. The keys differ
    // only in the last bit, which changes the CRC16 by 0x1021 (4129), so the slots differ as long
    // as p_ holds no hash tag.
    ASSERT_NE(KeySlot(p_ + "0"), KeySlot(p_ + "1"));
    ASSERT_TRUE(tx->Exec().has_value());
    EXPECT_EQ(first->Value().value(), "v0");
    EXPECT_EQ(other->Value().value(), "v1");
}

TEST_F(RedisClusterTest, UnreachableSeedIsSkipped) {
    config::Redis cfg;
    // Upper case here and lower case in SetUp: the type has to be accepted in both spellings.
    cfg.Type = "CLUSTER";
    std::vector<std::string> addrs{"127.0.0.1:1"};
    for (const auto& a : sharedCluster().Addrs()) {
        addrs.push_back(a);
    }
    cfg.Addrs = addrs;
    auto db = NewRedisDB(cfg);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    EXPECT_TRUE(db->value->Set(p_ + "k", "v", milliseconds(0)).has_value());
    db->clean();

    // With no other seed left, creation itself must fail instead of handing out a client that
    // breaks on first use.
    cfg.Addrs = std::vector<std::string>{"127.0.0.1:1"};
    auto none = NewRedisDB(cfg);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Text(),
              "Redis客户端Ping错误: dial tcp 127.0.0.1:1: connect: connection refused");
}

// Moves slot from node `from` to node `to` the way redis-cli does, optionally stopping before
// the final SETSLOT NODE (the slot is then migrating: ASK redirections).
void migrate(RedisCluster& cluster, const std::string& key, size_t from, size_t to, bool finish) {
    const std::string slot = std::to_string(KeySlot(key));
    RedisServer& src = cluster.Node(from);
    RedisServer& dst = cluster.Node(to);
    // The target must be importing before the source starts migrating. Otherwise the source could
    // send clients with ASK to a node that still answers MOVED.
    ASSERT_EQ(dst.Command({"CLUSTER", "SETSLOT", slot, "IMPORTING", nodeId(src)}), "+OK");
    ASSERT_EQ(src.Command({"CLUSTER", "SETSLOT", slot, "MIGRATING", nodeId(dst)}), "+OK");
    // The key must exist, since MIGRATE answers NOKEY for a missing one. "0" is the database and
    // "5000" the timeout in milliseconds. Only this key is moved, and the source refuses SETSLOT
    // NODE while it still holds others of the slot.
    ASSERT_EQ(src.Command({"MIGRATE", "127.0.0.1", std::to_string(dst.Port()), key, "0", "5000"}),
              "+OK");
    if (!finish) {
        return;
    }
    // Telling every node directly avoids waiting until the new owner has spread through the
    // cluster.
    const std::string owner = nodeId(dst);
    for (size_t i = 0; i < cluster.Size(); ++i) {
        ASSERT_EQ(cluster.Node(i).Command({"CLUSTER", "SETSLOT", slot, "NODE", owner}), "+OK");
    }
}

// Closes a slot that migrate left half moved with finish set to false. It returns void because
// gtest's ASSERT macros need that.
void finishMigration(RedisCluster& cluster, const std::string& key, size_t to) {
    const std::string slot = std::to_string(KeySlot(key));
    const std::string owner = nodeId(cluster.Node(to));
    for (size_t i = 0; i < cluster.Size(); ++i) {
        ASSERT_EQ(cluster.Node(i).Command({"CLUSTER", "SETSLOT", slot, "NODE", owner}), "+OK");
    }
}

TEST_F(RedisClusterTest, FollowsMovedAfterASlotMigration) {
    auto& cluster = sharedCluster();
    const std::string key = p_ + "moving";
    ASSERT_TRUE(client_->Set(key, "v", milliseconds(0)));
    size_t from = nodeServing(cluster, key);
    ASSERT_LT(from, cluster.Size());
    // The next node, wrapping around: with three nodes, 2 is followed by 0.
    size_t to = (from + 1) % cluster.Size();

    // Two more clients whose slot maps are read before the move: one for a pipeline, one for
    // a transaction.
    config::Redis cfg;
    cfg.Type = "cluster";
    cfg.Addrs = cluster.Addrs();
    // client_ may learn the new owner from its first MOVED, so the pipeline and the transaction
    // each need a client that has not been redirected yet.
    auto for_pipe = NewRedisDB(cfg);
    auto for_tx = NewRedisDB(cfg);
    ASSERT_TRUE(for_pipe.has_value() && for_tx.has_value());
    ASSERT_TRUE(for_pipe->value->Get(key).has_value());
    ASSERT_TRUE(for_tx->value->Get(key).has_value());

    migrate(cluster, key, from, to, true);
    // An ASSERT that fails inside migrate leaves only migrate, so the move is confirmed here
    // before the redirects are tested.
    ASSERT_EQ(nodeServing(cluster, key), to);

    // The cached maps still name the old owner: it answers MOVED and the clients follow.
    auto got = client_->Get(key);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, "v");
    EXPECT_TRUE(client_->Set(key, "w", milliseconds(0)).has_value());
    // Asked at the node itself: a value instead of MOVED shows that the write reached the new
    // owner.
    EXPECT_EQ(cluster.Node(to).Command({"GET", key}), "w");

    auto pipe = for_pipe->value->Pipeline();
    auto piped = pipe->Get(key);
    auto pipe_exec = pipe->Exec();
    ASSERT_TRUE(pipe_exec.has_value()) << pipe_exec.error().Text();
    EXPECT_EQ(piped->Value().value(), "w");

    // The old owner rejects the SET while it is being queued, which spoils that MULTI. The whole
    // transaction has to run again on the new owner for Exec to succeed.
    auto tx = for_tx->value->TxPipeline();
    auto tx_set = tx->Set(key, "x", milliseconds(0));
    auto tx_exec = tx->Exec();
    ASSERT_TRUE(tx_exec.has_value()) << tx_exec.error().Text();
    EXPECT_EQ(tx_set->Value().value(), "OK");
    EXPECT_EQ(cluster.Node(to).Command({"GET", key}), "x");
    for_pipe->clean();
    for_tx->clean();
}

TEST_F(RedisClusterTest, FollowsAskDuringAMigration) {
    auto& cluster = sharedCluster();
    const std::string key = p_ + "asked";
    ASSERT_TRUE(client_->Set(key, "v", milliseconds(0)));
    size_t from = nodeServing(cluster, key);
    ASSERT_LT(from, cluster.Size());
    size_t to = (from + 1) % cluster.Size();

    migrate(cluster, key, from, to, false);
    // The key left the old owner, which now answers ASK for it.
    EXPECT_EQ(cluster.Node(from).Command({"GET", key}).rfind("-ASK ", 0), 0U);
    // The target serves an importing slot only right after ASKING. Following the address alone
    // would earn a MOVED back to the source.
    auto got = client_->Get(key);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, "v");
    auto pipe = client_->Pipeline();
    auto piped = pipe->Get(key);
    ASSERT_TRUE(pipe->Exec().has_value());
    EXPECT_EQ(piped->Value().value(), "v");

    // The cluster is shared, so the slot must not stay half moved for later tests.
    finishMigration(cluster, key, to);
    EXPECT_EQ(client_->Get(key).value(), "v");
}

// A master that goes away fails its commands with the dial error and serves again, through
// fresh connections, once it is back in the cluster (its data was not persisted).
TEST_F(RedisClusterTest, SurvivesANodeRestart) {
    auto& cluster = sharedCluster();
    std::string key;
    // Tries keys until one falls on node 0, the node that is stopped below.
    for (int i = 0; i < 100 && key.empty(); ++i) {
        std::string candidate = p_ + std::to_string(i);
        ASSERT_TRUE(client_->Set(candidate, "v", milliseconds(0)));
        if (nodeServing(cluster, candidate) == 0) {
            key = candidate;
        }
    }
    ASSERT_FALSE(key.empty());

    cluster.Node(0).Stop();
    auto down = client_->Get(key);
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().Text(),
              "dial tcp " + cluster.Node(0).Addr() + ": connect: connection refused");

    ASSERT_TRUE(cluster.Node(0).Start());
    // The node rejoins from its nodes.conf; the others may answer CLUSTERDOWN meanwhile.
    EXPECT_TRUE(
        testing::Eventually([&] { return client_->Set(key, "w", milliseconds(0)).has_value(); },
                            std::chrono::seconds(30)));
    EXPECT_EQ(client_->Get(key).value(), "w");
}

}  // namespace
}  // namespace kestrune::redisdb
