#pragma once

// Writing JSON answers and error answers, and reading the caller's user id. Safe for concurrent
// requests: every answer works on its own copy of the error it reports.

#include <optional>
#include <stdexcept>
#include <string>

#include "errors/errors.h"
#include "errors/stack.h"
#include "util/json.h"
#include "util/result.h"
#include "web/engine.h"

namespace kestrune::web {

// Value-store keys shared by the middleware and the helpers.
inline constexpr std::string_view kReqBodyKey = "service/req-body";
inline constexpr std::string_view kResBodyKey = "service/res-body";
inline constexpr std::string_view kLoggerReqBodyKey = "service/logger-req-body";
inline constexpr std::string_view kUserIDKey = "service/user-id";

// Writes already encoded JSON: stores it under "service/res-body", answers with it and stops
// the chain.
void ResJSONText(Context& c, int status, std::string encoded);

// Encodes value with the shared codec and answers with it; an unencodable value throws
// errors::RaisedFailure, which the recovery middleware turns into a 500 answer.
template <class T>
void ResJSON(Context& c, int status, const T& value) {
    auto encoded = util::json::Marshal(value);
    if (!encoded) {
        throw errors::RaisedFailure(encoded.error().Text());
    }
    ResJSONText(c, status, std::move(*encoded));
}

// Answers with the error: a ResponseError (as detail of err) as it is, any other error as a
// 400 with its text, no error as a 500. status, when given, replaces the answer's status.
void ResError(Context& c, const std::optional<Error>& err, std::optional<int> status = {});
void ResError(Context& c, const errors::ResponseError& err, std::optional<int> status = {});

// The text under "service/user-id", empty when absent or not text.
std::string GetUserID(const Context& c);

}  // namespace kestrune::web
