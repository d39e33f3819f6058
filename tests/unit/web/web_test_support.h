/*
 * Common ground for web tests: a fixture that sends log lines as JSON into a capture around each
 * test, and two helpers that build a request in memory and pass it through an engine.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "support/log_capture.h"
#include "web/engine.h"

namespace kestrune::web::testing {

// JSON log lines into a capture for the test's lifetime.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = kestrune::testing::LogCapture::Install("json");
        logger::SetLevel(4);
    }
    void TearDown() override {
        kestrune::testing::LogCapture::Uninstall();
        // The level is shared by the whole process, so one changed inside a test must not carry
        // over to the next.
        logger::SetLevel(4);
    }
    std::shared_ptr<kestrune::testing::LogCapture> sink_;
};

inline Request MakeRequest(std::string method,
                           std::string target,
                           std::string body = {},
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    // Taken before the move below, which leaves body unspecified; the default empty body gives 0.
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::move(body);
    req.remote_addr = "127.0.0.1:5555";
    for (auto& [name, value] : headers) {
        req.headers.Add(name, value);
    }
    return req;
}

inline Response Serve(const Engine& engine, Request req) {
    Response res;
    engine.ServeHTTP(req, res);
    return res;
}

}  // namespace kestrune::web::testing
