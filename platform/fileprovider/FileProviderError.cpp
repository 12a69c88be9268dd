/*
 * Builds the errors that carry a domain, a numeric code, optional details and a message. The named
 * factories fill these in for known cases, while bridging turns a caught exception of any kind
 * into the same shape and keeps the original as the underlying failure when it has to wrap it. An
 * item identifier stored by nonExistentItem can be read back with nonExistentItemIdentifier, both
 * using the same userInfo key.
 */
#include "platform/fileprovider/FileProviderError.h"

#include <utility>

namespace vt::fp {
namespace {

std::string textFor(ErrorCode code) {
    // There is no default case, so a compiler can warn when a new enumerator lacks a text; a value
    // outside the list falls through to the general sentence.
    switch (code) {
        case ErrorCode::notAuthenticated: return "Sign in to Vantrel to see your files.";
        case ErrorCode::filenameCollision: return "An item with this name already exists.";
        case ErrorCode::syncAnchorExpired: return "The list of changes is out of date.";
        case ErrorCode::insufficientQuota: return "Your Vantrel storage is full.";
        case ErrorCode::serverUnreachable: return "Can't reach Vantrel right now.";
        case ErrorCode::noSuchItem: return "The item doesn't exist.";
        case ErrorCode::deletionRejected: return "The item changed and wasn't deleted.";
        case ErrorCode::directoryNotEmpty: return "The folder isn't empty.";
        case ErrorCode::cannotSynchronize: return "Vantrel can't sync this item.";
        case ErrorCode::excludedFromSync: return "This item isn't synced.";
    }
    return "The operation couldn't be completed.";
}

}  // namespace

Error::Error(std::string domain, std::int64_t code, UserInfo userInfo, std::string message,
             std::exception_ptr underlying)
    : vt::Error(std::move(message)), domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)),
      underlying_(std::move(underlying)) {}

Error Error::fileProvider(ErrorCode code) {
    return Error(std::string(fileProviderDomain), static_cast<std::int64_t>(code), {}, textFor(code));
}

Error Error::nonExistentItem(const ItemIdentifier& identifier) {
    // The identifier travels as its raw string, since userInfo holds text.
    return Error(std::string(fileProviderDomain), static_cast<std::int64_t>(ErrorCode::noSuchItem),
                 {{std::string(nonExistentItemIdentifierKey), identifier.rawValue()}}, textFor(ErrorCode::noSuchItem));
}

Error Error::userCancelled() {
    return Error(std::string(cocoaDomain), static_cast<std::int64_t>(CocoaCode::userCancelled), {},
                 "The operation was cancelled.");
}

Error Error::featureUnsupported() {
    return Error(std::string(cocoaDomain), static_cast<std::int64_t>(CocoaCode::featureUnsupported), {},
                 "The feature is not supported.");
}

Error Error::bridging(std::exception_ptr failure) {
    // Rethrowing a null exception_ptr is undefined, so it is answered here, with no underlying
    // failure attached.
    if (!failure) return Error(std::string(bridgedDomain), 1, {}, "The operation couldn't be completed.");
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        // An error that already has this form is returned with its own domain, code and details,
        // so bridging twice does not wrap it twice.
        return e;
    } catch (const std::exception& e) {
        return Error(std::string(bridgedDomain), 1, {}, e.what(), failure);
    } catch (...) {
        // A thrown value that is not a std::exception has no message to take, so a general one is
        // used and the original is kept in underlying.
        return Error(std::string(bridgedDomain), 1, {}, "The operation couldn't be completed.", failure);
    }
}

// Gives nothing unless the code is noSuchItem and the identifier was recorded. An error from
// fileProvider(ErrorCode::noSuchItem) has the code but empty userInfo, so it yields nullopt; one
// from nonExistentItem yields its identifier.
std::optional<ItemIdentifier> Error::nonExistentItemIdentifier() const {
    if (!is(ErrorCode::noSuchItem)) return std::nullopt;
    const auto found = userInfo_.find(std::string(nonExistentItemIdentifierKey));
    if (found == userInfo_.end()) return std::nullopt;
    return ItemIdentifier(found->second);
}

}  // namespace vt::fp
