/*
 * Turns errors into JSON answers and logs them on the way. Answers leave through ResJSONText,
 * which also keeps the text for the request log and stops the chain.
 */
#include "web/webx.h"

#include <utility>

#include "logger/logger.h"

namespace kestrune::web {

namespace {

void answer(Context& c, errors::ResponseError res, std::optional<int> status) {
    // Replaced before logging, so the log level follows the status actually sent: a 404 error
    // overridden with 500 is logged as an error with its stack.
    if (status) {
        res.StatusCode = *status;
    }
    if (res.ERR) {
        if (res.Message.empty()) {
            res.Message = res.ERR->Text();
        }
        if (res.StatusCode >= 400 && res.StatusCode < 500) {
            logger::WithContext(c.LogContext()).Warn(res.ERR->Text());
        } else if (res.StatusCode >= 500) {
            logger::WithContext(logger::NewStackContext(c.LogContext(), *res.ERR))
                .Error(res.ERR->Text());
        }
    }
    // With a key the body is a single field, key to message, instead of code and message.
    if (!res.Key.empty()) {
        util::json::Value body = util::json::Value::object();
        body[res.Key] = res.Message;
        ResJSON(c, static_cast<int>(res.StatusCode), body);
        return;
    }
    ResJSON(c, static_cast<int>(res.StatusCode), errors::ErrorItem{res.Code, res.Message});
}

}  // namespace

void ResJSONText(Context& c, int status, std::string encoded) {
    // Copied first, because the next call moves the text away.
    c.Set(std::string(kResBodyKey), encoded);
    c.JSONText(status, std::move(encoded));
    c.Abort();
}

void ResError(Context& c, const std::optional<Error>& err, std::optional<int> status) {
    if (!err) {
        answer(c, errors::ErrInternalServer(), status);
        return;
    }
    if (const auto* res = err->As<errors::ResponseError>()) {
        answer(c, *res, status);
        return;
    }
    // The cause is kept in ERR, so answer logs it.
    errors::ResponseError res = errors::ErrBadRequest();
    res.ERR = *err;
    res.Message = err->Text();
    answer(c, std::move(res), status);
}

void ResError(Context& c, const errors::ResponseError& err, std::optional<int> status) {
    answer(c, err, status);
}

std::string GetUserID(const Context& c) {
    const auto* id = c.GetAs<std::string>(kUserIDKey);
    return id != nullptr ? *id : std::string();
}

}  // namespace kestrune::web
