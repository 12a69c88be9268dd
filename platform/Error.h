#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vt {

// The one base of every failure of the system. what() is the user-facing text;
// it must never carry a token, a key, a signed URL or a share link.
class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Raised by cooperative cancellation points (sleeps, lock waits, transfers).
class CancellationError : public Error {
public:
    CancellationError() : Error("The operation was cancelled.") {}
};

}  // namespace vt
