#pragma once

// Running the service binary in a test: its configuration with every peer on loopback, its
// start, and the platform token its API client reads from Redis.

#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/http_test_client.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace kestrune::testing {

// The YAML written to config.yaml. A record whose address is empty is left out.
struct ServiceConfig {
    int http_port = 0;
    std::string http_extra;  // more members of the HTTP record, e.g. ", ShutdownTimeout: 5"
    std::string log = "{Level: 4, Output: stdout}";
    std::string flow_type;                               // FlowTypeName
    std::string gateway;                                 // Zeebe.GatewayAddress
    std::string zeebe = "UsePlaintextConnection: true";  // the other members of Zeebe
    std::string redis;                                   // the one address of Redis.Addrs
    std::string api_host;                                // API.Host
    std::string extra;                                   // more top-level records, one per line

    std::string YAML() const {
        std::string out = "RunMode: release\n";
        if (!flow_type.empty()) {
            out += "FlowTypeName: " + flow_type + "\n";
        }
        out += "HTTP: {Host: 127.0.0.1, Port: " + std::to_string(http_port) + http_extra + "}\n";
        out += "Log: " + log + "\n";
        if (!gateway.empty()) {
            out += "Zeebe: {GatewayAddress: \"" + gateway + "\"" + (zeebe.empty() ? "" : ", ") +
                   zeebe + "}\n";
        }
        if (!redis.empty()) {
            out += "Redis: {Addrs: [\"" + redis + "\"]}\n";
        }
        if (!api_host.empty()) {
            out += "API: {Host: \"" + api_host + "\"}\n";
        }
        return out + extra;
    }
};

// A worker of jobs of flow_type against the gateway and Redis (and the platform at api_host) on a
// free port, given 5 s to stop.
inline ServiceConfig WorkerConfig(std::string flow_type,
                                  std::string gateway,
                                  std::string redis,
                                  std::string api_host = "") {
    ServiceConfig config;
    config.http_port = FreeLoopbackPort();
    config.http_extra = ", ShutdownTimeout: 5";
    config.flow_type = std::move(flow_type);
    config.gateway = std::move(gateway);
    config.redis = std::move(redis);
    config.api_host = std::move(api_host);
    return config;
}

// Writes config.yaml into dir and starts the binary there with "-c ./config.yaml".
inline std::unique_ptr<Process> StartService(const TempDir& dir, const ServiceConfig& config) {
    dir.Write("config.yaml", config.YAML());
    return std::make_unique<Process>(KESTRUNE_BINARY,
                                     Process::Options{{"-c", "./config.yaml"}, {}, dir.Path()});
}

// Whether the service has logged on stdout that its HTTP server runs, and, for a port above 0,
// accepts connections there.
inline ::testing::AssertionResult Serving(const Process& service, int port = 0) {
    if (!service.WaitForStdout([](const std::string& out) {
            return out.find("HTTP server is running at") != std::string::npos;
        })) {
        return ::testing::AssertionFailure() << "the service did not start\nstdout:\n"
                                             << service.Stdout() << "\nstderr:\n"
                                             << service.Stderr();
    }
    if (port > 0 && !WaitForListening(static_cast<uint16_t>(port))) {
        return ::testing::AssertionFailure() << "nothing listens on port " << port;
    }
    return ::testing::AssertionSuccess();
}

// The platform token of project that the API client finds in Redis, valid for an hour.
inline void SeedPlatformToken(const RedisServer& redis,
                              const std::string& project = "p1",
                              const std::string& token = "tok") {
    const auto expires = std::time(nullptr) + 3600;
    redis.Command({"HSET", "authToken", project,
                   R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(expires) +
                       R"(,"accessToken":")" + token + R"("})"});
}

}  // namespace kestrune::testing
