#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace vt {

// A failed service call: the service answered with an error status, or with no HTTP answer at all
// (status 0). Callers classify it by status, code and reason, never by its message.
class APIError : public Error {
public:
    APIError(std::int64_t status, std::string code, std::string message, std::optional<std::string> existingId = std::nullopt,
             std::optional<std::string> reason = std::nullopt)
        : Error(std::move(message)), status_(status), code_(std::move(code)), existingId_(std::move(existingId)),
          reason_(std::move(reason)) {}

    std::int64_t status() const noexcept { return status_; }
    const std::string& code() const noexcept { return code_; }
    // message() (from Error) is the user-facing text: the service's, or the standard text for the status.
    // The node that already holds the wanted name, on a name conflict.
    const std::optional<std::string>& existingId() const noexcept { return existingId_; }
    // A finer cause ("assemble_failed", "size_mismatch", "needs_name", ...).
    const std::optional<std::string>& reason() const noexcept { return reason_; }

    bool isConflict() const noexcept { return status_ == 409 || code_ == "conflict"; }
    bool isQuota() const noexcept { return status_ == 507 || code_ == "quota_exceeded"; }
    bool isPaymentRequired() const noexcept { return status_ == 402 || code_ == "payment_required"; }
    bool isAuth() const noexcept { return status_ == 401 || code_ == "unauthorized"; }
    bool isNotFound() const noexcept { return status_ == 404; }
    // 410: the service knew it, but it has expired or been withdrawn (an upload session, a link).
    bool isExpired() const noexcept { return status_ == 410; }
    // 404 or 410: no longer there. For a removal, what the caller wanted has happened.
    bool isGone() const noexcept { return isNotFound() || isExpired(); }
    // 501: the service does not offer this call.
    bool isNotImplemented() const noexcept { return status_ == 501; }
    // 400 to 499: the service answered and refused the request, so nothing changed there.
    bool isRefused() const noexcept { return status_ >= 400 && status_ < 500; }
    // The service answered that it is busy (429) or failing (500 and above).
    bool isBusyOrFailing() const noexcept { return busyOrFailing(status_); }
    // Worth another attempt later: the service busy or failing, or no HTTP answer at all (0).
    // The one retry rule of service calls.
    bool isTransient() const noexcept { return status_ == 0 || isBusyOrFailing(); }

    // The status rule of isBusyOrFailing, also for storage answers, which never become an APIError.
    static constexpr bool busyOrFailing(std::int64_t status) noexcept { return status == 429 || status >= 500; }

private:
    std::int64_t status_;
    std::string code_;
    std::optional<std::string> existingId_;
    std::optional<std::string> reason_;
};

// The service could not be reached. One case, offline, carrying its user-facing text.
class NetworkError : public Error {
public:
    enum class Case { offline };

    static constexpr std::string_view unreachableText = "Can't reach Vantrel right now. It will try again on its own.";

    static NetworkError offline(std::string text = std::string(unreachableText)) { return NetworkError(Case::offline, std::move(text)); }

    Case errorCase() const noexcept { return case_; }
    bool isOffline() const noexcept { return case_ == Case::offline; }

private:
    NetworkError(Case c, std::string text) : Error(std::move(text)), case_(c) {}
    Case case_;
};

// An id that cannot be one path segment ("", "." or ".."); refused before anything is sent, so that
// an id never addresses another endpoint.
class InvalidIdError : public Error {
public:
    InvalidIdError() : Error("That item can't be found: its id is not valid.") {}
};

}  // namespace vt
