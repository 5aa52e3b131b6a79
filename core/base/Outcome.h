#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quorvel {

// A failure with the domain and code its component gives it and a description for the user.
struct Error {
    std::string domain;
    int code = 0;
    std::string description;
};

// The outcome of an operation that was asked to stop. Not a failure: nothing is reported for it.
struct Cancelled {};

// The result of a long operation: a value, a failure, or a cancellation.
template <class T>
class Outcome {
public:
    Outcome(T value) : state_(std::move(value)) {}
    Outcome(Error error) : state_(std::move(error)) {}
    Outcome(Cancelled cancelled) : state_(cancelled) {}

    bool hasValue() const { return std::holds_alternative<T>(state_); }
    bool isError() const { return std::holds_alternative<Error>(state_); }
    bool isCancelled() const { return std::holds_alternative<Cancelled>(state_); }

    T& value() & { return std::get<T>(state_); }
    const T& value() const& { return std::get<T>(state_); }
    T&& value() && { return std::get<T>(std::move(state_)); }
    const Error& error() const { return std::get<Error>(state_); }

private:
    std::variant<T, Error, Cancelled> state_;
};

// For operations that produce nothing but can still fail or be cancelled.
struct Done {};

}  // namespace quorvel
