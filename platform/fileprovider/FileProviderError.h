#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/fileprovider/Identifiers.h"

namespace vt::fp {

// The File Provider domain's codes.
enum class ErrorCode : std::int64_t {
    notAuthenticated = -1000,
    filenameCollision = -1001,
    syncAnchorExpired = -1002,
    insufficientQuota = -1003,
    serverUnreachable = -1004,
    noSuchItem = -1005,
    deletionRejected = -1006,
    directoryNotEmpty = -1007,
    cannotSynchronize = -2005,
    excludedFromSync = -2010,
};

// The general (Cocoa) domain's codes the extension uses.
enum class CocoaCode : std::int64_t {
    userCancelled = 3072,
    featureUnsupported = 3328,
};

// An error as the system receives it: a domain, a code and a dictionary of details. A failure
// that is not one of the system's own is handed over wrapped (domain `bridgedDomain`), with the
// original exception kept so tests and logs can still tell what it was.
class Error : public vt::Error {
public:
    static constexpr std::string_view fileProviderDomain = "NSFileProviderErrorDomain";
    static constexpr std::string_view cocoaDomain = "NSCocoaErrorDomain";
    static constexpr std::string_view bridgedDomain = "app.vantrel.error";
    // The user-info key under which the non-existent-item error names its item.
    static constexpr std::string_view nonExistentItemIdentifierKey = "NSFileProviderErrorNonExistentItemIdentifier";

    using UserInfo = std::map<std::string, std::string>;

    Error(std::string domain, std::int64_t code, UserInfo userInfo, std::string message,
          std::exception_ptr underlying = nullptr);

    // A File Provider error with the code and no user info.
    static Error fileProvider(ErrorCode code);
    // The system's error for an item that does not exist: code noSuchItem, naming the item.
    static Error nonExistentItem(const ItemIdentifier& identifier);
    static Error userCancelled();
    static Error featureUnsupported();
    // Hands any failure to the system as is: an Error stays itself, anything else is wrapped.
    static Error bridging(std::exception_ptr failure);

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const UserInfo& userInfo() const noexcept { return userInfo_; }
    // The wrapped failure of a bridged error; null otherwise.
    std::exception_ptr underlying() const noexcept { return underlying_; }

    bool is(ErrorCode c) const noexcept {
        return domain_ == fileProviderDomain && code_ == static_cast<std::int64_t>(c);
    }
    bool is(CocoaCode c) const noexcept { return domain_ == cocoaDomain && code_ == static_cast<std::int64_t>(c); }
    bool isFileProviderError() const noexcept { return domain_ == fileProviderDomain; }
    // The non-existent-item error (not a plain noSuchItem): the identifier it names.
    std::optional<ItemIdentifier> nonExistentItemIdentifier() const;
    bool isBridged() const noexcept { return domain_ == bridgedDomain; }

    // The bridged failure as its own type, when it is one.
    template <typename E>
    const E* underlyingAs() const {
        if (!underlying_) return nullptr;
        try {
            std::rethrow_exception(underlying_);
        } catch (const E& e) {
            return &e;  // the exception object lives as long as underlying_
        } catch (...) {
            return nullptr;
        }
    }

private:
    std::string domain_;
    std::int64_t code_;
    UserInfo userInfo_;
    std::exception_ptr underlying_;
};

}  // namespace vt::fp
