#pragma once

// Bearer tokens for the development gateway: the token that gRPC calls must carry (when one is
// required) and a minimal OAuth 2.0 token endpoint on the control API that hands it out:
//   POST /oauth/token   client-credentials grant (form) -> {"access_token", "expires_in", ...}
//   GET  /auth          {"tokenRequests", "refusedCalls", "lastGrant"} (the secret left out)
//   POST /auth          {"token": "...", "expiresIn": n}: a new token; the old one is refused
// Thread-safe.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devgateway/control_api.h"

namespace kestrune::devgateway {

struct AuthOptions {
    std::string require_token;  // empty: calls need no token
    int64_t expires_in = 3600;  // seconds, as the token endpoint answers
    std::string client_id;      // empty: any client is granted a token
    std::string client_secret;
};

class AuthState {
public:
    explicit AuthState(AuthOptions opts);

    // Whether a call with this authorization metadata value may go on; counts the refusals.
    bool Admit(std::optional<std::string_view> authorization);

    ControlReply Grant(std::string_view form);
    ControlReply Replace(std::string_view body);
    nlohmann::json Stats();

private:
    std::mutex mu_;  // guards everything below
    AuthOptions opts_;
    std::string token_;  // handed out by the endpoint (the required one when there is one)
    int64_t token_requests_ = 0;
    int64_t refused_calls_ = 0;
    nlohmann::json last_grant_;
};

// Answers the routes above; nothing for any other path.
std::optional<ControlReply> HandleAuthControl(AuthState& auth,
                                              std::string_view method,
                                              std::string_view target,
                                              std::string_view body);

}  // namespace kestrune::devgateway
