#pragma once

// A client from NewRedisDB for one test, closed after it; the test's keys start with p_, its
// suite and name, so tests sharing a server never meet.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "redisdb/redis_client.h"

namespace kestrune::redisdb {

class ClientFixture : public ::testing::Test {
protected:
    // Opens the client; a failure fails the test (check HasFatalFailure in SetUp).
    void Open(const config::Redis& cfg) {
        auto db = NewRedisDB(cfg);
        ASSERT_TRUE(db.has_value()) << db.error().Text();
        client_ = db->value;
        clean_ = db->clean;
        p_ = KeyPrefix();
    }
    void TearDown() override {
        if (clean_) {
            clean_();
        }
    }

    static std::string KeyPrefix() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string(info->test_suite_name()) + "." + info->name() + ":";
    }

    std::shared_ptr<Client> client_;
    CleanFunc clean_;
    std::string p_;
};

}  // namespace kestrune::redisdb
