/*
 * Answers HGet from nested maps that a test fills through SetField and thins out through
 * RemoveField, unless FailWith has set an error. One mutex covers the maps, the log of requested
 * fields and the error text, so a test can change them while client threads read. The remaining
 * operations share one fixed failure, so code that strays beyond HGet gets an error, not made-up
 * data.
 */
#pragma once

// An in-memory stand-in for the Redis client: only the hash reads the API client makes work;
// it counts them and can be told to fail.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "redisdb/client.h"

namespace kestrune::api::testing {

class FakeRedis final : public redisdb::Client {
public:
    void SetField(const std::string& key, const std::string& field, std::string value) {
        std::scoped_lock lock(mutex_);
        hashes_[key][field] = std::move(value);
    }
    // The lookup by key creates an empty hash when there is none, which HGet still reports as nil
    // because the field count is 0.
    void RemoveField(const std::string& key, const std::string& field) {
        std::scoped_lock lock(mutex_);
        hashes_[key].erase(field);
    }
    // The text stays in force for each later HGet until nullopt is passed; the stored hashes are
    // kept meanwhile.
    void FailWith(std::optional<std::string> text) {
        std::scoped_lock lock(mutex_);
        fail_ = std::move(text);
    }
    int HGetCalls() const { return hget_calls_.load(); }
    std::vector<std::string> HGetFields() const {
        std::scoped_lock lock(mutex_);
        return fields_;
    }

    Result<std::string> HGet(const std::string& key, const std::string& field) override {
        // Counted and logged before any outcome is decided, so failed and nil reads show up in
        // HGetCalls and HGetFields too.
        ++hget_calls_;
        std::scoped_lock lock(mutex_);
        fields_.push_back(field);
        if (fail_) {
            return Fail(*fail_);
        }
        auto hash = hashes_.find(key);
        // A missing hash and a missing field give the same nil error, so callers can tell "no
        // value" from a failure set through FailWith.
        if (hash == hashes_.end() || hash->second.count(field) == 0) {
            return Fail(redisdb::NilError());
        }
        return hash->second.at(field);
    }

    Result<std::string> Get(const std::string&) override { return unsupported(); }
    Result<std::vector<std::optional<std::string>>> HMGet(
        const std::string&, const std::vector<std::string>&) override {
        return unsupported();
    }
    Result<int64_t> Del(const std::vector<std::string>&) override { return unsupported(); }
    Result<int64_t> HDel(const std::string&, const std::vector<std::string>&) override {
        return unsupported();
    }
    Result<std::string> Set(const std::string&,
                            const std::string&,
                            std::chrono::milliseconds) override {
        return unsupported();
    }
    Result<int64_t> HSet(const std::string&, const redisdb::FieldValues&) override {
        return unsupported();
    }
    Result<bool> HMSet(const std::string&, const redisdb::FieldValues&) override {
        return unsupported();
    }
    Result<bool> HSetNX(const std::string&, const std::string&, const std::string&) override {
        return unsupported();
    }
    Result<bool> SetNX(const std::string&, const std::string&, std::chrono::milliseconds) override {
        return unsupported();
    }
    Result<std::map<std::string, std::string>> HGetAll(const std::string&) override {
        return unsupported();
    }
    Result<int64_t> Exists(const std::vector<std::string>&) override { return unsupported(); }
    std::unique_ptr<redisdb::Pipeliner> TxPipeline() override { return pipeline(); }
    std::unique_ptr<redisdb::Pipeliner> Pipeline() override { return pipeline(); }

private:
    // Returns the bare error, which converts to a Result of whatever value type the calling
    // override declares.
    static tl::unexpected<Error> unsupported() { return Fail("fake redis: unsupported"); }
    static std::unique_ptr<redisdb::Pipeliner> pipeline() {
        return std::make_unique<redisdb::Pipeliner>([](const std::vector<redisdb::Args>& cmds) {
            // One failure per queued command, so the replies line up with the commands: three
            // commands give three errors, none gives an empty list.
            return std::vector<Result<redisdb::Reply>>(cmds.size(), unsupported());
        });
    }

    mutable std::mutex mutex_;  // guards hashes_, fields_, fail_
    std::map<std::string, std::map<std::string, std::string>> hashes_;
    std::vector<std::string> fields_;
    std::optional<std::string> fail_;
    std::atomic<int> hget_calls_{0};
};

}  // namespace kestrune::api::testing
