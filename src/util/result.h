#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace kestrune {

// Releases what a component holds; constructors of outside connections return one.
using CleanFunc = std::function<void()>;

// What a constructor of an outside connection gives: the value and the clean-up that releases it.
template <class T>
struct WithCleanup {
    T value;
    CleanFunc clean;
};

// An error value: its text, and optionally a typed detail for the few callers that must branch
// on the kind (a missing Redis key, a ResponseError) and the call stack where it was made.
// Immutable and cheap to copy; safe to share between threads.
class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    template <class D>
    static Error WithDetail(std::string text, D detail) {
        Error err(std::move(text));
        err.detail_ = std::make_shared<const std::any>(std::move(detail));
        return err;
    }

    const std::string& Text() const { return text_; }

    // The detail when it is of type D, else nullptr.
    template <class D>
    const D* As() const {
        return detail_ ? std::any_cast<D>(detail_.get()) : nullptr;
    }

    // The stack text (frames, one per line) when the error carries one, else empty.
    const std::string& Stack() const;
    Error WithStack(std::string stack) const;

    // The text followed by the stack frames on the following lines ("%+v" in log fields).
    std::string Detailed() const;

private:
    std::string text_;
    std::shared_ptr<const std::any> detail_;
    std::shared_ptr<const std::string> stack_;
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string text) {
    return tl::unexpected<Error>(Error(std::move(text)));
}

inline tl::unexpected<Error> Fail(Error err) {
    return tl::unexpected<Error>(std::move(err));
}

// Adds a layer's fixed message in front of an inner error: message, separator, inner text.
inline tl::unexpected<Error> Wrap(std::string_view message,
                                  std::string_view sep,
                                  const Error& inner) {
    std::string text;
    text.reserve(message.size() + sep.size() + inner.Text().size());
    text.append(message).append(sep).append(inner.Text());
    return Fail(std::move(text));
}

inline const std::string& Error::Stack() const {
    static const std::string kNone;
    return stack_ ? *stack_ : kNone;
}

inline Error Error::WithStack(std::string stack) const {
    Error err = *this;
    err.stack_ = std::make_shared<const std::string>(std::move(stack));
    return err;
}

inline std::string Error::Detailed() const {
    if (!stack_ || stack_->empty()) {
        return text_;
    }
    return text_ + "\n" + *stack_;
}

}  // namespace kestrune
