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
#include "web/engine.h"

namespace kestrune::web::testing {

// Keeps every log line, parsed as JSON.
class JSONCapture : public logger::Writer {
public:
    void Write(std::string_view line) override {
        std::scoped_lock lock(mutex_);
        lines_.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    std::vector<nlohmann::json> Lines() const {
        std::scoped_lock lock(mutex_);
        return lines_;
    }
    // Lines whose msg starts with prefix.
    std::vector<nlohmann::json> With(std::string_view prefix) const {
        std::vector<nlohmann::json> out;
        for (const auto& line : Lines()) {
            if (line.is_object() && line.value("msg", "").rfind(prefix, 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> lines_;
};

// JSON log lines into a capture for the test's lifetime.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        logger::SetOutput(sink_);
        logger::SetFormatter("json");
        logger::SetLevel(4);
    }
    void TearDown() override {
        logger::SetOutput(nullptr);
        logger::SetFormatter("text");
        logger::SetLevel(4);
    }
    std::shared_ptr<JSONCapture> sink_ = std::make_shared<JSONCapture>();
};

inline Request MakeRequest(std::string method,
                           std::string target,
                           std::string body = {},
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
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
