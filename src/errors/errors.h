#pragma once

// Errors that carry an HTTP status and an application code, the predefined ones, and plain
// errors with the call stack where they were made.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "util/json.h"
#include "util/result.h"

namespace kestrune::errors {

// An error answer: Code and Message go into the body, StatusCode is the HTTP status. A value
// type; copies are independent, so changing a copy never touches the predefined errors.
struct ResponseError {
    int64_t Code = 0;
    std::string Message;
    int64_t StatusCode = 0;
    std::optional<Error> ERR;  // the wrapped error, if any
    std::string Key;           // when set, the body is {Key: Message}

    // The wrapped error's text when there is one, else Message.
    std::string Text() const;
};

// An Error whose text is err.Text() and whose detail is err:
// ToError(e).As<errors::ResponseError>() gives it back.
Error ToError(ResponseError err);

// The JSON error body: {"code":..,"message":..}.
struct ErrorItem {
    int64_t Code = 0;
    std::string Message;
};

enum OrderDirection : int { OrderByASC = 1, OrderByDESC = 2 };

// The predefined errors: made on first use, never changed; callers copy them to adjust.
const ResponseError& ErrBadRequest();
const ResponseError& ErrInvalidParent();
const ResponseError& ErrNotAllowDeleteWithChild();
const ResponseError& ErrNotAllowDelete();
const ResponseError& ErrInvalidUserName();
const ResponseError& ErrInvalidPassword();
const ResponseError& ErrInvalidUser();
const ResponseError& ErrUserDisable();
const ResponseError& ErrNoPerm();
const ResponseError& ErrInvalidToken();
const ResponseError& ErrNotToken();
const ResponseError& ErrNotFound();
const ResponseError& ErrMethodNotAllow();
const ResponseError& ErrTooManyRequests();
const ResponseError& ErrInternalServer();

// A plain error with the given text that carries the caller's stack (Error::Stack(): per
// frame the function on one line and "\t<file>:<line>" on the next).
Error New(std::string text);

// A message without arguments is taken as it is (braces and '%' included).
inline ResponseError NewResponse(int64_t code, int64_t status, std::string message) {
    return ResponseError{code, std::move(message), status, std::nullopt, {}};
}

template <class... Args>
ResponseError NewResponse(int64_t code,
                          int64_t status,
                          fmt::format_string<Args...> format,
                          Args&&... args) {
    return NewResponse(code, status, fmt::format(format, std::forward<Args>(args)...));
}

inline ResponseError New400Response(std::string message) {
    return NewResponse(400, 400, std::move(message));
}

template <class... Args>
ResponseError New400Response(fmt::format_string<Args...> format, Args&&... args) {
    return NewResponse(400, 400, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kestrune::errors

template <>
struct kestrune::util::json::Fields<kestrune::errors::ErrorItem> {
    static constexpr std::string_view kName = "ErrorItem";
    static constexpr std::string_view kGoType = "schema.ErrorItem";
    template <class V, class R>
    static void Visit(V&& v, R& r) {
        v("code", r.Code);
        v("message", r.Message);
    }
};
