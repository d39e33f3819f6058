/*
 * Builds a new client over a fake Redis and a fake platform for each test, with tokens stored
 * first and time read from a field the test can change. A separate scope guard swaps the process's
 * proxy variables and puts them back on destruction.
 */
#pragma once

// The fixture of the API client tests: a fake platform service, an in-memory Redis with tokens
// for "default" and "p1", and a client with a clock the test moves.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/client.h"
#include "support/fake_platform.h"
#include "unit/api/fake_redis.h"

namespace kestrune::api {

class ApiClientTest : public ::testing::Test {
protected:
    // 2.3 billion seconds past the starting clock, about 73 years.
    static constexpr int64_t kFar = 4'000'000'000;  // a token that does not expire in a test

    void SetUp() override {
        redis_ = std::make_shared<testing::FakeRedis>();
        server_.Clear();
        server_.SetReply("", kestrune::testing::FakeReply{});
        SetToken("default", "Bearer", "tok-default", kFar);
        SetToken("p1", "Bearer", "tok-p1", kFar);
        client_ = Make(Config{"", server_.Host(), 0});
    }

    std::shared_ptr<Client> Make(Config cfg) {
        // The clock goes through this, so a change to now_ reaches clients already made, and no
        // client may ask for the time after the fixture is gone.
        return NewClient(redis_, std::move(cfg), [this] { return now_.load(); });
    }

    void SetToken(const std::string& project,
                  const std::string& type,
                  const std::string& access,
                  int64_t expires_at) {
        // AuthToken is filled by position: type, expiry, then access token, which is not the order
        // of this method's parameters.
        auto text = util::json::Marshal(AuthToken{type, expires_at, access});
        ASSERT_TRUE(text);
        redis_->SetField("authToken", project, *text);
    }

    net::url::URL Url(const std::string& path) const {
        net::url::URL url;
        url.scheme = "http";
        url.host = server_.Host();
        url.path = path;
        return url;
    }

    kestrune::testing::FakePlatform server_;
    std::shared_ptr<testing::FakeRedis> redis_;
    std::atomic<int64_t> now_{1'700'000'000};
    std::shared_ptr<Client> client_;
};

// Points libcurl's proxy variables at a fake for the scope; restores them afterwards.
class ProxyEnv {
public:
    explicit ProxyEnv(const std::string& proxy) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            // The value is copied before unsetenv, which may invalidate the pointer from getenv.
            // An empty optional means the variable was not set, so the destructor can tell that
            // from a variable set to an empty string.
            saved_[index(name)] = old ? std::optional<std::string>(old) : std::nullopt;
            ::unsetenv(name);
        }
        ::setenv("http_proxy", proxy.c_str(), 1);
    }
    ~ProxyEnv() {
        for (const char* name : kNames) {
            const auto& old = saved_[index(name)];
            if (old) {
                ::setenv(name, old->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    // A copy would restore the saved values a second time, possibly in the middle of another
    // scope.
    ProxyEnv(const ProxyEnv&) = delete;
    ProxyEnv& operator=(const ProxyEnv&) = delete;

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "no_proxy",
                                             "NO_PROXY",   "all_proxy",  "ALL_PROXY"};
    static size_t index(const char* name) {
        for (size_t i = 0; i < std::size(kNames); ++i) {
            // Compares pointers, not text, which works because both callers pass elements of
            // kNames itself.
            if (kNames[i] == name) {
                return i;
            }
        }
        return 0;
    }
    std::optional<std::string> saved_[std::size(kNames)];
};

}  // namespace kestrune::api
